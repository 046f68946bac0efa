"""capture(): the recorder of ``vartap-host --recorder`` (tick counts its 10 kHz samples, phase is
(tick % 16) / 16, wave is SHAPE[tick % 16]) over UDP and a pseudo-terminal; the level's and the chunks' encodings."""
from __future__ import annotations

import struct
from typing import Iterator

import pytest

import vartap
from vartap.capture import decode_chunk, frame_layout, level_text
from vartap.pytest_plugin import HostProcess, host_program

SHAPE = [0, 38, 71, 92, 100, 92, 71, 38, 0, -38, -71, -92, -100, -92, -71, -38]


@pytest.fixture(params=["udp", "pty"])
def recorder(request: pytest.FixtureRequest) -> Iterator[vartap.Device]:
    program = host_program(request.config)
    link = ["--port", "0"] if request.param == "udp" else ["--pty"]
    process = HostProcess([program, "--recorder", *link])
    try:
        with vartap.connect(process.address, timeout=2.0) as device:
            yield device
    finally:
        process.stop()


@pytest.mark.parametrize("level,pre,samples", [(50, 10, 300), (-71, 1, 2)])
def test_rising_capture_is_exact(recorder: vartap.Device, level: int, pre: int, samples: int) -> None:
    taken = recorder.capture("wave", level=level, pre=pre, samples=samples)
    ticks, wave = taken.columns["tick"], taken.columns["wave"]
    assert list(taken.columns) == ["tick", "phase", "wave"]
    assert taken.columns["phase"] == [(t % 16) / 16 for t in ticks]
    assert ticks == list(range(ticks[0], ticks[0] + samples))
    assert wave == [SHAPE[t % 16] for t in ticks]
    assert wave[pre - 1] < level <= wave[pre]
    assert taken.time[pre] == 0.0 and taken.period == pytest.approx(1e-4)
    assert taken.time[0] == pytest.approx(-pre * 1e-4)


def test_trigger_that_never_comes(recorder: vartap.Device) -> None:
    with pytest.raises(vartap.CaptureError, match="no trigger came within 0.5 s"):
        recorder.capture("wave", level=101, wait=0.5)
    assert recorder.read("rec.state") == "1", "left armed"


def test_settings_refused_before_anything_is_written(recorder: vartap.Device) -> None:
    before = recorder.read("rec.arm")
    for settings in ({"trigger": "nope"}, {"trigger": "wave", "level": 0.5}, {"trigger": "wave", "level": 40000},
                     {"pre": 5, "samples": 5},
                     {"edge": "up"}):
        with pytest.raises(vartap.UsageError):
            recorder.capture(**settings)  # type: ignore[arg-type]
    assert recorder.read("rec.arm") == before


@pytest.mark.parametrize("code,level,text", [
    (4, -3, b"-3"), (13, 4000000000, b"4000000000"), (16, 0.25, str(0x3E800000).encode()),
    (16, -2.0, str(0xC0000000).encode()), (17, 1.0, str(0x3FF0000000000000).encode()),
    (14, -2**63, str(-2**63).encode()), (1, 1, b"1")])
def test_level_as_the_recorder_takes_it(code: int, level: float, text: bytes) -> None:
    assert level_text(code, level) == text


def test_chunk_and_frame_encodings() -> None:
    data = bytes(range(250, 256)) + b"\x00\x01"
    # Groups of three bytes as four 6-bit characters, from '0'.
    text = bytearray()
    padded = data + b"\x00"
    for i in range(0, len(padded), 3):
        group = int.from_bytes(padded[i:i + 3], "big")
        text += bytes(48 + (group >> s & 63) for s in (18, 12, 6, 0))
    assert decode_chunk(bytes(text), len(data)) == data
    assert decode_chunk(bytes(text[:-1]), len(data)) is None
    assert decode_chunk(b"p" + bytes(text[1:]), len(data)) is None, "a character past 'o'"
    assert frame_layout([14, 16, 3, 2]) == ([0, 8, 12, 14], 16)
    assert frame_layout([3, 2]) == ([0, 2], 4)
    assert frame_layout([2]) == ([0], 1)
    assert struct.calcsize("<q") == 8
