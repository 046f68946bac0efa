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
import warnings
from dataclasses import dataclass, field
from typing import (TYPE_CHECKING, Generator, Iterable, List, Optional, Sequence, Tuple, TypeVar,
                    Union)

from . import description as described
from .description import Description, EntryShape, same_value, value_of, value_refusal, value_text
from .errors import (CorruptReply, DescriptionWarning, DeviceError, RefusedValue, StoredOther,
                     Timeout, UsageError, visible)
from .frame import Reply, ReplyKind, build_request, escape_text, parse_reply
from .tags import TAG_CHARACTERS
from .transport import Address, Transport, open_link

if TYPE_CHECKING:
    from .capture import Capture
    from .params import ApplyReport, Diff, ParameterSet
    from .profile import EntryProfile, Profile
    from .sampler import Sampler, SamplerStats

#: The text of the E reply that ends a listing.
END_OF_TABLE = b"Index out of range"
#: The most rows a table holds: the engine counts them in 8 bits.
MOST_ROWS = 256

Value = Union[str, bytes, int, float, bool]
T = TypeVar("T")


def to_bytes(text: Union[str, bytes]) -> bytes:
    """Text as the device sees it: str as UTF-8 (lone surrogates from :func:`to_text` back to
    their bytes), bytes as they are."""
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


def to_text(data: bytes) -> str:
    """Device bytes as str; bytes that are not UTF-8 survive as lone surrogates, so the text
    written back gives the same bytes."""
    return data.decode("utf-8", "surrogateescape")


def value_bytes(value: Value) -> bytes:
    """A value as the text a Write sends: True/False for bools, decimal for ints, the shortest
    text of a float."""
    if isinstance(value, (bool, int, float, str, bytes)):
        return value_text(value)
    raise UsageError(f"cannot write a {type(value).__name__}; give a str, bytes, int, float or "
                     "bool")


@dataclass(frozen=True)
class Entry:
    """One row of the device's table: ``code`` is the host's meta code (a Get's); ``kind``
    (``"variable"``, ``"read-only variable"``, ``"function"``, ``"text function"`` or
    ``"unknown"``), ``type_code``, ``width`` and ``max_length`` what the device's describe says
    (``"unknown"`` and 0 for a device that does not describe itself); ``profile`` what a
    profile adds (its unit, scale, range, labels...)."""
    index: int
    name: str
    code: int
    kind: str = described.UNKNOWN
    type_code: int = 0
    width: int = 0
    max_length: int = 0
    profile: Optional["EntryProfile"] = field(default=None, compare=False)

    @property
    def type(self) -> str:
        """The type's name as the tools write it (``"int8"``, ``"float"``, ...); ``""`` when
        the device does not say."""
        return described.type_name(self.type_code)

    @property
    def unit(self) -> str:
        """The profile's unit of the (scaled) value; ``""`` without one."""
        return self.profile.unit if self.profile else ""

    @property
    def is_function(self) -> bool:
        """A Read of it runs something (an action or a text function)."""
        return self.kind in (described.FUNCTION, described.TEXT_FUNCTION)

    @property
    def is_value(self) -> bool:
        """A variable, writable or not: a Read of it runs nothing."""
        return self.kind in (described.VARIABLE, described.READ_ONLY_VARIABLE)

    @property
    def shape(self) -> EntryShape:
        return EntryShape(self.type_code, self.kind, self.max_length)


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


Steps = Generator[List[bytes], Tuple[Reply, bytes], T]


class Described:
    """What a device object keeps of its device's description, shared by :class:`Device` and
    the asyncio device: the description, whether "does not describe itself" was said, and the
    profile with what of it does not fit."""
    address: str
    profile: Optional["Profile"]
    profile_problems: List[str]
    _description: Optional[Description]
    _said_undescribed: bool

    def _keep_described(self, profile: Union[None, str, "os.PathLike[str]", "Profile"]) -> None:
        from .profile import Profile, load_profile

        #: The profile as given (before a describe drops what does not fit the device).
        self.profile = None if profile is None else \
            profile if isinstance(profile, Profile) else load_profile(profile)
        #: What of the profile does not fit the device (one line each), after a describe.
        self.profile_problems = []
        self._description = None
        self._said_undescribed = False


def _table_reply(reply: Reply, data: bytes) -> Optional[Reply]:
    """The S reply to D, or None from a device that does not describe itself (INVALID)."""
    if reply.kind is ReplyKind.INVALID:
        return None
    return raise_for(reply, "the describe request D", data)


