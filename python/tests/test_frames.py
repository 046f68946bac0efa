"""The package's frames against the shared wire vectors: every request the engine answered, every
reply it gave."""
from __future__ import annotations

import pathlib
import re
from dataclasses import dataclass, field
from typing import Dict, List, Tuple

import pytest

from vartap import UsageError
from vartap.frame import (READ_ONLY, TYPE_CODES, ReplyKind, build_request, checksum, escape_text,
                          fingerprint, parse_reply, wire_checksum)

_ESCAPES = {"0": b"\0", "n": b"\n", "r": b"\r", "t": b"\t", "s": b" ", "\\": b"\\"}


def unescape(token: str) -> bytes:
    """A byte text of the vectors file; unknown escapes stay as they are."""
    if token == "-":
        return b""
    out = bytearray()
    i = 0
    raw = token.encode()
    while i < len(raw):
        c = raw[i:i + 1]
        if c != b"\\" or i + 1 == len(raw):
            out += c
            i += 1
            continue
        nxt = chr(raw[i + 1])
        if nxt in _ESCAPES:
            out += _ESCAPES[nxt]
            i += 2
        elif nxt == "x" and re.fullmatch(rb"[0-9a-fA-F]{2}", raw[i + 2:i + 4]):
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out += b"\\" + nxt.encode()
            i += 2
    return bytes(out)


@dataclass
class Case:
    name: str
    fixture: str
    line: int
    request: bytes = b""
    reply: bytes = b""
    after: Dict[str, str] = field(default_factory=dict)


#: A fixture row as a describe sees it: name, type byte, maxLength, metaCode.
Row = Tuple[bytes, int, int, int]
_CODES = {name: code for code, name in TYPE_CODES.items()}


def fixture_row(args: List[str]) -> Row:
    """An ``entry`` statement's row: its type from the kind (or code=N), the read-only mark, and
    its meta= and max= options."""
    kind = args[1]
    options = dict(a.split("=", 1) for a in args[3:])
    code = int(kind[5:]) if kind.startswith("code=") else _CODES[kind]
    if options.get("readonly", "0") != "0":
        code |= READ_ONLY
    return unescape(args[0]), code, int(options.get("max", "0")), int(options.get("meta", "0"))


def load_vectors(path: pathlib.Path) -> List[Case]:
    """Every case of the file; a statement it cannot read fails the load, naming the line."""
    return load_vectors_and_fixtures(path)[0]


def load_vectors_and_fixtures(path: pathlib.Path) -> Tuple[List[Case], Dict[str, List[Row]]]:
    """The cases and the fixtures' rows."""
    cases: List[Case] = []
    fixtures: Dict[str, List[Row]] = {}
    in_fixture = False
    fixture = ""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        keyword, args = words[0], words[1:]
        current = cases[-1] if cases and not in_fixture else None
        if keyword == "fixture" and len(args) == 1:
            fixture = args[0]
            fixtures[fixture] = []
            in_fixture = True
        elif keyword == "entry" and in_fixture and len(args) >= 3:
            fixtures[fixture].append(fixture_row(args))
        elif keyword == "case" and len(args) == 2:
            in_fixture = False
            cases.append(Case(args[0], args[1], number))
        elif current is not None and keyword == "request" and len(args) == 1:
            current.request = unescape(args[0])
        elif current is not None and keyword == "reply" and len(args) == 1:
            current.reply = unescape(args[0])
        elif current is not None and keyword in ("after", "calls"):
            pass
        else:
            raise AssertionError(f"{path}:{number}: cannot read: {line}")
    unknown = [c.name for c in cases if c.fixture not in fixtures]
    assert not unknown, f"cases of unknown fixtures: {unknown}"
    return cases, fixtures


@pytest.fixture(scope="module")
def cases(vectors_path: pathlib.Path) -> List[Case]:
    loaded = load_vectors(vectors_path)
    assert len(loaded) > 100, "the vectors file holds the engine's cases"
    return loaded


def atoi16(text: bytes) -> int:
    """The checksum field as the device reads it: atoi rules, low 16 bits."""
    found = re.match(rb"[ \t\n\v\f\r]*([+-]?)(\d*)", text)
    assert found is not None
    digits = found.group(2)
    value = int(digits) if digits else 0
    return (-value if found.group(1) == b"-" else value) & 0xFFFF


PLAIN = (b"INVALID\n", b"CHECKSUM_ERROR\n")


def test_checksum_decides_like_the_engine_in_every_vector(cases: List[Case]) -> None:
    """Wherever the device came to its checksum check, it refused exactly the requests whose
    checksum field does not match ours."""
    checked = 0
    for case in cases:
        request = case.request
        if not 0 < len(request) <= 43:
            continue
        fields = request[:-1].split(b"\0")
        if len(fields) > 5:
            continue
        body = request[:len(request) - 1 - len(fields[-1])]
        matches = atoi16(fields[-1]) == checksum(body)
        assert (case.reply == b"CHECKSUM_ERROR\n") == (not matches), case.name
        checked += 1
    assert checked > 100


