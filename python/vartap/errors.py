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


class RefusedValue(UsageError):
    """A value the entry cannot hold as typed (``0.5`` for an integer, ``300`` for 8 bits,
    ``off`` for a Boolean) or outside the profile's range; nothing was sent. ``reason`` says what
    the entry accepts."""

    def __init__(self, what: str, reason: str) -> None:
        super().__init__(what)
        self.reason = reason


class ProfileError(UsageError):
    """A profile that cannot be used as given: one line naming the file, the entry and the key."""


class StoredOther(Error):
    """A Write was acknowledged but the read-back shows another value: ``stored``, not
    ``written`` (both bytes)."""

    def __init__(self, what: str, stored: bytes, written: bytes) -> None:
        super().__init__(what)
        self.stored = stored
        self.written = written


class DescriptionWarning(UserWarning):
    """Said once a device: it does not describe itself (every entry's kind is unknown), its
    table changed, or a profile does not fit it."""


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
