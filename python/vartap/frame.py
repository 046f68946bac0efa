"""Request frames and reply parsing, with the same checksum and rules as the engine.

A request is NUL-separated fields (tag, command, argument, new value), then the checksum of every
byte before it as decimal text, then a line feed; at most 43 bytes.

>>> from vartap.frame import build_request, parse_reply, ReplyKind
>>> build_request(b"1", [b"R", b"A"])
b'1\\x00R\\x00A\\x00-3388\\n'
>>> parse_reply(b"1\\x00V\\x005\\x00-5444\\n", b"1", b"R").text
b'5'
"""
from __future__ import annotations

import enum
from dataclasses import dataclass
from itertools import accumulate
from typing import Iterable, Optional, Sequence, Tuple

from .errors import UsageError

#: The packet record holds 44 bytes; a request must leave room for the engine's NUL, so 43.
PACKET_SIZE = 44
MAX_REQUEST = 43
#: The checksum folds its sums after every block of this many bytes.
CHECKSUM_BLOCK = 20

#: Type codes of a row, as a describe reports them (the read-only mark is ``READ_ONLY``).
TYPE_CODES = {1: "bool", 2: "int8", 3: "int16", 4: "int32", 5: "long", 8: "string",
              9: "action", 10: "text", 11: "uint8", 12: "uint16", 13: "uint32", 14: "int64",
              15: "uint64", 16: "float", 17: "double"}
READ_ONLY = 0x80


def checksum(data: bytes) -> int:
    """The wire checksum of ``data``, unsigned 16-bit: Fletcher-16 over bytes taken as signed
    8-bit, both sums starting at 0xFF, folded after every 20 bytes and once more at the end.

    >>> hex(checksum(b"abcde"))
    '0xc8f0'
    """
    first = second = 0xFF
    for start in range(0, len(data), CHECKSUM_BLOCK):
        block = data[start:start + CHECKSUM_BLOCK]
        if block.isascii():
            # A block at once: the first sum grows by the bytes' sum, the second by the block's
            # length times the first sum before it plus the sum of the running sums.
            second = (second + len(block) * first + sum(accumulate(block))) & 0xFFFF
            first = (first + sum(block)) & 0xFFFF
        else:
            for byte in block:
                first = (first + (byte - 256 if byte >= 128 else byte)) & 0xFFFF
                second = (second + first) & 0xFFFF
        first = (first & 0xFF) + (first >> 8)
        second = (second & 0xFF) + (second >> 8)
    first = (first & 0xFF) + (first >> 8)
    second = (second & 0xFF) + (second >> 8)
    return second << 8 | first


def fingerprint(rows: Iterable[Tuple[bytes, int, int, int]]) -> int:
    """The fingerprint of a table that a describe reports: FNV-1a (32-bit) over each row's name
    and its NUL, then its type byte, maxLength (a string's, else 0) and metaCode as bytes.
    ``rows`` gives (name, type, max_length, meta_code) for each row, in order.

    >>> fingerprint([(b"A", 4, 0, 4)])
    704434348
    """
    value = 2166136261
    for name, type_byte, max_length, meta_code in rows:
        if type_byte & 0x7F != 8:
            max_length = 0
        for byte in name + b"\0" + bytes([type_byte & 0xFF, max_length & 0xFF, meta_code & 0xFF]):
            value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def wire_checksum(data: bytes) -> int:
    """The checksum as replies write it: signed 16-bit (0xC8F0 is -14096)."""
    value = checksum(data)
    return value - 0x10000 if value >= 0x8000 else value


def build_request(tag: bytes, fields: Sequence[bytes]) -> bytes:
    """The request bytes for ``tag`` and ``fields`` (command, then its arguments).

    Raises :class:`UsageError` when a field holds a NUL or line feed (it would split the request)
    or when the request would be longer than the 43 bytes a device accepts."""
    parts = [tag, *fields]
    for i, part in enumerate(parts):
        if b"\0" in part or b"\n" in part:
            what = "the tag" if i == 0 else f"field {i}"
            raise UsageError(f"{what} holds a NUL or line feed, which would split the request")
    body = b"\0".join(parts) + b"\0"
    frame = body + str(wire_checksum(body)).encode() + b"\n"
    if len(frame) > MAX_REQUEST:
        raise UsageError(f"the request would be {len(frame)} bytes; a device accepts at most "
                         f"{MAX_REQUEST}")
    return frame


