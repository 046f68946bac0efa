"""The device API against the real vartap-host, over UDP and a pseudo-terminal, and against
small fake devices for the faults a real host does not make."""
from __future__ import annotations

import socket
import sys
import time
from typing import List

import pytest

import vartap
from vartap.transport import parse_address
from helpers import FakeDevice, request_fields, structured

HOST_TABLE = [("flag", 1), ("level", 1), ("offset", 1), ("count", 1), ("total", 1), ("label", 1),
              ("IncrementA", 2), ("uptime", 0), ("version", 0), ("gain", 1), ("mode", 1),
              ("position", 1)]


def test_entries_list_the_table(device: vartap.Device) -> None:
    assert [(e.index, e.name, e.code) for e in device.entries()] == \
        [(i, n, c) for i, (n, c) in enumerate(HOST_TABLE)]


@pytest.mark.parametrize("name,written,stored", [
    ("level", 300, "44"), ("level", -5, "-5"), ("offset", 70000, "4464"),
    ("offset", -40000, "25536"), ("count", 1234, "1234"), ("total", 99999999999, "2147483647"),
    ("flag", "yes", "True"), ("flag", "0abc", "False"), ("flag", False, "False"),
    ("flag", True, "True"), ("label", "hi, there", "hi, there"), ("label", "", ""),
    ("label", b"\xff\x01", "\udcff\x01"),
])
def test_a_raw_write_shows_what_the_device_stored(device: vartap.Device, name: str,
                                                  written: object, stored: str) -> None:
    """Sent as typed (raw), each value is stored as the device's type rules say; the read-back
    calls a value other than the one written a failure, naming both."""
    text = vartap.device.value_bytes(written)  # type: ignore[arg-type]
    if vartap.description.same_value(device.entry(name).shape, text, stored.encode(
            "utf-8", "surrogateescape")):
        assert device.write(name, written, raw=True) == stored  # type: ignore[arg-type]
    else:
        with pytest.raises(vartap.StoredOther) as failed:
            device.write(name, written, raw=True)  # type: ignore[arg-type]
        assert str(failed.value) == f"{name}: stored {stored}, not {vartap.escape_text(text)}"
    assert device.read(name) == stored


def test_typed_reads(device: vartap.Device) -> None:
    assert device.read_int("offset") == 1200
    assert device.read_int("level") == -3
    assert device.read_bool("flag") is True
    device.write("flag", 0)
    assert device.read_bool("flag") is False
    with pytest.raises(vartap.UsageError, match="not a number"):
        device.read_int("label")
    with pytest.raises(vartap.UsageError, match="not True or False"):
        device.read_bool("count")


def test_write_without_verify_claims_nothing(device: vartap.Device) -> None:
    assert device.write("count", 7, verify=False) is None
    assert device.read("count") == "7"


def test_functions(device: vartap.Device) -> None:
    assert device.call("IncrementA") == "void"
    assert device.call("uptime").endswith("s")


def test_device_errors_change_nothing(device: vartap.Device) -> None:
    with pytest.raises(vartap.DeviceError) as refused:
        device.write("label", "x" * 16, raw=True)
    assert (refused.value.kind, refused.value.message) == ("E", "String size overflow")
    assert device.read("label") == "hello"
    with pytest.raises(vartap.DeviceError) as unknown:
        device.read("Count")
    assert unknown.value.kind == "INVALID"
    with pytest.raises(vartap.DeviceError) as past:
        device.get(len(HOST_TABLE))
    assert past.value.message == "Index out of range"


def test_a_request_too_long_is_refused_before_sending() -> None:
    fake = FakeDevice(lambda request: [])
    try:
        with vartap.connect(fake.address, timeout=0.2, retries=0) as device:
            with pytest.raises(vartap.UsageError, match="43"):
                device.write("label", "x" * 40)
        time.sleep(0.1)
        assert fake.requests == []
    finally:
        fake.close()


def test_silence_is_a_timeout_after_every_retry() -> None:
    fake = FakeDevice(lambda request: [])
    try:
        with vartap.connect(fake.address, timeout=0.2, retries=2) as device:
            started = time.monotonic()
            with pytest.raises(vartap.Timeout, match="3 tries"):
                device.read("count")
            assert time.monotonic() - started >= 0.55
        time.sleep(0.1)
        assert len(fake.requests) == 3 and len(set(fake.requests)) == 1
    finally:
        fake.close()


def test_nothing_listening_is_no_device() -> None:
    spare = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    spare.bind(("127.0.0.1", 0))
    port = spare.getsockname()[1]
    spare.close()
    with vartap.connect(f"udp://127.0.0.1:{port}", timeout=2) as device:
        with pytest.raises(vartap.NoDevice):
            device.read("count")


def answer_with(*replies: bytes):
    """A fake device's answer: each of ``replies`` with {tag} replaced by the request's tag."""
    def answer(request: bytes) -> List[bytes]:
        tag = request_fields(request)[0]
        return [r.replace(b"{tag}", tag) for r in replies]
    return answer


def test_replies_of_other_requests_are_skipped() -> None:
    foreign = structured(b"~", b"V", b"999")
    fake = FakeDevice(lambda r: [foreign, structured(request_fields(r)[0], b"V", b"5")])
    try:
        with vartap.connect(fake.address, timeout=1, retries=0) as device:
            assert device.read("A") == "5"
    finally:
        fake.close()
    fake = FakeDevice(lambda r: [foreign])
    try:
        with vartap.connect(fake.address, timeout=0.3, retries=0) as device:
            with pytest.raises(vartap.Timeout):
                device.read("A")
    finally:
        fake.close()