def _described_row(row: Entry, reply: Reply, data: bytes) -> Entry:
    if reply.kind is not ReplyKind.ROW:
        raise_for(reply, f"D {row.index}", data)
        return row  # an answer of another shape: the row stays of unknown kind
    if reply.index != row.index:
        raise CorruptReply(f"the describe of row {row.index} answers row {reply.index}", data)
    return Entry(row.index, row.name, row.code, described.kind_of(reply.type), reply.type & 0x7F,
                 reply.width, reply.max_length)


def describing(owner: Described) -> Steps[Description]:
    """The one describe loop (see :meth:`Device.describe`), for :class:`Device` and the asyncio
    device alike: yields the fields of each request and is sent back (its reply, the reply's
    bytes); returns the description, kept in ``owner``."""
    kept = owner._description
    table = _table_reply(*(yield [b"D"]))
    if kept is not None and table is None and not kept.describes_itself:
        return kept  # listed once: an older device says nothing of a change
    if kept is not None and kept.fingerprint is not None and table is not None:
        if table.fingerprint == kept.fingerprint:
            return kept
        warnings.warn(DescriptionWarning(
            f"{owner.address}: the device's table changed (fingerprint {kept.fingerprint}, "
            f"now {table.fingerprint}): its description is read again"), stacklevel=3)
    rows = yield from listing()
    if table is None:
        if not owner._said_undescribed:
            owner._said_undescribed = True
            warnings.warn(DescriptionWarning(
                f"{owner.address} does not describe itself (it answers INVALID to D): every "
                "entry's kind is unknown, and entries of unknown kind are read only when named "
                "exactly"), stacklevel=3)
    else:
        each = []
        for row in rows:
            each.append(_described_row(row, *(yield [b"D", str(row.index).encode()])))
        rows = each
        # The table may have changed between the S reply and the rows: ask once more.
        after = _table_reply(*(yield [b"D"]))
        table = after if after is not None else table
    description = Description(table is not None, None if table is None else table.fingerprint,
                              rows, [])
    if owner.profile is not None:
        from .profile import check_profile

        usable, owner.profile_problems = check_profile(owner.profile, description)
        for problem in owner.profile_problems:
            warnings.warn(DescriptionWarning(problem), stacklevel=3)
        description.entries = [
            Entry(e.index, e.name, e.code, e.kind, e.type_code, e.width, e.max_length,
                  usable.find(e.name)) for e in description.entries]
    owner._description = description
    return description


def finding(owner: Described, name: Union[str, bytes]) -> Steps[Optional[Entry]]:
    """The first entry named ``name``, described (None when the device has none)."""
    wanted = to_text(to_bytes(name))
    found = yield from describing(owner)
    return next((e for e in found.entries if e.name == wanted), None)


def writing(owner: Described, name: Union[str, bytes], value: Value, verify: Optional[bool],
            raw: bool, tag: bytes) -> Steps[Optional[str]]:
    """The one write (see :meth:`Device.write`): the check before sending, the Write, and the
    read-back of a variable compared with what was written."""
    data = value_bytes(value)
    fields = [b"W", to_bytes(name), data]
    build_request(tag, fields)  # what cannot be sent, refused before anything
    found = yield from finding(owner, name)
    shown = escape_text(to_bytes(name))
    usable = found.profile if found else None
    if found is not None and not raw:
        number = usable.value_of_label(data) if usable else None
        if number is not None:  # an enumerated value by its label: the device gets the number
            data = fields[2] = number
        refusal = value_refusal(found.shape, data, usable.minimum if usable else None,
                                usable.maximum if usable else None)
        if refusal:
            labels = usable.label_list() if usable else ""
            raise RefusedValue(f"{shown}: {refusal}{'; its labels: ' + labels if labels else ''}; "
                               "nothing was sent (raw=True sends it as typed)", refusal)
    reply, reply_data = yield fields
    raise_for(reply, describe(fields), reply_data)
    kind = found.kind if found else described.UNKNOWN
    if verify is False or (found is not None and found.is_function) or \
            (kind != described.VARIABLE and not verify):
        return None
    read = [b"R", to_bytes(name)]
    reply, reply_data = yield read
    stored = raise_for(reply, describe(read), reply_data).text
    if not same_value(found.shape if found else EntryShape(), data, stored):
        raise StoredOther(f"{shown}: stored {escape_text(stored)}, not {escape_text(data)}",
                          stored, data)
    return to_text(stored)