class ReplyKind(enum.Enum):
    """What a reply is."""
    META = "meta"                      #: M: a Get's name and code
    VALUE = "value"                    #: V: a Read's value
    ACK = "ack"                        #: A: a Write done
    ERROR = "error"                    #: E: the device's message
    ROW = "row"                        #: T: a describe's row
    TABLE = "table"                    #: S: a describe of the table
    INVALID = "invalid"                #: ``INVALID\\n``
    CHECKSUM_ERROR = "checksum_error"  #: ``CHECKSUM_ERROR\\n``: the device saw a bad checksum
    BAD_CHECKSUM = "bad_checksum"      #: the reply's own checksum is wrong
    FOREIGN_TAG = "foreign_tag"        #: a well-formed reply to another request
    MALFORMED = "malformed"            #: truncated, wrong shape, or not this request's answer

    @property
    def is_device_error(self) -> bool:
        """E, INVALID and CHECKSUM_ERROR: the device answered that it could not do it."""
        return self in (ReplyKind.ERROR, ReplyKind.INVALID, ReplyKind.CHECKSUM_ERROR)

    @property
    def is_corrupt(self) -> bool:
        """The reply cannot be trusted."""
        return self in (ReplyKind.BAD_CHECKSUM, ReplyKind.MALFORMED, ReplyKind.FOREIGN_TAG)


@dataclass(frozen=True)
class Reply:
    """A parsed reply. ``text`` is the value (V) or the message (E); ``name`` and ``code`` belong
    to M; ``index``, ``type``, ``width``, ``max_length`` and ``code`` (the metaCode) to T;
    ``rows`` and ``fingerprint`` to S; ``problem`` says what is wrong with a corrupt one."""
    kind: ReplyKind
    command: bytes = b""
    name: bytes = b""
    code: int = 0
    text: bytes = b""
    problem: str = ""
    index: int = 0
    type: int = 0
    width: int = 0
    max_length: int = 0
    rows: int = 0
    fingerprint: int = 0


def _problem(kind: ReplyKind, problem: str) -> Reply:
    return Reply(kind=kind, problem=problem)


def _reply_checksum(text: bytes) -> Optional[int]:
    """A reply's checksum text: an optional minus and 1 to 5 digits, within signed 16 bits."""
    digits = text[1:] if text.startswith(b"-") else text
    if not 1 <= len(digits) <= 5 or not all(0x30 <= c <= 0x39 for c in digits):
        return None
    value = int(text)
    return value if -32768 <= value <= 32767 else None


def _number(text: bytes, low: int, high: int) -> Optional[int]:
    """A whole decimal field as a device writes it: an optional minus, digits without a leading
    zero, within [low, high]."""
    digits = text[1:] if text.startswith(b"-") else text
    if not digits or not all(0x30 <= c <= 0x39 for c in digits) or len(digits) > 10:
        return None
    value = int(text)
    return value if low <= value <= high and str(value).encode() == text else None


_ANSWERS = {ord("G"): b"ME", ord("R"): b"V", ord("W"): b"AE", ord("D"): b"TSE"}