def test_every_structured_reply_verifies(cases: List[Case]) -> None:
    """The engine's replies carry our checksum and parse as the answers they are."""
    for case in cases:
        if case.reply in PLAIN:
            continue
        body = case.reply[:-1]
        fields = body.split(b"\0")
        assert int(fields[-1]) == wire_checksum(body[:len(body) - len(fields[-1])]), case.name
        reply = parse_reply(case.reply, fields[0], b"")
        letter = fields[1][:1]
        expected = {b"M": ReplyKind.META, b"V": ReplyKind.VALUE, b"A": ReplyKind.ACK,
                    b"E": ReplyKind.ERROR, b"T": ReplyKind.ROW, b"S": ReplyKind.TABLE}[letter]
        assert reply.kind is expected, (case.name, reply.problem)
        if expected is ReplyKind.VALUE or expected is ReplyKind.ERROR:
            assert reply.text == fields[2], case.name


def ordinary(case: Case) -> bool:
    """A request made as a peer makes one: its checksum field the signed checksum text."""
    if len(case.request) < 2 or not case.request.endswith(b"\n"):
        return False
    fields = case.request[:-1].split(b"\0")
    body = case.request[:len(case.request) - 1 - len(fields[-1])]
    return 3 <= len(fields) <= 5 and fields[-1] == str(wire_checksum(body)).encode()


def test_rebuild_every_ordinary_request_and_classify_its_reply(cases: List[Case]) -> None:
    framed = [c for c in cases if ordinary(c)]
    assert len(framed) > 50
    for case in framed:
        fields = case.request[:-1].split(b"\0")[:-1]
        tag, command = fields[0], fields[1:]
        if len(case.request) > 43 or case.request.index(b"\n") != len(case.request) - 1:
            with pytest.raises(UsageError):
                build_request(tag, command)
        else:
            assert build_request(tag, command) == case.request, case.name
        reply = parse_reply(case.reply, tag, command[0])
        if case.reply == b"INVALID\n":
            assert reply.kind is ReplyKind.INVALID, case.name
        elif case.reply == b"CHECKSUM_ERROR\n":
            assert reply.kind is ReplyKind.CHECKSUM_ERROR, case.name
        else:
            assert not reply.kind.is_corrupt, (case.name, reply.problem)


def test_describe_replies_match_their_fixtures(vectors_path: pathlib.Path) -> None:
    """Every T reply of the vectors gives its row's type, maxLength and metaCode, and every S reply
    the fixture's row count and our fingerprint of it."""
    cases, fixtures = load_vectors_and_fixtures(vectors_path)
    seen = set()
    for case in cases:
        reply = parse_reply(case.reply, case.reply.split(b"\0")[0], b"D")
        rows = fixtures[case.fixture]
        if reply.kind is ReplyKind.TABLE:
            assert (reply.rows, reply.fingerprint) == (len(rows), fingerprint(rows)), case.name
        elif reply.kind is ReplyKind.ROW:
            name, type_byte, max_length, meta = rows[reply.index]
            string = type_byte & 0x7F == 8
            assert (reply.type, reply.max_length, reply.code) == \
                (type_byte, max_length if string else 0, meta), case.name
            if string:
                assert reply.width == max_length + 1, case.name
        else:
            continue
        seen.add(reply.kind)
    assert seen == {ReplyKind.ROW, ReplyKind.TABLE}


@pytest.mark.parametrize("data,expected", [
    (b"", 0xFFFF), (b"abcde", 0xC8F0), (b"abcdef", 0x2057), (b"abcdefgh", 0x0627),
    (b"\xff\x80abc", 0x45A5), (b"1\x00R\x00A\x00", 0xF2C4),
])
def test_checksum_values(data: bytes, expected: int) -> None:
    assert checksum(data) == expected


@pytest.mark.parametrize("tag,fields", [
    (b"1", [b"W", b"A\0B", b"1"]), (b"1", [b"W", b"A", b"1\n2"]), (b"1\n", [b"R", b"A"]),
    (b"t" * 40, [b"R", b"A"]), (b"1", [b"R", b"n" * 34]),
])
def test_refuses_what_cannot_be_sent(tag: bytes, fields: List[bytes]) -> None:
    with pytest.raises(UsageError):
        build_request(tag, fields)


def test_longest_request_is_43_bytes() -> None:
    """Names grow until the request would pass 43 bytes; from there on every one is refused."""
    longest = 0
    for size in range(1, 45):
        try:
            longest = max(longest, len(build_request(b"1", [b"R", b"n" * size])))
            assert longest <= 43
        except UsageError as error:
            assert "43" in str(error)
            body = b"1\0R\0" + b"n" * size + b"\0"
            assert len(body) + len(str(wire_checksum(body))) + 1 > 43, "refused one that fits"
            with pytest.raises(UsageError):
                build_request(b"1", [b"R", b"n" * (size + 1)])
    assert longest >= 38


