"""The asyncio device: many requests in flight, to one device and to several."""
from __future__ import annotations

import asyncio

import pytest

import vartap
import vartap.aio
from helpers import FakeDevice
from vartap.pytest_plugin import host_program, start_host


def test_many_devices_at_once(request: pytest.FixtureRequest) -> None:
    hosts = [start_host(host_program(request.config), link) for link in ("udp", "udp", "pty")]

    async def main():
        devices = [await vartap.aio.connect(h.address, timeout=5) for h in hosts]
        try:
            await devices[1].write("count", 7)
            counts = await asyncio.gather(*(d.read_int("count") for d in devices))
            reads = await asyncio.gather(*(devices[0].read(n) for n in
                                           ["count", "level", "offset", "total", "label"] * 20))
            entries = await devices[2].entries()
            with pytest.raises(vartap.RefusedValue, match="int8 takes -128 to 127"):
                await devices[2].write("level", 300)
            with pytest.raises(vartap.StoredOther, match="level: stored 44, not 300"):
                await devices[2].write("level", 300, raw=True)
            stored = await devices[2].write("gain", 0.25)
            assert await devices[2].read_value("gain") == 0.25
            flag = await devices[0].read_bool("flag")
            return counts, reads, entries, stored, flag
        finally:
            for d in devices:
                await d.close()

    try:
        counts, reads, entries, stored, flag = asyncio.run(main())
    finally:
        for h in hosts:
            h.stop()
    assert counts == [42, 7, 42]
    assert reads == ["42", "-3", "1200", "100000", "hello"] * 20
    assert [(e.name, e.kind, e.type) for e in entries][:3] == [
        ("flag", "variable", "bool"), ("level", "variable", "int8"), ("offset", "variable", "int16")]
    assert stored == "0.25" and flag is True


def test_errors_are_the_same(udp_host) -> None:
    silent = FakeDevice(lambda r: [])

    async def main():
        device = await vartap.aio.connect(udp_host.address)
        quiet = await vartap.aio.connect(silent.address, timeout=0.2, retries=1)
        try:
            with pytest.raises(vartap.RefusedValue, match="longer than the entry's 15 bytes"):
                await device.write("label", "x" * 16)
            with pytest.raises(vartap.DeviceError) as refused:
                await device.write("label", "x" * 16, raw=True)
            assert refused.value.message == "String size overflow"
            with pytest.raises(vartap.DeviceError):
                await device.read("nosuch")
            with pytest.raises(vartap.UsageError):
                await device.read("n" * 40)
            with pytest.raises(vartap.Timeout):
                await quiet.read("count")
        finally:
            await device.close()
            await quiet.close()

    try:
        asyncio.run(main())
    finally:
        silent.close()
    assert len(silent.requests) == 2


def test_an_untagged_error_goes_only_to_its_own_request(udp_host) -> None:
    """INVALID carries no tag: with twenty Reads waiting, it is the answer of the one Read that
    gets no tagged reply, never of another."""
    async def main():
        device = await vartap.aio.connect(udp_host.address, timeout=5)
        try:
            names = ["count"] * 10 + ["nosuch"] + ["level"] * 10
            return await asyncio.gather(*(device.read(n) for n in names), return_exceptions=True)
        finally:
            await device.close()

    results = asyncio.run(main())
    assert results[:10] == ["42"] * 10 and results[11:] == ["-3"] * 10
    assert isinstance(results[10], vartap.DeviceError) and results[10].kind == "INVALID"