def parse_reply(data: bytes, tag: bytes, command: bytes) -> Reply:
    """Parses ``data``, the reply to the request sent with ``tag`` and command field ``command``.

    Any bytes at all give a verdict. The reply letter must answer the command (G: M or E, R: V,
    W: A or E, D: T, S or E) and the rest of the command field must come back; an empty
    ``command`` accepts any letter and suffix."""
    if data == b"INVALID\n":
        return _problem(ReplyKind.INVALID, "")
    if data == b"CHECKSUM_ERROR\n":
        return _problem(ReplyKind.CHECKSUM_ERROR, "")
    if not data.endswith(b"\n"):
        return _problem(ReplyKind.MALFORMED, "the reply does not end with a line feed (truncated?)")
    if len(data) > PACKET_SIZE:
        return _problem(ReplyKind.MALFORMED, "the reply is longer than a packet")
    body = data[:-1]
    fields = body.split(b"\0")
    if len(fields) < 3:
        return _problem(ReplyKind.MALFORMED, "the reply has too few fields")
    sent = _reply_checksum(fields[-1])
    if sent is None:
        return _problem(ReplyKind.MALFORMED, "the reply's checksum field is not a number")
    if sent != wire_checksum(body[:len(body) - len(fields[-1])]):
        return _problem(ReplyKind.BAD_CHECKSUM,
                        "the reply's checksum is wrong (corrupted on the way?)")
    if fields[0] != tag:
        return _problem(ReplyKind.FOREIGN_TAG, "the reply carries another request's tag")
    reply_command = fields[1]
    values = fields[2:-1]
    letter = reply_command[:1]
    name, code, text = b"", 0, b""
    described = {}
    if letter == b"M":
        kind = ReplyKind.META
        if len(values) != 2 or not values[1] or values[1].strip(b"-0123456789"):
            return _problem(ReplyKind.MALFORMED, "an M reply needs a name and a numeric code")
        try:
            code = int(values[1])
        except ValueError:
            return _problem(ReplyKind.MALFORMED, "an M reply needs a name and a numeric code")
        name = values[0]
    elif letter in (b"V", b"E"):
        kind = ReplyKind.VALUE if letter == b"V" else ReplyKind.ERROR
        if len(values) != 1:
            return _problem(ReplyKind.MALFORMED, "the reply has the wrong number of fields")
        text = values[0]
    elif letter == b"T":
        kind = ReplyKind.ROW
        ranges = [(0, 254), (0, 255), (0, 256), (0, 255), (-128, 127)]
        numbers = [n for n in (_number(v, *r) for v, r in zip(values, ranges)) if n is not None]
        if len(values) != 5 or len(numbers) != 5:
            return _problem(ReplyKind.MALFORMED, "a T reply needs an index, a type, a width, a "
                            "maxLength and a code, each a number in range")
        described = dict(zip(("index", "type", "width", "max_length"), numbers))
        code = numbers[4]
    elif letter == b"S":
        kind = ReplyKind.TABLE
        numbers = [n for n in (_number(v, *r) for v, r in zip(values, [(0, 255), (0, 0xFFFFFFFF)]))
                   if n is not None]
        if len(values) != 2 or len(numbers) != 2:
            return _problem(ReplyKind.MALFORMED,
                            "an S reply needs a number of rows and a fingerprint, each in range")
        described = dict(zip(("rows", "fingerprint"), numbers))
    elif letter == b"A":
        kind = ReplyKind.ACK
        if values:
            return _problem(ReplyKind.MALFORMED, "an A reply has no fields before its checksum")
    else:
        return _problem(ReplyKind.MALFORMED, "unknown reply letter")
    if command:
        answers = letter[0] in _ANSWERS.get(command[0], b"")
        if not answers or reply_command[1:] != command[1:]:
            return _problem(ReplyKind.MALFORMED, "the reply does not answer this request")
    return Reply(kind=kind, command=reply_command, name=name, code=code, text=text, **described)


def reply_tag(data: bytes) -> Optional[bytes]:
    """The tag a structured reply carries (its first field), or None for the two plain replies
    and for anything without a NUL."""
    if data in (b"INVALID\n", b"CHECKSUM_ERROR\n") or b"\0" not in data:
        return None
    return data.split(b"\0", 1)[0]


def escape_text(data: bytes) -> str:
    r"""Device text made safe for a terminal, a log or a CSV file.

    Valid UTF-8 printable characters pass as they are; ``\`` becomes ``\\``, NUL ``\0``,
    line feed ``\n``; every other control byte (below 0x20, 0x7F), the C1 controls U+0080 to
    U+009F and every byte that is not valid UTF-8 become ``\xHH``, one per byte.

    >>> print(escape_text(b"caf\xc3\xa9 \x00\xff"))
    café \0\xff
    """
    out = []
    i, n = 0, len(data)
    while i < n:
        byte = data[i]
        if byte < 0x80:
            if byte == 0x5C:
                out.append("\\\\")
            elif byte == 0:
                out.append("\\0")
            elif byte == 0x0A:
                out.append("\\n")
            elif byte < 0x20 or byte == 0x7F:
                out.append(f"\\x{byte:02x}")
            else:
                out.append(chr(byte))
            i += 1
            continue
        size = 2 if 0xC2 <= byte <= 0xDF else 3 if 0xE0 <= byte <= 0xEF else \
            4 if 0xF0 <= byte <= 0xF4 else 0
        char = None
        if size and i + size <= n:
            try:
                char = data[i:i + size].decode("utf-8")
            except UnicodeDecodeError:
                char = None
        if char is None or 0x80 <= ord(char) <= 0x9F:
            # A C1 control is valid UTF-8 but acts on a terminal: each of its bytes escaped.
            span = size if char is not None else 1
            out.extend(f"\\x{b:02x}" for b in data[i:i + span])
            i += span
        else:
            out.append(char)
            i += size
    return "".join(out)
