"""The pytest plugin as a user meets it: a test file of their own, run by pytest."""
from __future__ import annotations

import os
import pathlib

import pytest

import vartap


@pytest.fixture(autouse=True)
def package_importable(monkeypatch: pytest.MonkeyPatch) -> None:
    """The inner pytest imports the package from this tree, installed or not."""
    tree = str(pathlib.Path(vartap.__file__).resolve().parents[1])
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [tree, os.environ.get(
        "PYTHONPATH")])))

USER_TESTS = '''
def test_tuning(vartap_host):
    assert vartap_host.write("count", 5) == "5"
    assert vartap_host.read_int("count") == 5

def test_each_test_gets_a_fresh_host(vartap_host):
    assert vartap_host.read_int("count") == 42

def test_link(vartap_host, request):
    assert vartap_host.address.startswith(request.config.getoption("vartap_link") == "pty"
                                          and "serial://" or "udp://")
'''


@pytest.mark.parametrize("link", ["udp", "pty"])
def test_the_fixture_hands_each_test_a_device(pytester: pytest.Pytester,
                                              request: pytest.FixtureRequest, link: str) -> None:
    from vartap.pytest_plugin import host_program

    pytester.makepyfile(test_user=USER_TESTS)
    result = pytester.runpytest_subprocess("-p", "vartap.pytest_plugin", "-p", "no:cacheprovider",
                                           "--vartap-host", host_program(request.config),
                                           "--vartap-link", link)
    result.assert_outcomes(passed=3)


def test_a_host_that_prints_no_address_fails_the_test(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(test_user=USER_TESTS)
    result = pytester.runpytest_subprocess("-p", "vartap.pytest_plugin", "-p", "no:cacheprovider",
                                           "--vartap-host", "/bin/true")
    result.assert_outcomes(errors=3)
    result.stdout.fnmatch_lines(["*printed no address*"])


def test_a_host_that_prints_a_lot_keeps_answering(request: pytest.FixtureRequest) -> None:
    """vartap-host prints a line for every IncrementA call, and a pipe holds 64 KiB."""
    from vartap.pytest_plugin import host_program, start_host

    host = start_host(host_program(request.config), "udp")
    try:
        with vartap.connect(host.address, timeout=5) as device:
            for _ in range(6000):  # 20 bytes a line: twice what a pipe holds
                assert device.call("IncrementA") == "void"
        assert host.output.count(b"IncrementA") >= 5000
    finally:
        host.stop()
