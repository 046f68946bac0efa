"""The shared sampler vectors (tests/vectors/sampler.txt, whose head describes the syntax): a
scripted device's replies and their timing, and the samples and counts a sampler must make of
them; and a fake link that plays the script."""
from __future__ import annotations

import pathlib
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Set, Tuple

from helpers import structured
from test_frames import unescape

from vartap.frame import ReplyKind, parse_reply


@dataclass
class When:
    any: bool = False
    places: Optional[Tuple[int, int]] = None  # #N or #N-M
    modulo: Optional[Tuple[int, int]] = None  # %K=R
    name: Optional[bytes] = None

    def holds(self, index: int, name: bytes) -> bool:
        if self.any:
            return True
        if self.places is not None:
            return self.places[0] <= index <= self.places[1]
        if self.modulo is not None:
            return index % self.modulo[0] == self.modulo[1]
        return name == self.name


@dataclass
class ScriptedReply:
    ms: int
    kind: str
    arg: str
    modifiers: List[Tuple[str, str]]


@dataclass
class Rule:
    when: List[When]
    replies: List[ScriptedReply]


@dataclass
class Vector:
    name: str
    line: int
    byte_link: bool = False
    names: List[bytes] = field(default_factory=list)
    values: Dict[bytes, bytes] = field(default_factory=dict)
    window: int = 16
    timeout_ms: int = 300
    rounds: int = 0
    rules: List[Rule] = field(default_factory=list)
    totals: Dict[str, Tuple[int, int]] = field(default_factory=dict)
    per_name: Dict[bytes, Dict[str, Tuple[int, int]]] = field(default_factory=dict)
    texts: Dict[bytes, List[bytes]] = field(default_factory=dict)
    first: Optional[Tuple[str, Optional[bytes]]] = None
    last: Optional[Tuple[str, Optional[bytes]]] = None
    in_flight: Optional[int] = None
    reuse_after_ms: Optional[int] = None


KINDS = {"value", "error", "invalid", "checksum_error", "frame", "bytes"}


def _number(path: pathlib.Path, line: int, text: str) -> int:
    if not text.isdigit():
        raise ValueError(f"{path}:{line}: not a number: {text}")
    return int(text)


def _count(path: pathlib.Path, line: int, text: str) -> Tuple[int, int]:
    low, _, high = text.partition("-")
    return _number(path, line, low), _number(path, line, high or low)


def _when(path: pathlib.Path, line: int, token: str) -> When:
    if token == "*":
        return When(any=True)
    if token.startswith("#"):
        return When(places=_count(path, line, token[1:]))
    if token.startswith("%"):
        k, _, r = token[1:].partition("=")
        return When(modulo=(_number(path, line, k), _number(path, line, r)))
    return When(name=unescape(token))


def _reply(path: pathlib.Path, line: int, token: str) -> ScriptedReply:
    ms, _, rest = token.partition(":")
    parts = rest.split(";")
    kind, _, arg = parts[0].partition("=")
    if kind not in KINDS:
        raise ValueError(f"{path}:{line}: unknown reply: {kind}")
    modifiers = [(key, value) for key, _, value in (p.partition("=") for p in parts[1:])]
    return ScriptedReply(_number(path, line, ms), kind, arg, modifiers)


def load(path: pathlib.Path) -> List[Vector]:
    """Every row of the file; a statement it cannot read fails the load, naming the line."""
    vectors: List[Vector] = []
    for line, text in enumerate(path.read_text().splitlines(), 1):
        args = text.split()
        if not args or args[0].startswith("#"):
            continue
        statement, args = args[0], args[1:]
        if statement == "case" and len(args) == 1:
            vectors.append(Vector(args[0], line))
            continue
        if not vectors:
            raise ValueError(f"{path}:{line}: a statement before the first case")
        v = vectors[-1]
        if statement == "link" and args in (["udp"], ["byte"]):
            v.byte_link = args[0] == "byte"
        elif statement == "names":
            v.names = [unescape(a) for a in args]
        elif statement == "values":
            for pair in args:
                name, _, value = pair.partition("=")
                v.values[unescape(name)] = unescape(value)
        elif statement in ("window", "timeout", "rounds", "in_flight", "reuse_after") \
                and len(args) == 1:
            number = _number(path, line, args[0])
            attribute = {"timeout": "timeout_ms", "reuse_after": "reuse_after_ms"}
            setattr(v, attribute.get(statement, statement), number)
        elif statement == "reply" and len(args) >= 2 and args[1] == "->":
            v.rules.append(Rule([_when(path, line, c) for c in args[0].split(",")],
                                [_reply(path, line, a) for a in args[2:] if a != "none"]))
        elif statement == "expect" and args:
            of_name = "=" not in args[0]
            counts = v.per_name.setdefault(unescape(args[0]), {}) if of_name else v.totals
            for pair in args[1 if of_name else 0:]:
                key, _, value = pair.partition("=")
                counts[key] = _count(path, line, value)
        elif statement == "texts" and args:
            texts = v.texts.setdefault(unescape(args[0]), [])
            for token in args[1:]:
                text, star, n = token.rpartition("*")
                if not star:
                    text, n = token, "1"
                texts.extend([unescape(text)] * _number(path, line, n))
        elif statement in ("first", "last") and args:
            setattr(v, statement, (args[0], unescape(args[1]) if len(args) > 1 else None))
        else:
            raise ValueError(f"{path}:{line}: cannot read this statement: {statement}")
    return vectors


