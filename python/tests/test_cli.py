"""The package and the vartap tool on the same host: the same entries, the same values, the same
verdicts, and parameter files that either side can apply."""
from __future__ import annotations

import json
import re
import subprocess
from typing import List

import pytest

import vartap
from conftest import Tool, tool_commands


@pytest.fixture
def tool(tool_program: str, device: vartap.Device) -> Tool:
    return Tool(tool_program, device.address)


@pytest.fixture
def params_tool(tool: Tool) -> Tool:
    if "save" not in tool_commands(tool.program):
        pytest.skip("this vartap tool has no save/diff/apply commands")
    return tool


def json_lines(result: subprocess.CompletedProcess) -> List[dict]:
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines() if line.strip()]


def test_the_same_entries(tool: Tool, device: vartap.Device) -> None:
    listed = json_lines(tool.run("--json", "list"))
    assert [(e["index"], e["name"], e["code"]) for e in listed] == \
        [(e.index, e.name, e.code) for e in device.entries()]


@pytest.mark.parametrize("name,value", [("level", "300"), ("flag", "no"), ("label", "café, \"x\""),
                                        ("total", "-99999999999"), ("offset", "12abc")])
def test_written_by_one_read_by_the_other(tool: Tool, device: vartap.Device, name: str,
                                          value: str) -> None:
    device.write(name, value, verify=False, raw=True)
    stored = device.read(name)
    assert json_lines(tool.run("--json", "read", name)) == [{"name": name, "value": stored}]
    device.write(name, "0")
    # Sent as typed: the tool refuses what the type cannot hold unless --raw, and its read-back
    # tells a value that did not stick (status 5).
    assert tool.run("write", "--raw", "--no-read-back", name, value).returncode == 0
    assert device.read(name) == stored


@pytest.mark.parametrize("args,status,error", [
    (["read", "nosuch"], 1, vartap.DeviceError), (["write", "--raw", "label", "x" * 16], 1, vartap.DeviceError),
    (["read", "n" * 40], None, vartap.UsageError),
])
def test_the_same_verdicts(tool: Tool, device: vartap.Device, args: List[str], status, error) -> None:
    result = tool.run(*args)
    if status is not None:
        assert result.returncode == status, result.stderr
    else:
        assert result.returncode != 0
    assert result.stderr.count("\n") == 1, "one line on standard error"
    with pytest.raises(error):
        if args[0] == "read":
            device.read(args[1])
        else:
            device.write(args[-2], args[-1], raw=True)  # sent as typed, as the tool sends it


TRICKY = [b"tab\there", b"back\\slash", b"\xfe\xff", "caf\u00e9".encode(), b"\x7f\x1b[2J",
          "\u0085".encode(), b" lead, \"q\" "]


@pytest.mark.parametrize("value", TRICKY)
def test_device_text_is_escaped_alike(tool: Tool, device: vartap.Device, value: bytes) -> None:
    """The tool's text, its JSON and the package see the same bytes the same way."""
    device.write("label", value)
    text = tool.run("read", "label")
    assert text.returncode == 0, text.stderr
    assert text.stdout == f"label = {vartap.escape_text(value)}\n"
    [line] = json_lines(tool.run("--json", "read", "label"))
    try:
        assert line == {"name": "label", "value": value.decode("utf-8")}
    except UnicodeDecodeError:
        assert line == {"name": "label", "value_hex": value.hex()}


def test_the_same_recording(tool: Tool, device: vartap.Device, tmp_path) -> None:
    """`vartap watch --csv` and Device.record write the same rows for the same values."""
    if "--csv" not in tool.run("watch", "--help").stdout:
        pytest.skip("this vartap tool's watch has no --csv")
    device.write("label", b' odd, "label"\x01\xff')
    mine, theirs = tmp_path / "package.csv", tmp_path / "tool.csv"
    device.record(["label", "count"], mine, fast=True, count=3)
    result = tool.run("watch", "label", "count", "--fast", "--count", "3", "--csv", str(theirs))
    assert result.returncode == 0, result.stderr

    def rows(path):
        lines = path.read_text(encoding="utf-8").split("\n")
        assert lines[0].startswith("# vartap recording started ") and lines[-1] == ""
        return lines[1], [line.split(",", 1)[1].rsplit(",", 1)[0] for line in lines[2:-1]]

    assert rows(mine) == rows(theirs)
    assert rows(mine)[1][0] == 'label," odd, ""label""\\x01\\xff"'


def test_saved_by_the_tool_applied_by_the_package(params_tool: Tool, device: vartap.Device,
                                                  tmp_path) -> None:
    device.write("label", "tool set")
    device.write("level", -7)
    saved = params_tool.run("save", "l*", "count")
    assert saved.returncode == 0, saved.stderr
    path = tmp_path / "set.json"
    path.write_text(saved.stdout)
    loaded = vartap.ParameterSet.load(path)
    assert loaded.values() == {"level": "-7", "label": "tool set", "count": "42"}
    assert loaded.device == device.address
    device.write("label", "changed")
    device.write("count", 1)
    report = device.apply(loaded)
    assert [(c.name, c.outcome) for c in report.changes] == \
        [(b"level", "same"), (b"label", "written"), (b"count", "written")]
    assert params_tool.run("diff", str(path)).returncode == 0