GOOD_REPLIES = [
    (b"1\0V\x005\0-5444\n", b"1", b"R"), (b"7\0M\0A\x004\0-2311\n", b"7", b"G"),
    (b"1\0T\x006\x00144\x004\x000\x007\x001776\n", b"1", b"D"),
    (b"7\0S\x001\x00704434348\x0019346\n", b"7", b"D"),
    (b"1\0A\x0018290\n", b"1", b"W"), (b"7\0E\0Index out of range\x0026133\n", b"7", b"G"),
]


@pytest.mark.parametrize("reply,tag,command", GOOD_REPLIES)
def test_a_flipped_byte_is_always_caught(reply: bytes, tag: bytes, command: bytes) -> None:
    """Every byte of the reply, flipped with every one of the 255 masks: never a success."""
    assert not parse_reply(reply, tag, command).kind.is_corrupt
    for position in range(len(reply)):
        for mask in range(1, 256):
            damaged = bytearray(reply)
            damaged[position] ^= mask
            kind = parse_reply(bytes(damaged), tag, command).kind
            assert kind not in (ReplyKind.VALUE, ReplyKind.META, ReplyKind.ACK, ReplyKind.ERROR,
                                ReplyKind.ROW, ReplyKind.TABLE), \
                (position, mask, bytes(damaged))


@pytest.mark.parametrize("reply,tag,command,kind", [
    (b"1\0V\x005\0-5444\n", b"2", b"R", ReplyKind.FOREIGN_TAG),
    (b"1\0V\x005\0-5444\n", b"1", b"W", ReplyKind.MALFORMED),
    (b"1\0V\x005\0-5444\n", b"1", b"Rx", ReplyKind.MALFORMED),
    (b"1\0V\x005\0-5444\nx", b"1", b"R", ReplyKind.MALFORMED),
    (b"1\0V\x005\0-5444", b"1", b"R", ReplyKind.MALFORMED),
    (b"1\0V\x005\0-99999\n", b"1", b"R", ReplyKind.MALFORMED),
    (b"7\0Mx\0A\x004\0-2311\n", b"7", b"Gx", ReplyKind.BAD_CHECKSUM),
    (b"INVALID\n", b"1", b"R", ReplyKind.INVALID),
    (b"CHECKSUM_ERROR\n", b"1", b"R", ReplyKind.CHECKSUM_ERROR),
    (b"x" * 50 + b"\n", b"1", b"R", ReplyKind.MALFORMED),
])
def test_reply_verdicts(reply: bytes, tag: bytes, command: bytes, kind: ReplyKind) -> None:
    assert parse_reply(reply, tag, command).kind is kind


@pytest.mark.parametrize("data,text", [
    (b"plain text", "plain text"), (b"back\\slash", "back\\\\slash"), (b"a\0b\nc", "a\\0b\\nc"),
    (b"\x01\x1f\x7f", "\\x01\\x1f\\x7f"), ("café €".encode(), "café €"),
    ("\u0085".encode(), "\\xc2\\x85"), (b"\xff\xfe", "\\xff\\xfe"), (b"\xc3", "\\xc3"),
    (b"\xc0\xaf", "\\xc0\\xaf"), (b"\xed\xa0\x80", "\\xed\\xa0\\x80"), (b"\xe2\x82", "\\xe2\\x82"),
    ("😀".encode(), "😀"), (b"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"),
])
def test_escape_text(data: bytes, text: str) -> None:
    assert escape_text(data) == text


def test_the_examples_in_the_docstrings_hold() -> None:
    import doctest

    import vartap.aio
    import vartap.device
    import vartap.frame
    import vartap.params
    import vartap.sampler

    for module in (vartap.frame, vartap.device, vartap.sampler, vartap.params, vartap.aio):
        result = doctest.testmod(module)
        assert result.failed == 0, module.__name__
    assert doctest.testmod(vartap.frame).attempted >= 4


def test_the_one_flip_the_checksum_cannot_see() -> None:
    """Bytes count as signed, so 0x7F (127) and 0x80 (-128) differ by 255, which the mod-255 sums
    of the checksum cannot tell apart: that flip of a value byte passes, and it is the only one."""
    body = b"1\0V\0a\x7fb\0"
    reply = body + str(wire_checksum(body)).encode() + b"\n"
    unseen = []
    for position in range(len(reply)):
        for mask in range(1, 256):
            damaged = bytearray(reply)
            damaged[position] ^= mask
            if parse_reply(bytes(damaged), b"1", b"R").kind is ReplyKind.VALUE:
                unseen.append((position, mask))
    assert unseen == [(5, 0xFF)]