@pytest.mark.parametrize("reply,error", [
    (b"{tag}\0V\x005\0-1\n", vartap.CorruptReply),          # wrong checksum
    (b"{tag}\0V\x005\n", vartap.CorruptReply),              # no checksum field
    (b"{tag}\0V\x005\0", vartap.CorruptReply),              # cut short
    (b"CHECKSUM_ERROR\n", vartap.DeviceError),
    (b"INVALID\n", vartap.DeviceError),
])
def test_bad_replies_raise(reply: bytes, error: type) -> None:
    fake = FakeDevice(answer_with(reply))
    try:
        with vartap.connect(fake.address, timeout=0.5, retries=0) as device:
            with pytest.raises(error):
                device.read("A")
    finally:
        fake.close()


def test_a_reply_to_another_command_is_corrupt() -> None:
    fake = FakeDevice(lambda r: [structured(request_fields(r)[0], b"A")])
    try:
        with vartap.connect(fake.address, timeout=0.5, retries=0) as device:
            with pytest.raises(vartap.CorruptReply, match="does not answer"):
                device.read("A")
    finally:
        fake.close()


@pytest.mark.parametrize("url,message", [
    ("tcp://127.0.0.1:1", "use udp://HOST:PORT or serial:///dev/PATH"),
    ("udp://:10000", "'' is not a host name"),
    ("udp://127.0.0.1:99999", "the port must be a number from 1 to 65535, not '99999'"),
    ("udp://127.0.0.1:+5", "not '\\+5'"),
    ("udp://127.0.0.1:", "not ''"),
    ("udp://::1", "an IPv6 address goes in brackets"),
    ("udp://[::1", "no ']'"),
    ("udp://[::1]x", "expected ':PORT' after ']'"),
    ("udp://[host]:1", "'host' is not an IPv6 address"),
    ("udp://a/b:1", "'a/b' is not a host name"),
    ("serial://", "an absolute path"),
    ("serial://dev/ttyS0", "an absolute path"),
    ("serial:///dev/null?speed=9", "the only option of a serial address is \\?baud=N"),
    ("serial:///dev/null?baud=fast", "the baud rate 'fast'"),
    ("serial:///dev/null?baud=1234", "the baud rate '1234'"),
    ("127.0.0.1:0", "from 1 to 65535"),
    ("", "'' is not a host name"),
])
def test_bad_addresses(url: str, message: str) -> None:
    """The grammar of the C++ library and the tools, with the same messages."""
    with pytest.raises(vartap.UsageError, match=f"^address '.*': .*{message}"):
        vartap.connect(url)


@pytest.mark.parametrize("text,canonical", [
    ("udp://127.0.0.1:10001", "udp://127.0.0.1:10001"),
    ("udp://localhost", "udp://localhost:10000"),
    ("udp://[::1]:7", "udp://[::1]:7"),
    ("udp://[::1]", "udp://[::1]:10000"),
    ("127.0.0.1:5", "udp://127.0.0.1:5"),
    ("example.org", "udp://example.org:10000"),
    ("::1", "udp://[::1]:10000"),
    ("[fe80::1%2]:9", "udp://[fe80::1%2]:9"),
    ("serial:///dev/ttyUSB0", "serial:///dev/ttyUSB0"),
    ("serial:///dev/ttyUSB0?baud=115200", "serial:///dev/ttyUSB0"),
    ("serial:///dev/ttyS1?baud=9600", "serial:///dev/ttyS1?baud=9600"),
])
def test_good_addresses_read_back_as_themselves(text: str, canonical: str) -> None:
    address = parse_address(text)
    assert str(address) == canonical
    assert parse_address(canonical) == address


def test_serial_without_pyserial_names_the_package(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "serial", None)
    with pytest.raises(vartap.UsageError, match="pyserial"):
        vartap.connect("serial:///dev/null")


def test_a_missing_serial_device_is_a_link_error() -> None:
    with pytest.raises(vartap.LinkError):
        vartap.connect("serial:///dev/vartap-no-such-line")


def test_every_error_is_a_vartap_error() -> None:
    for kind in (vartap.UsageError, vartap.Timeout, vartap.DeviceError, vartap.CorruptReply,
                 vartap.LinkError, vartap.NoDevice, vartap.MissingEntries):
        assert issubclass(kind, vartap.Error)


def test_the_tag_alphabet_is_the_c_plus_plus_librarys_in_its_order() -> None:
    """One alphabet in one order: the package's tags are the C++ library's (vartap/tags.h)."""
    import re

    from conftest import SOURCE
    from vartap.tags import TAG_CHARACTERS, sampler_tags

    header = (SOURCE / "client" / "include" / "vartap" / "tags.h").read_text()
    alphabet = re.search(r'kTagAlphabet\[\] =\s*"([^"]*)"', header)
    assert alphabet is not None
    assert TAG_CHARACTERS == alphabet.group(1).encode()
    tags = sampler_tags()
    assert tags[0] == b"00" and tags[1] == b"01" and tags[62] == b"10" and tags[-1] == b"zz"
