"""Parameter sets: saved, compared and applied without writing blindly."""
from __future__ import annotations

import json
import re
from typing import List

import pytest

import vartap
from vartap.params import matches
from conftest import SOURCE
from test_frames import unescape


class Recording:
    """A link that remembers every frame sent through it."""

    def __init__(self, inner) -> None:
        self.inner = inner
        self.sent: List[bytes] = []
        self.is_byte_link = inner.is_byte_link
        self.address = inner.address

    def discard(self) -> None:
        self.inner.discard()

    def send(self, frame: bytes) -> None:
        self.sent.append(frame)
        self.inner.send(frame)

    def receive(self, deadline: float):
        return self.inner.receive(deadline)

    def close(self) -> None:
        self.inner.close()

    def commands(self, letter: bytes) -> List[bytes]:
        """The names of the requests of one command, in order."""
        fields = [f[:-1].split(b"\0") for f in self.sent]
        return [f[2] for f in fields if f[1] == letter]


@pytest.fixture
def recorded(device: vartap.Device) -> Recording:
    device.transport = Recording(device.transport)
    return device.transport  # type: ignore[return-value]


def test_save_then_apply_restores_the_device(device: vartap.Device, tmp_path) -> None:
    device.write("label", "tuned")
    saved = device.save(["count", "l*"])
    assert saved.values() == {"count": "42", "level": "-3", "label": "tuned"}
    assert saved.device == device.address and saved.saved.endswith("Z")
    path = tmp_path / "set.json"
    saved.dump(path)
    device.write("count", 7)
    device.write("label", "other")
    found = device.diff(vartap.ParameterSet.load(path))
    assert found.differs == [(b"count", b"42", b"7"), (b"label", b"tuned", b"other")]
    assert found.same == [b"level"] and found.missing == []
    assert found.not_in_file == [b"flag", b"offset", b"total", b"IncrementA", b"uptime", b"version",
                                 b"gain", b"mode", b"position"]
    report = device.apply(vartap.ParameterSet.load(path))
    assert [(c.name, c.outcome) for c in report.changes] == \
        [(b"count", "written"), (b"level", "same"), (b"label", "written")]
    assert report.ok and device.diff(saved).equal
    assert device.read("count") == "42" and device.read("label") == "tuned"


def test_apply_writes_only_what_differs_and_reads_each_back(device: vartap.Device,
                                                            recorded: Recording) -> None:
    wanted = vartap.ParameterSet([(b"count", b"42"), (b"offset", b"5"), (b"label", b"hello")])
    report = device.apply(wanted)
    assert recorded.commands(b"W") == [b"offset"]
    reads = recorded.commands(b"R")
    assert reads == [b"count", b"offset", b"label", b"offset"], "read first, then read back"
    assert [c.outcome for c in report.changes] == ["same", "written", "same"]


def test_what_did_not_stick_is_reported(device: vartap.Device) -> None:
    """Functions and read-only entries are never read nor written; a write is read back."""
    version = device.read_bytes("version")
    wanted = vartap.ParameterSet([(b"flag", b"0"), (b"version", version + b"1"),
                                  (b"IncrementA", b"void"), (b"count", b"9"), (b"gain", b"0.10")])
    report = device.apply(wanted)
    assert report.ok
    assert [(c.name, c.outcome, c.before, c.after, c.message) for c in report.changes] == [
        (b"flag", "written", b"True", b"False", ""),
        (b"version", "skipped", None, None, "a read-only entry: never written"),
        (b"IncrementA", "skipped", None, None, "a function: never written"),
        (b"count", "written", b"42", b"9", ""), (b"gain", "written", b"0.5", b"0.1", "")]


@pytest.mark.parametrize("entry,refusal", [
    ((b"flag", b"yes"), "flag: not a Boolean: 'yes' (use True, False, 1 or 0)"),
    ((b"level", b"300"), "level: out of range: int8 takes -128 to 127"),
    ((b"label", b"x" * 16), "label: longer than the entry's 15 bytes"),
    ((b"gain", b"1e99"), "gain: out of range: beyond the largest float"),
])
def test_a_value_the_entry_cannot_hold_writes_nothing(device: vartap.Device, recorded: Recording,
                                                       entry, refusal: str) -> None:
    wanted = vartap.ParameterSet([(b"count", b"1"), entry])
    with pytest.raises(vartap.RefusedValue) as refused:
        device.apply(wanted)
    assert str(refused.value) == refusal + "; nothing was written"
    assert recorded.commands(b"W") == [] and device.read("count") == "42"


@pytest.mark.parametrize("entry", [(b"label", b"a\0b"), (b"label", b"x" * 40), (b"a\nb", b"1")])
def test_an_entry_that_cannot_be_sent_writes_nothing(device: vartap.Device, recorded: Recording,
                                                     entry) -> None:
    wanted = vartap.ParameterSet([(b"count", b"1"), entry])
    with pytest.raises(vartap.UsageError, match="nothing was written"):
        device.apply(wanted, allow_missing=True)
    assert recorded.commands(b"W") == [] and device.read("count") == "42"


def test_a_dry_run_writes_nothing(device: vartap.Device, recorded: Recording) -> None:
    report = device.apply(vartap.ParameterSet([(b"count", b"1"), (b"level", b"-3")]),
                          dry_run=True)
    assert [(c.outcome, c.before) for c in report.changes] == [("would_write", b"42"),
                                                                ("same", b"-3")]
    assert recorded.commands(b"W") == [] and device.read("count") == "42"