def _framed(fields: List[bytes]) -> bytes:
    return structured(fields[0], *fields[1:])


def reply_bytes(reply: ScriptedReply, tag: bytes, name: bytes,
                values: Dict[bytes, bytes]) -> bytes:
    """The bytes of one scripted reply to the Read of ``name`` sent with ``tag``."""
    arg = unescape(reply.arg)
    if reply.kind == "value":
        return structured(tag, b"V", arg if reply.arg else values[name])
    if reply.kind == "error":
        return structured(tag, b"E", arg)
    if reply.kind == "invalid":
        return b"INVALID\n"
    if reply.kind == "checksum_error":
        return b"CHECKSUM_ERROR\n"
    if reply.kind == "bytes":
        return arg.replace(b"{tag}", tag)
    fields = [f.replace(b"{tag}", tag) for f in arg.split(b"|")]
    data = bytearray(_framed(fields))
    for key, value in reply.modifiers:
        n = int(value.partition(":")[0])
        if key == "cut":
            del data[len(data) - n:]
        elif key == "pad":
            start = data.rfind(b"\0") + 1
            start += data[start:start + 1] == b"-"
            digits = len(data) - 1 - start
            data[start:start] = b"0" * max(0, n - digits)
        elif key == "set":
            data[len(fields[0]) + n] = unescape(value.partition(":")[2])[0]
        else:
            raise ValueError(f"unknown modifier {key}")
    return bytes(data)


class ScriptedLink:
    """A fake link whose device answers each Read through ``script(index, tag, name)``: a list
    of (seconds after the send, bytes). Records what was sent and when."""

    address = "udp://fake:1"

    def __init__(self, byte_link: bool,
                 script: Callable[[int, bytes, bytes], List[Tuple[float, bytes]]]) -> None:
        self.is_byte_link = byte_link
        self.script = script
        self.requests: List[Tuple[bytes, bytes]] = []  # (tag, name)
        self.sent_at: List[float] = []
        self.discards = 0
        self.most_unanswered = 0
        self._pending: List[Tuple[float, bytes, int]] = []
        self._unanswered: Set[int] = set()

    def discard(self) -> None:
        self.discards += 1
        now = time.monotonic()
        self._pending = [p for p in self._pending if p[0] > now]

    def send(self, frame: bytes) -> None:
        now = time.monotonic()
        fields = frame[:-1].split(b"\0")
        assert len(fields) == 4 and fields[1] == b"R", frame
        index = len(self.requests)
        self.requests.append((fields[0], fields[2]))
        self.sent_at.append(now)
        replies = self.script(index, fields[0], fields[2])
        if replies:
            self._unanswered.add(index)
            self.most_unanswered = max(self.most_unanswered, len(self._unanswered))
        self._pending.extend((now + delay, data, index) for delay, data in replies)

    def receive(self, deadline: float) -> Optional[bytes]:
        if not self._pending or min(self._pending)[0] > deadline:
            time.sleep(max(0.0, deadline - time.monotonic()))
            return None
        nxt = min(self._pending)
        time.sleep(max(0.0, nxt[0] - time.monotonic()))
        self._pending.remove(nxt)
        self._unanswered.discard(nxt[2])
        return nxt[1]

    def close(self) -> None:
        pass


def script_of(vector: Vector, sent_values: Dict[bytes, Set[bytes]]
              ) -> Callable[[int, bytes, bytes], List[Tuple[float, bytes]]]:
    """The script of ``vector``; ``sent_values`` collects every value it sends, by name."""
    lock = threading.Lock()

    def script(index: int, tag: bytes, name: bytes) -> List[Tuple[float, bytes]]:
        replies = [(0.0, structured(tag, b"V", vector.values[name]))]
        for rule in vector.rules:
            if all(w.holds(index, name) for w in rule.when):
                replies = [(r.ms / 1000, reply_bytes(r, tag, name, vector.values))
                           for r in rule.replies]
                break
        with lock:
            for _, data in replies:
                parsed = parse_reply(data, tag, b"R")
                if parsed.kind is ReplyKind.VALUE:
                    sent_values.setdefault(name, set()).add(parsed.text)
        return replies

    return script
