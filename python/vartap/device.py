"""A device: one checked request and reply at a time, over any link.

>>> import vartap
>>> with vartap.connect("udp://127.0.0.1:10000") as device:   # doctest: +SKIP
...     device.write("count", 7)
...     device.read_int("count")
'7'
7
"""
from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Generator, Iterable, List, Optional, Sequence, Tuple, Union

from .errors import CorruptReply, DeviceError, Timeout, UsageError, visible
from .frame import Reply, ReplyKind, build_request, parse_reply
from .tags import TAG_CHARACTERS
from .transport import Address, Transport, open_link

if TYPE_CHECKING:
    from .capture import Capture
    from .params import ApplyReport, Diff, ParameterSet
    from .sampler import Sampler, SamplerStats

#: The text of the E reply that ends a listing.
END_OF_TABLE = b"Index out of range"
#: The most rows a table holds: the engine counts them in 8 bits.
MOST_ROWS = 256

Value = Union[str, bytes, int, bool]


def to_bytes(text: Union[str, bytes]) -> bytes:
    """Text as the device sees it: str as UTF-8 (lone surrogates from :func:`to_text` back to
    their bytes), bytes as they are."""
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


def to_text(data: bytes) -> str:
    """Device bytes as str; bytes that are not UTF-8 survive as lone surrogates, so the text
    written back gives the same bytes."""
    return data.decode("utf-8", "surrogateescape")


def value_bytes(value: Value) -> bytes:
    """A value as the text a Write sends: True/False for bools, decimal for ints."""
    if isinstance(value, bool):
        return b"True" if value else b"False"
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, (str, bytes)):
        return to_bytes(value)
    raise UsageError(f"cannot write a {type(value).__name__}; give a str, bytes, int or bool")


@dataclass(frozen=True)
class Entry:
    """One row of the device's table, as a Get gives it. ``code`` is the host's meta code."""
    index: int
    name: str
    code: int


def raise_for(reply: Reply, what: str, data: bytes) -> Reply:
    """Returns a successful ``reply``; raises DeviceError or CorruptReply for any other."""
    if reply.kind is ReplyKind.ERROR:
        message = to_text(reply.text)
        raise DeviceError(f"the device refused {what}: {visible(reply.text)}", "E", message)
    if reply.kind is ReplyKind.INVALID:
        raise DeviceError(f"the device answered INVALID to {what} (an unknown name?)", "INVALID")
    if reply.kind is ReplyKind.CHECKSUM_ERROR:
        raise DeviceError(f"the device saw a bad checksum in {what} (corrupted on the way?)",
                          "CHECKSUM_ERROR")
    if reply.kind.is_corrupt:
        raise CorruptReply(f"corrupt reply to {what}: {reply.problem} ({visible(data)})", data)
    return reply


def describe(fields: Sequence[bytes]) -> str:
    verb = {b"G": "Get", b"R": "Read", b"W": "Write"}.get(fields[0][:1], "the request")
    return f"{verb} {visible(fields[1])}" if len(fields) > 1 else verb


def listing() -> Generator[List[bytes], Tuple[Reply, bytes], List[Entry]]:
    """The one listing loop, for :class:`Device` and the asyncio device alike: yields the fields
    of each Get (Get 0, 1, 2, ...) and is sent back (its reply, the reply's bytes); returns every
    entry at the device's "Index out of range", or once row 255 is listed. A row the device
    refuses, or a corrupt reply, raises as :func:`raise_for` does. Listing reads no value and
    calls no function."""
    found: List[Entry] = []
    while len(found) < MOST_ROWS:
        fields = [b"G", str(len(found)).encode()]
        reply, data = yield fields
        if reply.kind is ReplyKind.ERROR and reply.text == END_OF_TABLE:
            break
        raise_for(reply, describe(fields), data)
        found.append(Entry(len(found), to_text(reply.name), reply.code))
    return found