def test_nothing_is_written_when_the_device_lacks_an_entry(device: vartap.Device,
                                                           recorded: Recording) -> None:
    wanted = vartap.ParameterSet([(b"count", b"1"), (b"gone", b"2")])
    with pytest.raises(vartap.MissingEntries) as missing:
        device.apply(wanted)
    assert missing.value.names == [b"gone"] and "nothing was written" in str(missing.value)
    assert recorded.commands(b"W") == [] and recorded.commands(b"R") == []
    report = device.apply(wanted, allow_missing=True)
    assert [(c.name, c.outcome) for c in report.changes] == [(b"count", "written"),
                                                              (b"gone", "missing")]
    assert not report.ok and device.read("count") == "1"


def test_save_reads_only_what_it_was_asked(device: vartap.Device, recorded: Recording) -> None:
    device.save(["?ount", "offset"])
    assert recorded.commands(b"R") == [b"count", b"offset"]
    with pytest.raises(vartap.MissingEntries):
        device.save(["count", "nosuch"])
    with pytest.raises(vartap.MissingEntries):
        device.save(["zz*"])


def test_bytes_that_are_not_utf8_round_trip_as_hex(device: vartap.Device, tmp_path) -> None:
    device.write("label", b"\xff\xfe ok")
    saved = device.save(["label"])
    document = json.loads(saved.dumps())
    assert document["entries"] == [{"name": "label", "value_hex": "fffe206f6b"}]
    path = tmp_path / "set.json"
    saved.dump(path)
    device.write("label", "plain")
    assert device.apply(vartap.ParameterSet.load(path)).ok
    assert device.read_bytes("label") == b"\xff\xfe ok"


@pytest.mark.parametrize("pattern,name,expected", [
    ("count", "count", True), ("count", "counts", False), ("c*", "count", True),
    ("*t", "count", True), ("*", "", True), ("c?unt", "count", True), ("c?unt", "cunt", False),
    ("a.b", "axb", False), ("[ab]", "a", False), ("[ab]", "[ab]", True), ("*A*", "IncrementA", True),
])
def test_patterns(pattern: str, name: str, expected: bool) -> None:
    assert matches(pattern.encode(), name.encode()) is expected


GOOD = {"format": "vartap-parameters", "version": 1, "device": "udp://x:1", "saved": "",
        "entries": [{"name": "count", "value": "1"}]}


def load_file_cases(path):
    """The shared table of good and bad files (tests/vectors/parameter_files.txt)."""
    cases = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        stripped = line.lstrip()
        statement, _, rest = stripped.partition(" ")
        if not statement or statement.startswith("#"):
            continue
        if statement == "case":
            cases.append({"name": rest, "line": number, "text": b"", "good": False,
                          "entries": [], "refusal": None})
            continue
        case = cases[-1]
        if statement == "text":
            case["text"] += rest.encode()
        elif statement == "repeat":
            times, _, piece = rest.partition(" ")
            case["text"] += piece.encode() * int(times)
        elif statement == "hex":
            case["text"] += bytes.fromhex(rest)
        elif statement == "good":
            case["good"] = True
        elif statement == "entry":
            name, value = rest.split(" ")
            case["entries"].append((unescape(name), unescape(value)))
        elif statement == "refused":
            case["refusal"] = rest
        else:
            raise ValueError(f"{path}:{number}: cannot read this line")
    return cases


FILE_CASES = load_file_cases(SOURCE / "tests" / "vectors" / "parameter_files.txt")


@pytest.mark.parametrize("case", FILE_CASES, ids=[c["name"] for c in FILE_CASES])
def test_the_shared_parameter_files(case) -> None:
    """Each file of the table, taken or refused as the C++ reader does."""
    where = f"parameter_files.txt:{case['line']}"
    if case["good"]:
        assert vartap.ParameterSet.loads(case["text"], "set.json").entries == case["entries"], where
        return
    with pytest.raises(vartap.UsageError) as refused:
        vartap.ParameterSet.loads(case["text"], "set.json")
    message = str(refused.value)
    assert case["refusal"] in message and message.startswith("set.json"), (where, message)
    assert "\n" not in message


def test_a_bad_file_is_named_in_the_error(tmp_path) -> None:
    path = tmp_path / "tuned.json"
    path.write_bytes(b'{"format":"vartap-parameters","version":1,"entries":[],"x":1e400}')
    with pytest.raises(vartap.UsageError, match=f"^{re.escape(str(path))} is not JSON"):
        vartap.ParameterSet.load(path)
    with pytest.raises(vartap.UsageError, match="cannot read .*nosuch.json"):
        vartap.ParameterSet.load(tmp_path / "nosuch.json")


def test_a_file_round_trips() -> None:
    original = vartap.ParameterSet([(b"a", b"1"), (b"\xffname", b"caf\xc3\xa9")], "udp://x:1",
                                   "2026-12-21T14:30:00Z")
    again = vartap.ParameterSet.loads(original.dumps())
    assert again == original
    assert vartap.ParameterSet.loads(json.dumps(GOOD)).entries == [(b"count", b"1")]
    with pytest.raises(vartap.UsageError, match="not JSON"):
        vartap.ParameterSet.loads("{")
