"""Captures from a device's recorder: samples taken by the device's own periodic code, with a
trigger and the samples before it, read through the recorder's ``rec.*`` rows (see
docs/capture.md).

>>> import vartap
>>> device = vartap.connect("udp://127.0.0.1:10000")          # doctest: +SKIP
>>> taken = device.capture("wave", level=50, pre=10, samples=200)  # doctest: +SKIP
>>> taken.columns["wave"][10], taken.time[10]                 # doctest: +SKIP
(71, 0.0)
"""
from __future__ import annotations

import random
import struct
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Dict, List, Optional, Union

from .errors import CaptureError, DeviceError, Timeout, UsageError

if TYPE_CHECKING:
    from .device import Device

#: Bytes of the capture a chunk carries (the device's VARTAP_RECORDER_CHUNK_BYTES).
CHUNK_BYTES = 18
#: ``edge`` names and the numbers ``rec.edge`` takes.
EDGES = {"now": 0, "rising": 1, "falling": 2, "either": 3}
#: Type code -> the struct format of one little-endian value.
FORMATS = {1: "<B", 2: "<b", 3: "<h", 4: "<i", 5: "<i", 11: "<B", 12: "<H", 13: "<I", 14: "<q",
           15: "<Q", 16: "<f", 17: "<d"}
STATES = ("idle", "armed", "triggered", "done")

Number = Union[int, float]


@dataclass
class Capture:
    """A finished capture: ``columns`` maps each channel's name to its values, one a sample,
    oldest first; ``time`` is each sample's device time in seconds from the trigger (index
    minus ``pre``, times ``period``); the trigger sample is at index ``pre``."""
    id: int
    period: float
    pre: int
    time: List[float]
    columns: Dict[str, List[Number]]
    types: Dict[str, int] = field(default_factory=dict)
    #: Chunks read again (lost or damaged the first time), and replies that came twice.
    reread: int = 0
    repeated: int = 0