class Device:
    """A device over ``transport``, with each reply checked: its checksum, its tag, and that it
    answers the request.

    ``timeout`` is seconds to wait for each reply; ``retries`` how often to resend when nothing
    at all came back (so a lost reply can make a device run a function entry twice);
    ``window`` the Reads :meth:`sample` keeps in flight over UDP; ``tag`` a fixed tag (which
    gives up telling a stale reply from a fresh one)."""

    def __init__(self, transport: Transport, *, timeout: float = 1.0, retries: int = 2,
                 window: int = 16, tag: Optional[Union[str, bytes]] = None) -> None:
        if timeout <= 0 or retries < 0 or window < 1:
            raise UsageError("timeout must be above 0, retries at least 0, window at least 1")
        self.transport = transport
        self.timeout = timeout
        self.retries = retries
        self.window = window
        self.tag = None if tag is None else to_bytes(tag)
        self._counter = os.getpid() % len(TAG_CHARACTERS)
        #: The bytes of the last reply :meth:`exchange` took.
        self.last_reply = b""

    @property
    def address(self) -> str:
        """The link's address, ``udp://HOST:PORT`` or ``serial://PATH``."""
        return self.transport.address

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the link."""
        self.transport.close()

    def _next_tag(self) -> bytes:
        if self.tag is not None:
            return self.tag
        self._counter = (self._counter + 1) % len(TAG_CHARACTERS)
        return TAG_CHARACTERS[self._counter:self._counter + 1]

    def exchange(self, fields: Sequence[bytes], expect_command: bool = True) -> Reply:
        """Sends ``fields`` (after a fresh tag) and returns the parsed reply, of any kind. Raises
        :class:`Timeout` when nothing came after every retry. Replies carrying another tag are
        someone else's and are skipped."""
        tag = self._next_tag()
        frame = build_request(tag, fields)
        command = fields[0] if expect_command else b""
        for _ in range(self.retries + 1):
            self.transport.discard()
            self.transport.send(frame)
            deadline = time.monotonic() + self.timeout
            while (data := self.transport.receive(deadline)) is not None:
                reply = parse_reply(data, tag, command)
                if reply.kind is not ReplyKind.FOREIGN_TAG:
                    self.last_reply = data
                    return reply
        tries = self.retries + 1
        raise Timeout(f"no reply to {describe(fields)} from {self.address} "
                      f"({tries} {'try' if tries == 1 else 'tries'} of {self.timeout:g} s)")

    def _checked(self, fields: Sequence[bytes]) -> Reply:
        reply = self.exchange(fields)
        return raise_for(reply, describe(fields), self.last_reply)

    def get(self, index: int) -> Entry:
        """The entry at ``index``; DeviceError (kind E) past the end."""
        reply = self._checked([b"G", str(index).encode()])
        return Entry(index, to_text(reply.name), reply.code)

    def entries(self) -> List[Entry]:
        """Every entry, by Get 0, 1, 2, ... up to the device's "Index out of range" (see
        :func:`listing`)."""
        loop = listing()
        fields = next(loop)
        while True:
            reply = self.exchange(fields)
            try:
                fields = loop.send((reply, self.last_reply))
            except StopIteration as done:
                return done.value

    def read_bytes(self, name: Union[str, bytes]) -> bytes:
        """The value of ``name`` as the bytes the device sent."""
        return self._checked([b"R", to_bytes(name)]).text

    def read(self, name: Union[str, bytes]) -> str:
        """The value of ``name`` as text (a Read of a function entry runs it)."""
        return to_text(self.read_bytes(name))

    def read_int(self, name: Union[str, bytes]) -> int:
        """The value of an integer entry."""
        data = self.read_bytes(name)
        text = data[1:] if data[:1] == b"-" else data
        if not text or not text.isdigit():
            raise UsageError(f"{visible(to_bytes(name))} holds {visible(data)!r}, not a number")
        return int(data)

    def read_bool(self, name: Union[str, bytes]) -> bool:
        """The value of a VarBool entry (the device answers True or False)."""
        data = self.read_bytes(name)
        if data not in (b"True", b"False"):
            raise UsageError(f"{visible(to_bytes(name))} holds {visible(data)!r}, not True or False")
        return data == b"True"

    def call(self, name: Union[str, bytes]) -> str:
        """Runs a function entry (a Read): ``void`` for an action, the text of a text function."""
        return self.read(name)

    def write(self, name: Union[str, bytes], value: Value, verify: bool = True) -> Optional[str]:
        """Stores ``value`` (str, bytes, int or bool) in ``name``. With ``verify`` (the default),
        reads it back and returns what the device stored, which may differ from what was sent (a
        VarInt8 keeps the low 8 bits; a VarBool stores True for any text but False and 0...).
        Without, returns None: nothing was seen."""
        self._checked([b"W", to_bytes(name), value_bytes(value)])
        return self.read(name) if verify else None

    def sample(self, names: Iterable[Union[str, bytes]], rate: float = 1.0, *,
               duration: Optional[float] = None, count: Optional[int] = None, fast: bool = False,
               window: Optional[int] = None, timeout: Optional[float] = None) -> "Sampler":
        """Reads ``names`` round-robin, ``rate`` rounds a second (or as fast as the link allows
        with ``fast``), for ``count`` rounds or ``duration`` seconds (or until the iteration
        stops). Iterate the result for :class:`~vartap.sampler.Sample` records, every outcome
        included; its ``stats()`` gives the counts."""
        from .sampler import Sampler

        return Sampler(self, names, rate=rate, duration=duration, count=count, fast=fast,
                       window=self.window if window is None else window,
                       timeout=self.timeout if timeout is None else timeout)

    def record(self, names: Iterable[Union[str, bytes]], path: Union[str, os.PathLike],
               rate: float = 1.0, **options: object) -> "SamplerStats":
        """Samples as :meth:`sample` does and writes every value to the CSV file ``path``, in the
        format of ``vartap watch --csv``; returns the counts."""
        from .sampler import record

        return record(self.sample(names, rate, **options), path)  # type: ignore[arg-type]

    def capture(self, trigger: Optional[str] = None, **settings: object) -> "Capture":
        """Arms the device's recorder and returns its capture as columns (see
        :func:`vartap.capture.capture` for the settings)."""
        from .capture import capture

        return capture(self, trigger, **settings)  # type: ignore[arg-type]

    def save(self, names: Iterable[str]) -> "ParameterSet":
        """The values of ``names`` (exact names or patterns with ``*`` and ``?``)."""
        from .params import save

        return save(self, names)

    def diff(self, parameters: "ParameterSet") -> "Diff":
        """How the device differs from ``parameters``."""
        from .params import diff

        return diff(self, parameters)

    def apply(self, parameters: "ParameterSet", *, dry_run: bool = False,
              allow_missing: bool = False) -> "ApplyReport":
        """Writes what differs from ``parameters`` and reads each write back."""
        from .params import apply

        return apply(self, parameters, dry_run=dry_run, allow_missing=allow_missing)


def connect(address: Union[str, Address], *, timeout: float = 1.0, retries: int = 2,
            window: int = 16, tag: Optional[Union[str, bytes]] = None) -> Device:
    """A device at ``udp://HOST:PORT``, ``serial:///dev/ttyUSB0?baud=115200`` or ``HOST:PORT``
    (the grammar of :func:`vartap.transport.parse_address`)."""
    return Device(open_link(address), timeout=timeout, retries=retries, window=window, tag=tag)
