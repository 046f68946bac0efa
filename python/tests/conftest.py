"""Fixtures of the package's tests: the real vartap-host over UDP and a pseudo-terminal, the
shared wire vectors, and the C++ tool for the tests that compare the two."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
from typing import Iterator, List

import pytest

import vartap
from vartap.pytest_plugin import HostProcess, host_program, start_host

pytest_plugins = ["pytester"]

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--vectors", default=str(SOURCE / "tests" / "vectors" / "wire.txt"),
                     help="the shared wire vectors")
    parser.addoption("--client", default=None, help="the vartap tool, for the comparisons")


@pytest.fixture(scope="session")
def vectors_path(request: pytest.FixtureRequest) -> pathlib.Path:
    return pathlib.Path(request.config.getoption("vectors"))


@pytest.fixture(params=["udp", "pty"])
def host(request: pytest.FixtureRequest) -> Iterator[HostProcess]:
    """vartap-host, started for one test, once over UDP and once over a pseudo-terminal."""
    process = start_host(host_program(request.config), request.param)
    yield process
    process.stop()


@pytest.fixture
def udp_host(request: pytest.FixtureRequest) -> Iterator[HostProcess]:
    process = start_host(host_program(request.config), "udp")
    yield process
    process.stop()


@pytest.fixture
def device(host: HostProcess) -> Iterator[vartap.Device]:
    with vartap.connect(host.address, timeout=5.0) as connected:
        yield connected


class Tool:
    """The vartap command-line tool, aimed at one host."""

    def __init__(self, program: str, address: str) -> None:
        self.program = program
        if address.startswith("udp://"):
            self.link = ["--udp", address[len("udp://"):]]
        else:
            self.link = ["--serial", address[len("serial://"):]]

    def run(self, *args: str, stdin: str = "") -> subprocess.CompletedProcess:
        return subprocess.run([self.program, *self.link, "--timeout", "5000", *args],
                              input=stdin, capture_output=True, text=True, timeout=120)


@pytest.fixture
def tool_program(request: pytest.FixtureRequest) -> str:
    program = request.config.getoption("client") or shutil.which("vartap")
    if not program:
        pytest.skip("the comparisons with the vartap tool need --client PATH")
    return str(program)


def tool_commands(program: str) -> List[str]:
    """The tool's commands, as its --help lists them."""
    return subprocess.run([program, "--help"], capture_output=True, text=True).stdout.split()
