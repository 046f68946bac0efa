"""The package's errors: one base class, :class:`Error`, and a few kinds under it.

>>> import vartap
>>> try:
...     vartap.connect("udp://127.0.0.1:9").read("count")  # doctest: +SKIP
... except vartap.Error as error:
...     print(type(error).__name__)   # NoDevice, a LinkError
"""
from __future__ import annotations

from typing import Optional, Sequence


class Error(Exception):
    """Every error this package raises."""


class UsageError(Error):
    """A request that cannot be sent as asked (longer than 43 bytes, a NUL or line feed inside a
    field), a bad address, a parameter file that cannot be read, or a value that is not what the
    caller asked for (``read_int`` of a text)."""


class Timeout(Error):
    """No reply came, after every retry."""


class DeviceError(Error):
    """The device answered that it could not do it.

    ``kind`` is ``"E"`` (then ``message`` holds the device's own message, such as
    ``"String size overflow"``), ``"INVALID"`` or ``"CHECKSUM_ERROR"``."""

    def __init__(self, what: str, kind: str, message: str = "") -> None:
        super().__init__(what)
        self.kind = kind
        self.message = message


class CorruptReply(Error):
    """A reply that cannot be trusted: a wrong checksum, a wrong shape, or not the answer to the
    request that was sent. ``reply`` holds its bytes."""

    def __init__(self, what: str, reply: bytes = b"") -> None:
        super().__init__(what)
        self.reply = reply


class LinkError(Error):
    """The link itself failed: a socket or serial error, a closed pseudo-terminal."""


class NoDevice(LinkError):
    """Nothing listens at the UDP address (the host answered "port unreachable")."""


class CaptureError(Error):
    """A capture that could not be had: no recorder, no trigger within the wait (the recorder is
    left armed), a re-arm by someone else, or a chunk that could not be read."""


class MissingEntries(Error):
    """A parameter set names entries the device lacks; nothing was written. ``names`` lists them
    (as bytes)."""

    def __init__(self, what: str, names: Sequence[bytes]) -> None:
        super().__init__(what)
        self.names = list(names)


def visible(data: bytes, limit: Optional[int] = 60) -> str:
    """Bytes for an error message: escaped like device text, cut to ``limit`` characters."""
    from .frame import escape_text

    text = escape_text(data)
    if limit is not None and len(text) > limit:
        text = text[:limit] + "..."
    return text