def frame_layout(types: List[int]) -> tuple:
    """Each channel's offset in a frame, and the frame's size (padded to a multiple of the
    smaller of 4 and the first channel's width)."""
    offsets, at = [], 0
    for code in types:
        offsets.append(at)
        at += struct.calcsize(FORMATS[code])
    align = min(4, struct.calcsize(FORMATS[types[0]])) if types else 1
    return offsets, -(-at // align) * align


def level_text(code: int, level: Number) -> bytes:
    """What ``rec.level`` takes for ``level`` on a channel of type ``code``: the number for an
    integer channel, the IEEE bits as an unsigned integer for float and double ones."""
    fmt = FORMATS[code]
    if code in (16, 17):
        bits = struct.unpack("<I" if code == 16 else "<Q", struct.pack(fmt, float(level)))[0]
        return str(bits).encode()
    if isinstance(level, float) and not level.is_integer():
        raise UsageError(f"the level {level} is no whole number, as the channel's values are")
    try:
        struct.pack(fmt, int(level))
    except struct.error:
        raise UsageError(f"the level {level} is out of the channel's range") from None
    return str(int(level)).encode()


def decode_chunk(text: bytes, size: int) -> Optional[bytes]:
    """The bytes of a chunk's characters after ``k:``; None when they are not a chunk of
    ``size`` bytes."""
    if len(text) != -(-size // 3) * 4 or any(not 48 <= c < 112 for c in text):
        return None
    out = bytearray()
    for i in range(0, len(text), 4):
        group = 0
        for c in text[i:i + 4]:
            group = group << 6 | (c - 48)
        out += group.to_bytes(3, "big")
    return bytes(out[:size])


def _number(device: "Device", name: str) -> int:
    return device.read_int(name)


def _status(device: "Device") -> tuple:
    return (_number(device, "rec.arm"), _number(device, "rec.id"), _number(device, "rec.state"),
            _number(device, "rec.left"), _number(device, "rec.length"))


def capture(device: "Device", trigger: Optional[str] = None, *, edge: str = "rising",
            level: Number = 0, pre: int = 0, samples: int = 0, wait: float = 10.0) -> Capture:
    """Arms the device's recorder, waits up to ``wait`` seconds for its capture and downloads it.

    ``trigger`` names the channel the trigger watches (the first when None); ``edge`` is
    ``"rising"``, ``"falling"``, ``"either"`` or ``"now"``; ``level`` is in the channel's own
    terms; ``pre`` samples are kept before the trigger; ``samples`` is the capture's length (0:
    all the recorder holds). Raises :class:`~vartap.CaptureError` when no trigger came (the
    recorder is left armed), the recorder was armed again by someone else, or a chunk cannot be
    read; :class:`~vartap.UsageError` for settings it cannot take."""
    try:
        types_text = device.read("rec.types")
    except DeviceError as error:
        raise CaptureError(f"{device.address} has no recorder ({error})") from None
    types = [int(t) for t in types_text.split(",") if t.isdigit() and int(t) in FORMATS]
    if not types or len(types) != len(types_text.split(",")):
        raise CaptureError(f"rec.types is {types_text!r}: not a list of number types")
    names = [device.read(f"rec.ch{c}") for c in range(len(types))]
    capacity, period_ns = _number(device, "rec.capacity"), _number(device, "rec.period")
    channel = 0 if trigger is None else names.index(trigger) if trigger in names else -1
    if channel < 0:
        raise UsageError(f"the recorder has no channel {trigger!r} (it records {', '.join(names)})")
    if edge not in EDGES:
        raise UsageError(f"edge is one of {', '.join(EDGES)}, not {edge!r}")
    length = samples or capacity
    if not 0 < length <= capacity or not 0 <= pre < length:
        raise UsageError(f"the recorder holds 1 to {capacity} samples, with fewer before the trigger; "
                         f"not {samples} with {pre} before it")
    old = _number(device, "rec.id")
    ident = old
    while ident in (old, 0):
        ident = random.randrange(1, 2**31)
    for name, value in (("rec.trigger", str(channel).encode()), ("rec.edge", str(EDGES[edge]).encode()),
                        ("rec.level", level_text(types[channel], level)), ("rec.pre", str(pre).encode()),
                        ("rec.samples", str(length).encode()), ("rec.arm", str(ident).encode())):
        device.write(name, value, verify=False)

    deadline = time.monotonic() + wait
    while True:
        request, current, state, left, length = _status(device)
        if request != ident:
            raise CaptureError(f"the recorder was armed again (capture {request}) by someone else")
        if current == ident and state == 3:
            break
        if time.monotonic() >= deadline:
            what = "no trigger came" if current == ident and state == 1 else \
                f"the capture did not finish ({STATES[state]})" if current == ident else \
                "the recorder did not take the arm (is the device sampling?)"
            raise CaptureError(f"{what} within {wait:g} s; capture {ident} is left armed")
        time.sleep(0.05)

    offsets, frame = frame_layout(types)
    total = length * frame
    count = -(-total // CHUNK_BYTES)
    chunks: List[Optional[bytes]] = [None] * count
    result = Capture(ident, period_ns * 1e-9, pre, [], {}, dict(zip(names, types)))

    def take(text: bytes, expected: Optional[int] = None) -> bool:
        head, colon, body = text.partition(b":")
        if not colon or not head.isdigit() or int(head) >= count or expected not in (None, int(head)):
            return False
        k = int(head)
        data = decode_chunk(body, min(CHUNK_BYTES, total - k * CHUNK_BYTES))
        if data is None:
            return False
        if chunks[k] is not None:
            result.repeated += 1
        chunks[k] = data
        return True

    device.write("rec.at", b"0", verify=False)
    if count:
        for sample in device.sample(["rec.data"], fast=True, count=count):
            if sample.outcome.value == "value":
                take(sample.raw)
    for k in range(count):
        tries = 0
        while chunks[k] is None:
            if tries == 20:
                raise CaptureError(f"chunk {k} of capture {ident} could not be read after {tries} tries")
            tries += 1
            result.reread += 1
            device.write("rec.at", str(k).encode(), verify=False)
            try:
                text = device.read_bytes("rec.data")
            except (Timeout, DeviceError):
                continue
            if text == b"-":
                break
            take(text, k)
        if chunks[k] is None:
            break
    request, current, state, _, _ = _status(device)
    if None in chunks or (request, current, state) != (ident, ident, 3):
        raise CaptureError(f"capture {ident} was replaced during the download (the recorder is now "
                           f"{STATES[state]} with capture {request}): nothing of it is kept")
    data = b"".join(chunks)  # type: ignore[arg-type]
    for name, code, offset in zip(names, types, offsets):
        fmt = FORMATS[code]
        result.columns[name] = [struct.unpack_from(fmt, data, i * frame + offset)[0] for i in range(length)]
    result.time = [(i - pre) * period_ns * 1e-9 for i in range(length)]
    return result

