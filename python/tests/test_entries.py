"""Entries that say what they are: kinds and types from the describe request, writes checked
before sending and read back, typed reads, save without functions, and profiles; against the
real vartap-host, a fake device where the real one cannot show it, and the shared table of
tests/vectors/values.txt that the C++ library's tests read too."""
from __future__ import annotations

import json
import math
import pathlib
import warnings
from typing import Dict, List

import pytest

import vartap
from vartap import description as described
from vartap.description import EntryShape, same_value, value_refusal
from vartap.profile import type_from_name

from helpers import FakeDevice, request_fields, structured
from test_frames import unescape
from test_params import Recording

SOURCE = pathlib.Path(__file__).resolve().parents[2]
VALUES = SOURCE / "tests" / "vectors" / "values.txt"
#: Part of a profile of vartap-host, as docs/profiles.md describes the file.
HOST_PROFILE = [
    {"name": "offset", "kind": "variable", "type": "int16", "unit": "mm", "scale": 0.1,
     "minimum": -5000, "maximum": 5000, "description": "position offset", "group": "loop"},
    {"name": "gain", "kind": "variable", "type": "float", "unit": "V/V", "minimum": 0.0,
     "maximum": 10.0, "labels": {}, "description": "", "group": "loop"},
    {"name": "mode", "type": "uint8", "minimum": 0, "maximum": 2,
     "labels": {"0": "off", "1": "idle", "2": "run"}},
]


def shape_of(token: str) -> EntryShape:
    """An ENTRY of values.txt."""
    if token.startswith("string/"):
        return EntryShape(described.VAR_STRING, described.VARIABLE, int(token[len("string/"):]))
    if token.startswith("read-only/"):
        return EntryShape(type_from_name(token[len("read-only/"):]), described.READ_ONLY_VARIABLE)
    if token.startswith("no-rule/"):
        return EntryShape(int(token[len("no-rule/"):]), described.UNKNOWN)
    fixed = {"function": EntryShape(described.VAR_ACTION, described.FUNCTION),
             "text-function": EntryShape(described.VAR_TEXT_FUNCTION, described.TEXT_FUNCTION),
             "unknown": EntryShape(0, described.UNKNOWN)}
    if token in fixed:
        return fixed[token]
    assert type_from_name(token), token
    return EntryShape(type_from_name(token), described.VARIABLE)