def test_saved_by_the_package_applied_by_the_tool(params_tool: Tool, device: vartap.Device,
                                                  tmp_path) -> None:
    device.write("label", b"\xfe py")
    device.write("offset", 77)
    path = tmp_path / "set.json"
    device.save(["label", "offset", "flag"]).dump(path)
    device.write("label", "changed")
    device.write("offset", 1)
    differs = params_tool.run("diff", str(path))
    assert differs.returncode == 5, differs.stderr
    assert "label" in differs.stdout and "offset" in differs.stdout
    dry = params_tool.run("apply", "--dry-run", str(path))
    assert dry.returncode == 0, dry.stderr
    assert device.read("offset") == "1", "a dry run writes nothing"
    applied = params_tool.run("apply", str(path))
    assert applied.returncode == 0, applied.stderr
    assert device.read_bytes("label") == b"\xfe py" and device.read("offset") == "77"
    assert device.diff(vartap.ParameterSet.load(path)).equal


def test_the_tool_refuses_a_value_the_entry_cannot_hold(params_tool: Tool, device: vartap.Device,
                                                        tmp_path) -> None:
    path = tmp_path / "set.json"
    vartap.ParameterSet([(b"count", b"5"), (b"level", b"300")]).dump(path)
    device.write("count", "1")
    applied = params_tool.run("apply", str(path))
    assert applied.returncode == 2, applied.stderr
    assert "level: out of range: int8 takes -128 to 127; nothing was written" in applied.stderr
    assert device.read("count") == "1", "nothing written, not even the entries before it"
    as_json = params_tool.run("--json", "diff", str(path))
    assert as_json.returncode == 5


def test_the_tool_writes_nothing_when_entries_are_missing(params_tool: Tool,
                                                          device: vartap.Device,
                                                          tmp_path) -> None:
    path = tmp_path / "set.json"
    vartap.ParameterSet([(b"count", b"5"), (b"gone", b"1")]).dump(path)
    missing = params_tool.run("apply", str(path))
    assert missing.returncode == 6, missing.stderr
    assert "gone" in missing.stderr and device.read("count") == "42"
    allowed = params_tool.run("apply", "--allow-missing", str(path))
    assert allowed.returncode == 0, allowed.stderr
    assert "gone" in allowed.stdout + allowed.stderr and device.read("count") == "5"
    path.write_text(json.dumps({"format": "vartap-parameters", "version": 1, "entries": [
        {"name": "count", "value": "7"}, {"name": "label", "value": "a\u0000b"}]}))
    unsendable = params_tool.run("apply", str(path))
    assert unsendable.returncode == 2 and "nothing was written" in unsendable.stderr
    assert device.read("count") == "5"
    for bad in ('{"format": "other", "version": 1, "entries": []}',
                '{"format": "vartap-parameters", "version": 2, "entries": []}'):
        path.write_text(bad)
        refused = params_tool.run("apply", str(path))
        assert refused.returncode == 2 and refused.stderr.count("\n") == 1


def refused_files():
    from test_params import FILE_CASES

    return [c for c in FILE_CASES if not c["good"]]


@pytest.mark.parametrize("case", refused_files(), ids=[c["name"] for c in refused_files()])
def test_every_bad_parameter_file_is_status_2_naming_the_file(tool_program: str, tmp_path,
                                                             case) -> None:
    """The tool and the package refuse each bad file of the shared table, saying so in one line
    that names the file; the tool before it sends anything (nothing listens at port 9)."""
    path = tmp_path / "tuned set.json"
    path.write_bytes(case["text"])
    for command in ("diff", "apply"):
        done = subprocess.run([tool_program, "--udp", "127.0.0.1:9", command, str(path)],
                              capture_output=True, text=True, errors="replace", timeout=60)
        assert done.returncode == 2, (command, done.stderr)
        assert done.stderr.count("\n") == 1 and str(path) in done.stderr, done.stderr
        assert case["refusal"] in done.stderr, done.stderr
    with pytest.raises(vartap.UsageError, match=f"^{re.escape(str(path))}"):
        vartap.ParameterSet.load(path)


@pytest.mark.parametrize("address", ["127.0.0.1:99999", "127.0.0.1:+5", "127.0.0.1:", "[::1",
                                     "[::1]x", "[host]:1", "a/b:1", "a b", "127.0.0.1:0"])
def test_a_bad_address_is_refused_for_the_same_reason(tool_program: str, address: str) -> None:
    """The short form HOST[:PORT]: the package and the tool's --udp read one grammar."""
    with pytest.raises(vartap.UsageError) as refused:
        vartap.connect(address)
    reason = str(refused.value).split("': ", 1)[1]
    done = subprocess.run([tool_program, "--udp", address, "list"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and reason in done.stderr, (reason, done.stderr)
