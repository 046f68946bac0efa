"""A pytest plugin: the fixture ``vartap_host`` starts a host program for a test and hands the
test a connected :class:`vartap.Device`, so tests written against a simulator on the desk run the
same way against hardware.

Enabled by installing the package (an entry point), or with ``pytest -p vartap.pytest_plugin``.
Options (also as ini settings ``vartap_host`` and ``vartap_link``):

``--vartap-host PATH``   the host program (default: ``vartap-host`` on PATH, or $VARTAP_HOST)
``--vartap-link udp|pty`` how to reach it (default udp)

The host is started as ``PATH --port 0`` (UDP) or ``PATH --pty`` and must print, as
``vartap-host`` does, ``serving UDP on ADDR port N`` or ``serving on pseudo-terminal PATH``.

::

    def test_count_can_be_set(vartap_host):
        assert vartap_host.write("count", 7) == "7"
"""
from __future__ import annotations

import os
import re
import select
import shutil
import subprocess
import threading
import time
from typing import Iterator, List, Optional

import pytest

from .device import Device, connect

_BANNER = re.compile(rb"serving UDP on (\S+) port (\d+)|serving on pseudo-terminal (\S+)")


class HostProcess:
    """A running host program and the address it serves."""

    def __init__(self, command: List[str], startup: float = 20.0) -> None:
        self.command = command
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = b""
        self.address = self._wait_for_banner(startup)
        # The host goes on printing (an action's line for each call, a summary at the end): kept
        # read, so a full pipe never stops it.
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self) -> None:
        assert self.process.stdout is not None
        while True:
            try:
                chunk = os.read(self.process.stdout.fileno(), 65536)
            except (OSError, ValueError):
                return
            if not chunk:
                return
            self.output += chunk

    def _wait_for_banner(self, startup: float) -> str:
        assert self.process.stdout is not None
        deadline = time.monotonic() + startup
        while True:
            found = _BANNER.search(self.output)
            if found:
                if found.group(3):
                    return "serial://" + found.group(3).decode()
                return f"udp://{found.group(1).decode()}:{found.group(2).decode()}"
            left = deadline - time.monotonic()
            ready = select.select([self.process.stdout], [], [], max(left, 0))[0]
            chunk = os.read(self.process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                self.stop()
                raise RuntimeError(f"{' '.join(self.command)} printed no address within "
                                   f"{startup:g} s: {self.output.decode(errors='replace')!r}")
            self.output += chunk

    def stop(self) -> Optional[int]:
        """Ends the program (SIGTERM, then SIGKILL) and returns its exit status."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if getattr(self, "_reader", None) is not None:
            self._reader.join(5)
        if self.process.stdout is not None:
            self.process.stdout.close()
        return self.process.returncode


def start_host(program: str, link: str = "udp") -> HostProcess:
    """Starts ``program`` serving UDP on a free loopback port, or a new pseudo-terminal."""
    if link not in ("udp", "pty"):
        raise ValueError("the link is udp or pty")
    return HostProcess([program, "--port", "0"] if link == "udp" else [program, "--pty"])


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("vartap")
    group.addoption("--vartap-host", dest="vartap_host", default=None,
                    help="the host program the vartap_host fixture starts")
    group.addoption("--vartap-link", dest="vartap_link", default=None, choices=("udp", "pty"),
                    help="reach the host over udp (default) or a pseudo-terminal")
    parser.addini("vartap_host", "the host program the vartap_host fixture starts")
    parser.addini("vartap_link", "udp or pty")


def host_program(config: pytest.Config) -> str:
    """The host program named by the options, the ini file, $VARTAP_HOST or PATH."""
    program = (config.getoption("vartap_host") or config.getini("vartap_host")
               or os.environ.get("VARTAP_HOST") or shutil.which("vartap-host"))
    if not program:
        raise pytest.UsageError("vartap_host: give the host program with --vartap-host PATH, "
                                "the ini setting vartap_host or $VARTAP_HOST")
    # A path with a folder in it is taken from the folder pytest started in, wherever a test runs.
    if os.sep in str(program):
        return os.path.join(str(config.invocation_params.dir), str(program))
    return str(program)


@pytest.fixture
def vartap_host_process(request: pytest.FixtureRequest) -> Iterator[HostProcess]:
    """The host program, started for this test and ended after it."""
    link = request.config.getoption("vartap_link") or request.config.getini("vartap_link") or "udp"
    host = start_host(host_program(request.config), str(link))
    yield host
    host.stop()


@pytest.fixture
def vartap_host(vartap_host_process: HostProcess) -> Iterator[Device]:
    """A :class:`vartap.Device` connected to a host program started for this test."""
    device = connect(vartap_host_process.address, timeout=5.0)
    yield device
    device.close()