def load_values() -> List[Dict[str, object]]:
    cases = []
    for number, line in enumerate(VALUES.read_text().splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        words = line.split(" ")
        case: Dict[str, object] = {"line": number, "statement": words[0],
                                   "entry": shape_of(words[1])}
        if words[0] == "check":
            case.update(text=unescape(words[2]),
                        minimum=None if words[3] == "-" else float(words[3]),
                        maximum=None if words[4] == "-" else float(words[4]),
                        refusal=None if words[5] == "ok" else " ".join(words[6:]))
            assert words[5] in ("ok", "refused"), f"values.txt:{number}"
        else:
            assert words[0] == "same" and words[4] in ("yes", "no"), f"values.txt:{number}"
            case.update(written=unescape(words[2]), read_back=unescape(words[3]),
                        same=words[4] == "yes")
        cases.append(case)
    return cases


VALUE_CASES = load_values()


@pytest.mark.parametrize("case", VALUE_CASES, ids=lambda c: f"line{c['line']}")
def test_the_shared_value_checks(case) -> None:
    where = f"values.txt:{case['line']}"
    if case["statement"] == "check":
        got = value_refusal(case["entry"], case["text"], case["minimum"], case["maximum"])
        assert got == case["refusal"], where
    else:
        assert same_value(case["entry"], case["written"], case["read_back"]) is case["same"], where


HOST_KINDS = [
    ("flag", "variable", "bool", 1, 0), ("level", "variable", "int8", 1, 0),
    ("offset", "variable", "int16", 2, 0), ("count", "variable", "int32", 4, 0),
    ("total", "variable", "long", 4, 0), ("label", "variable", "string", 16, 15),
    ("IncrementA", "function", "action", 0, 0), ("uptime", "text function", "text", 0, 0),
    ("version", "read-only variable", "int32", 4, 0), ("gain", "variable", "float", 4, 0),
    ("mode", "variable", "uint8", 1, 0), ("position", "variable", "int64", 8, 0),
]


def test_each_entry_says_what_it_is(device: vartap.Device) -> None:
    entries = device.entries()
    assert [(e.name, e.kind, e.type, e.width, e.max_length) for e in entries] == HOST_KINDS
    assert [e.name for e in entries if e.is_function] == ["IncrementA", "uptime"]
    assert all(e.unit == "" for e in entries), "no profile, no unit"
    assert device.describe().describes_itself and device.describe().fingerprint is not None


def test_the_description_is_kept_while_the_fingerprint_holds(device: vartap.Device) -> None:
    recorded = Recording(device.transport)
    device.transport = recorded  # type: ignore[assignment]
    device.entries()
    listed = len(recorded.sent)
    assert listed == 1 + len(HOST_KINDS) + 1 + len(HOST_KINDS) + 1  # D, the Gets, D INDEX each, D
    device.entries()
    assert len(recorded.sent) == listed + 1, "one D: the same fingerprint, nothing listed again"


WRONG_WRITES = [
    ("level", "0.5", "level: not a whole number: '0.5' (int8 takes -128 to 127)"),
    ("mode", 300, "mode: out of range: uint8 takes 0 to 255"),
    ("offset", 99999, "offset: out of range: int16 takes -32768 to 32767"),
    ("flag", "off", "flag: not a Boolean: 'off' (use True, False, 1 or 0)"),
    ("gain", 1e99, "gain: out of range: beyond the largest float"),
    ("gain", math.nan, "gain: not a number: 'nan' (float takes decimal text such as 0.5, -2 or "
                       "1e-3)"),
    ("position", "1e3", "position: not a whole number: '1e3' (int64 takes -9223372036854775808 "
                        "to 9223372036854775807)"),
    ("label", "x" * 16, "label: longer than the entry's 15 bytes"),
    ("version", 4, "version: a read-only entry: the device refuses writes"),
    ("IncrementA", 1, "IncrementA: a function: a write does nothing (call it instead)"),
]


@pytest.mark.parametrize("name,value,message", WRONG_WRITES)
def test_a_wrong_write_is_refused_before_sending(device: vartap.Device, name: str, value,
                                                 message: str) -> None:
    device.entries()
    before = device.read(name) if name != "IncrementA" else None
    recorded = Recording(device.transport)
    device.transport = recorded  # type: ignore[assignment]
    with pytest.raises(vartap.RefusedValue) as refused:
        device.write(name, value)
    assert str(refused.value) == message + "; nothing was sent (raw=True sends it as typed)"
    assert isinstance(refused.value, vartap.UsageError)
    assert [f[1] for f in map(request_fields, recorded.sent)] == [b"D"], "nothing but a describe"
    if before is not None:
        assert device.read(name) == before


def test_a_raw_write_is_sent_and_its_read_back_tells(device: vartap.Device) -> None:
    with pytest.raises(vartap.StoredOther) as stored:
        device.write("level", 300, raw=True)
    assert str(stored.value) == "level: stored 44, not 300"
    assert (stored.value.stored, stored.value.written) == (b"44", b"300")
    with pytest.raises(vartap.DeviceError, match="Out of range"):  # the device's own check
        device.write("mode", 300, raw=True)
    assert device.read("mode") == "2"


def test_a_write_reads_back_variables_and_never_functions(device: vartap.Device) -> None:
    recorded = Recording(device.transport)
    device.transport = recorded  # type: ignore[assignment]
    assert device.write("gain", 0.1) == "0.1"
    assert device.write("flag", False) == "False"
    assert device.write("position", -(2 ** 63)) == str(-(2 ** 63))
    assert device.write("count", 7, verify=False) is None
    assert device.write("IncrementA", "x", raw=True, verify=True) is None
    commands = [(f[1], f[2]) for f in map(request_fields, recorded.sent) if f[1] in (b"W", b"R")]
    assert commands == [(b"W", b"gain"), (b"R", b"gain"), (b"W", b"flag"), (b"R", b"flag"),
                        (b"W", b"position"), (b"R", b"position"), (b"W", b"count"),
                        (b"W", b"IncrementA")]


def test_values_read_as_python_numbers(device: vartap.Device) -> None:
    assert device.read_value("gain") == 0.5 and isinstance(device.read_value("gain"), float)
    assert device.read_value("position") == -5000000000
    device.write("position", 2 ** 63 - 1)
    assert device.read_value("position") == 2 ** 63 - 1
    assert device.read_value("flag") is True
    assert device.read_value("mode") == 2
    assert device.read_value("label") == "hello"
    device.write("gain", "-1.5e-3")
    assert device.read_value("gain") == -0.0015


def test_save_with_patterns_skips_functions(device: vartap.Device) -> None:
    recorded = Recording(device.transport)
    device.transport = recorded  # type: ignore[assignment]
    with pytest.warns(vartap.DescriptionWarning, match=r"not saved: IncrementA, uptime \("):
        saved = device.save(["*"])
    assert [n for n, _ in saved.entries] == [n.encode() for n, kind, *_ in HOST_KINDS
                                             if "function" not in kind]
    assert saved.skipped == [b"IncrementA", b"uptime"]
    reads = [f[2] for f in map(request_fields, recorded.sent) if f[1] == b"R"]
    assert b"IncrementA" not in reads and b"uptime" not in reads
    assert b"IncrementA" in [n for n, _ in device.save(["IncrementA"]).entries], \
        "named exactly, it is read"


def test_diff_reads_no_function(device: vartap.Device) -> None:
    result = device.diff(vartap.ParameterSet([(b"uptime", b"0s"), (b"count", b"42")]))
    assert result.skipped == [b"uptime"] and result.same == [b"count"] and result.equal


# A device that does not describe itself: it lists two rows and answers D with INVALID.
def undescribed(request: bytes) -> List[bytes]:
    fields = request_fields(request)
    if fields[1] == b"G":
        rows = [(b"count", b"1"), (b"stop", b"2")]
        index = int(fields[2])
        if index < len(rows):
            return [structured(fields[0], b"M", *rows[index])]
        return [structured(fields[0], b"E", b"Index out of range")]
    if fields[1] == b"D":
        return [b"INVALID\n"]
    if fields[1] == b"W":
        return [structured(fields[0], b"A")]
    return [structured(fields[0], b"V", b"5")]


def test_a_device_that_does_not_describe_itself_is_said_once() -> None:
    fake = FakeDevice(undescribed)
    try:
        with vartap.connect(fake.address, timeout=1.0) as device:
            with warnings.catch_warnings(record=True) as said:
                warnings.simplefilter("always")
                first = device.entries()
                second = device.entries()
                device.write("count", "0.5")  # anything the packet carries: nothing to check
            assert [(e.name, e.kind, e.type) for e in first] == \
                [("count", "unknown", ""), ("stop", "unknown", "")]
            assert second == first
            assert [str(w.message) for w in said] == [
                f"{fake.address} does not describe itself (it answers INVALID to D): every "
                "entry's kind is unknown, and entries of unknown kind are read only when named "
                "exactly"]
            # Not said to be a variable: not read back unless asked, and no pattern reads it.
            assert [f[1] for f in map(request_fields, fake.requests)][-2:] == [b"D", b"W"]
            with pytest.warns(vartap.DescriptionWarning, match="not saved: count, stop"):
                with pytest.raises(vartap.MissingEntries):
                    device.save(["*", "nosuch"])
    finally:
        fake.close()


def test_a_changed_table_is_said_and_described_again() -> None:
    state = {"fingerprint": b"1", "type": b"4"}

    def answer(request: bytes) -> List[bytes]:
        fields = request_fields(request)
        if fields[1] == b"D" and len(fields) == 3:
            return [structured(fields[0], b"S", b"1", state["fingerprint"])]
        if fields[1] == b"D":
            return [structured(fields[0], b"T", b"0", state["type"], b"4", b"0", b"1")]
        if fields[1] == b"G":
            if fields[2] == b"0":
                return [structured(fields[0], b"M", b"speed", b"1")]
            return [structured(fields[0], b"E", b"Index out of range")]
        return [structured(fields[0], b"A")]

    fake = FakeDevice(answer)
    try:
        with vartap.connect(fake.address, timeout=1.0) as device:
            assert device.entry("speed").type == "int32"
            state.update(fingerprint=b"2", type=b"11")
            with pytest.warns(vartap.DescriptionWarning, match=r"table changed \(fingerprint 1, "
                              r"now 2\): its description is read again"):
                with pytest.raises(vartap.RefusedValue, match="uint8 takes 0 to 255"):
                    device.write("speed", 300)
    finally:
        fake.close()


def test_a_profile_gives_units_and_ranges(host, tmp_path) -> None:
    path = write_profile(tmp_path, HOST_PROFILE, device=host.address, fingerprint=1)
    with vartap.connect(host.address, timeout=5.0, profile=path) as device:
        entries = {e.name: e for e in device.entries()}
        assert device.profile_problems == []
        assert (entries["offset"].unit, entries["gain"].unit) == ("mm", "V/V")
        assert entries["offset"].profile.shown("1200") == "120 mm"
        assert entries["mode"].profile.shown("2") == "run"
        with pytest.raises(vartap.RefusedValue, match=r"mode: out of range: allowed 0 to 2; its labels: "
                                                      r"off \(0\), idle \(1\), run \(2\); nothing"):
            device.write("mode", 5)
        assert device.write("mode", "idle") == "1", "a label is sent as its number"
        with pytest.raises(vartap.RefusedValue, match="not a whole number: 'fast'"):
            device.write("mode", "fast")
        with pytest.raises(vartap.RefusedValue, match="gain: out of range: allowed 0 to 10"):
            device.write("gain", 10.5)
        assert device.write("mode", 1) == "1"


def write_profile(tmp_path, entries, **top) -> pathlib.Path:
    document = {"format": "vartap-profile", "version": 1, "entries": entries, **top}
    path = tmp_path / "device.json"
    path.write_text(json.dumps(document))
    return path


def test_a_profile_that_does_not_fit_the_device_is_said_and_not_used(udp_host, tmp_path) -> None:
    path = write_profile(tmp_path, [
        {"name": "mode", "type": "int32", "maximum": 1}, {"name": "gone", "unit": "s"},
        {"name": "uptime", "kind": "variable"}, {"name": "gain", "labels": {"0": "off"}},
        {"name": "label", "minimum": 0}, {"name": "count", "unit": "rpm", "maximum": 10}])
    where = str(path)
    with vartap.connect(udp_host.address, timeout=5.0, profile=path) as device:
        with pytest.warns(vartap.DescriptionWarning):
            entries = {e.name: e for e in device.entries()}
        assert device.profile_problems == [
            f"{where}: entry 'mode': the profile says int32, the device uint8 (not used)",
            f"{where}: entry 'gone': the device has no such entry (not used)",
            f"{where}: entry 'uptime': the profile says variable, the device text function "
            "(not used)",
            f"{where}: entry 'gain': labels for an entry of type float (integers and Booleans "
            "only) (not used)",
            f"{where}: entry 'label': a range for a text entry (not used)"]
        assert entries["mode"].profile is None and entries["count"].unit == "rpm"
        assert device.write("mode", 2) == "2", "the disagreeing range is not used"
        with pytest.raises(vartap.RefusedValue, match="allowed -inf to 10"):
            device.write("count", 11)


BAD_PROFILES = [
    ("not json", "{", "is not JSON"),
    ("format", {"format": "other", "version": 1, "entries": []},
     'not a vartap profile ("format" must be "vartap-profile")'),
    ("version", {"format": "vartap-profile", "version": 2, "entries": []},
     "version 2; this vartap reads version 1"),
    ("top key", {"format": "vartap-profile", "version": 1, "entries": [], "extra": 1},
     'unknown key "extra"'),
    ("entries", {"format": "vartap-profile", "version": 1, "entries": {}},
     '"entries" must be a list'),
    ("unknown key", [{"name": "gain", "units": "V"}], "entry 'gain': unknown key \"units\""),
    ("scale 0", [{"name": "offset", "scale": 0}], "entry 'offset': \"scale\" must not be 0"),
    ("scale text", [{"name": "offset", "scale": "0.1"}],
     "entry 'offset': \"scale\" must be a number"),
    ("unit number", [{"name": "offset", "unit": 5}], "entry 'offset': \"unit\" must be text"),
    ("min above max", [{"name": "mode", "minimum": 3, "maximum": 2}],
     "entry 'mode': \"minimum\" 3 is above \"maximum\" 2"),
    ("labels float", [{"name": "gain", "type": "float", "labels": {"0": "off"}}],
     "entry 'gain': \"labels\" are for integer and Boolean entries, not float"),
    ("label key", [{"name": "mode", "labels": {"run": "2"}}],
     "entry 'mode': \"labels\": 'run' is no whole number"),
    ("kind", [{"name": "mode", "kind": "knob"}], "entry 'mode': \"kind\" must be variable, "
     "read-only variable, function, text function or unknown, not 'knob'"),
    ("type", [{"name": "mode", "type": "int128"}],
     "entry 'mode': \"type\" 'int128' is no type (bool, int8, ..., float)"),
    ("twice", [{"name": "mode"}, {"name": "mode"}], "entry 'mode': named twice"),
    ("no name", [{"unit": "s"}], 'an entry needs a "name" (text)'),
    ("key twice", '{"format": "vartap-profile", "format": "vartap-profile", "version": 1}',
     'the key "format" is given twice'),
]


@pytest.mark.parametrize("what,content,message", BAD_PROFILES, ids=[c[0] for c in BAD_PROFILES])
def test_a_bad_profile_is_one_clear_error_and_nothing_is_sent(tmp_path, what, content,
                                                              message) -> None:
    if isinstance(content, list):
        path = write_profile(tmp_path, content)
    else:
        path = tmp_path / "device.json"
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    fake = FakeDevice(lambda request: [])
    try:
        with pytest.raises(vartap.ProfileError) as refused:
            vartap.connect(fake.address, profile=path)
        text = str(refused.value)
        assert text.startswith(str(path)) and message in text and "\n" not in text
        assert fake.requests == []
    finally:
        fake.close()


def test_a_missing_profile_file_is_named(tmp_path) -> None:
    with pytest.raises(vartap.ProfileError, match=r"cannot read the profile .*nosuch\.json"):
        vartap.connect("udp://127.0.0.1:9", profile=tmp_path / "nosuch.json")


def test_the_example_profile_fits_the_example_host(udp_host) -> None:
    path = SOURCE / "examples" / "host" / "profile.json"
    with vartap.connect(udp_host.address, timeout=5.0, profile=path) as device:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # nothing of it to say
            entries = {e.name: e for e in device.entries()}
        assert device.profile_problems == []
        assert entries["offset"].profile.shown(device.read("offset")) == "120 mm"
        assert entries["mode"].profile.shown(device.read("mode")) == "run"
        with pytest.raises(vartap.RefusedValue, match="level: out of range: allowed -60 to 12"):
            device.write("level", -61)


def test_apply_checks_again_when_the_table_changes_while_it_writes() -> None:
    state = {"fingerprint": b"1", "level": b"4"}
    rows = [(b"speed", b"4"), (b"level", None)]

    def answer(request: bytes) -> List[bytes]:
        fields = request_fields(request)
        tag = fields[0]
        if fields[1] == b"D" and len(fields) == 3:
            return [structured(tag, b"S", b"2", state["fingerprint"])]
        if fields[1] == b"D":
            index = int(fields[2])
            code = rows[index][1] or state["level"]
            return [structured(tag, b"T", fields[2], code, b"4", b"0", b"1")]
        if fields[1] == b"G":
            index = int(fields[2])
            if index < len(rows):
                return [structured(tag, b"M", rows[index][0], b"1")]
            return [structured(tag, b"E", b"Index out of range")]
        if fields[1] == b"W":
            state.update(fingerprint=b"2", level=b"11")  # level is a uint8 from now on
            return [structured(tag, b"A")]
        return [structured(tag, b"V", b"0")]

    fake = FakeDevice(answer)
    try:
        with vartap.connect(fake.address, timeout=1.0) as device:
            wanted = vartap.ParameterSet([(b"speed", b"5"), (b"level", b"300")])
            with pytest.warns(vartap.DescriptionWarning, match="table changed"):
                with pytest.raises(vartap.RefusedValue) as refused:
                    device.apply(wanted)
            assert str(refused.value) == (
                "level: out of range: uint8 takes 0 to 255; the device's table changed while "
                "applying, written before it: speed")
            writes = [f[2] for f in map(request_fields, fake.requests) if f[1] == b"W"]
            assert writes == [b"speed"]
    finally:
        fake.close()