class Device(Described):
    """A device over ``transport``, with each reply checked: its checksum, its tag, and that it
    answers the request.

    ``timeout`` is seconds to wait for each reply; ``retries`` how often to resend when nothing
    at all came back (so a lost reply can make a device run a function entry twice);
    ``window`` the Reads :meth:`sample` keeps in flight over UDP; ``tag`` a fixed tag (which
    gives up telling a stale reply from a fresh one); ``profile`` a profile's file (or a
    :class:`~vartap.profile.Profile`) whose units and ranges the entries take."""

    def __init__(self, transport: Transport, *, timeout: float = 1.0, retries: int = 2,
                 window: int = 16, tag: Optional[Union[str, bytes]] = None,
                 profile: Union[None, str, "os.PathLike[str]", "Profile"] = None) -> None:
        if timeout <= 0 or retries < 0 or window < 1:
            raise UsageError("timeout must be above 0, retries at least 0, window at least 1")
        self._keep_described(profile)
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

    def listed(self) -> List[Entry]:
        """Every entry by Get 0, 1, 2, ... up to the device's "Index out of range" (see
        :func:`listing`), names and codes only (kind "unknown")."""
        return self._run(listing())

    def _run(self, steps: "Steps[T]") -> T:
        """Drives one of the request loops (:func:`listing`, :func:`describing`, ...)."""
        fields = next(steps)
        while True:
            reply = self.exchange(fields)
            try:
                fields = steps.send((reply, self.last_reply))
            except StopIteration as done:
                return done.value

    def describe(self) -> Description:
        """The device's table, each entry with its kind, type, width and string length (by Get,
        then D for the table and D INDEX for each row), kept by the table's fingerprint: while
        the device answers the fingerprint of the kept one (one request), nothing is listed
        again. A device whose fingerprint changed is said (a :class:`DescriptionWarning`) and
        described again. A device that does not describe itself gives kind "unknown" for every
        row, said once, and is listed once. The profile, when given, is checked against the
        description (:attr:`profile_problems`) and its entries attached."""
        return self._run(describing(self))

    def entries(self) -> List[Entry]:
        """Every entry with what the device says of it (see :meth:`describe`). Reads no value
        and calls no function."""
        return list(self.describe().entries)

    def entry(self, name: Union[str, bytes]) -> Optional[Entry]:
        """The first entry named ``name`` (as the engine looks names up), described; None when
        the device has none."""
        return self._run(finding(self, name))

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

    def read_value(self, name: Union[str, bytes]) -> Union[str, int, float, bool]:
        """The value of ``name`` as a Python value by the entry's type: int for every integer
        (64-bit ones exactly), float for a float (``nan`` and the infinities too), bool for a
        Boolean, str for text and entries of unknown type."""
        found = self.entry(name)
        return value_of(found.type_code if found else 0, self.read_bytes(name))

    def call(self, name: Union[str, bytes]) -> str:
        """Runs a function entry (a Read): ``void`` for an action, the text of a text function."""
        return self.read(name)

    def write(self, name: Union[str, bytes], value: Value, verify: Optional[bool] = None, *,
              raw: bool = False) -> Optional[str]:
        """Stores ``value`` (str, bytes, int, float or bool) in ``name`` and returns what the
        device stored, read back.

        Before sending, the value is checked as the tool checks it, against what the device says
        of the entry and the profile's minimum and maximum (of the device value): text the type
        cannot hold (``0.5`` for an integer, ``300`` for 8 bits, ``off`` for a Boolean, a text
        beyond a string's length), a read-only entry or a function is :class:`RefusedValue`,
        and nothing is sent; ``raw=True`` sends it as typed. With a profile, an enumerated
        entry also takes one of its labels (``write("mode", "idle")``), sent as its number. A variable is then read back: a
        stored value other than the one written is :class:`StoredOther` ("stored X, not Y").
        ``verify=False`` skips the read-back (and returns None: nothing was seen);
        ``verify=True`` reads back an entry of unknown kind too. A function is never read back."""
        return self._run(writing(self, name, value, verify, raw, self.tag or b"x"))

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
            window: int = 16, tag: Optional[Union[str, bytes]] = None,
            profile: Union[None, str, "os.PathLike[str]", "Profile"] = None) -> Device:
    """A device at ``udp://HOST:PORT``, ``serial:///dev/ttyUSB0?baud=115200`` or ``HOST:PORT``
    (the grammar of :func:`vartap.transport.parse_address`), with the profile ``profile`` (a
    file, read and checked before anything is sent) when given."""
    if profile is not None and not hasattr(profile, "entries"):
        from .profile import load_profile

        profile = load_profile(profile)  # type: ignore[arg-type]
    return Device(open_link(address), timeout=timeout, retries=retries, window=window, tag=tag,
                  profile=profile)
