"""Parameter sets: save chosen entries' values to a file, compare a device with it, and apply it
without writing blindly: read first, write only what differs, read each write back.

The file is JSON, shared with ``vartap save``, ``vartap diff`` and ``vartap apply``::

    {"format": "vartap-parameters", "version": 1, "device": "udp://127.0.0.1:10000",
     "saved": "2026-12-21T14:30:00Z",
     "entries": [{"name": "count", "value": "42"}, {"name": "label", "value": "hello"}]}

A name or value that is not valid UTF-8 is written as ``name_hex`` / ``value_hex`` instead.

>>> import vartap
>>> device = vartap.connect("udp://127.0.0.1:10000")              # doctest: +SKIP
>>> device.save(["count", "l*"]).dump("set.json")                 # doctest: +SKIP
>>> report = device.apply(vartap.ParameterSet.load("set.json"))   # doctest: +SKIP
>>> report.ok                                                     # doctest: +SKIP
True
"""
from __future__ import annotations

import datetime
import json
import os
import re
import warnings
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Dict, Iterable, List, Optional, Tuple, Union

from . import description as described
from .description import same_value, value_refusal
from .errors import (DescriptionWarning, DeviceError, MissingEntries, RefusedValue, UsageError,
                     visible)
from .device import to_bytes, to_text
from .frame import build_request, escape_text

if TYPE_CHECKING:
    from .device import Device

FORMAT = "vartap-parameters"
VERSION = 1


def is_pattern(text: str) -> bool:
    """True when ``text`` holds ``*`` or ``?``: it then selects names instead of naming one."""
    return "*" in text or "?" in text


def matches(pattern: bytes, name: bytes) -> bool:
    """``*`` stands for any bytes (none too), ``?`` for one byte; everything else for itself."""
    regex = b"".join(b".*" if c == b"*" else b"." if c == b"?" else re.escape(c)
                     for c in (pattern[i:i + 1] for i in range(len(pattern))))
    return re.fullmatch(regex, name, re.DOTALL) is not None


def _text_or_hex(entry: Dict[str, str], key: str, value: bytes) -> None:
    try:
        entry[key] = value.decode("utf-8")
    except UnicodeDecodeError:
        entry[key + "_hex"] = value.hex()


def _bytes_of(item: object, key: str, where: str) -> bytes:
    if not isinstance(item, dict):
        raise UsageError(f"{where}: each entry must be an object with a name and a value")
    if isinstance(item.get(key), str):
        return item[key].encode("utf-8")
    hexed = item.get(key + "_hex")
    if isinstance(hexed, str) and re.fullmatch(r"(?:[0-9a-f]{2})*", hexed):
        return bytes.fromhex(hexed)
    raise UsageError(f"{where}: an entry needs \"{key}\" (text) or \"{key}_hex\" "
                     "(lower-case hex)")


@dataclass
class ParameterSet:
    """Names and values, in order, as bytes. ``device`` and ``saved`` say where and when (UTC,
    ISO 8601) they were read."""
    entries: List[Tuple[bytes, bytes]]
    device: str = ""
    saved: str = ""
    #: The names a pattern selected but :meth:`~vartap.Device.save` did not read (functions
    #: and entries of unknown kind: a Read of a function runs it). Not part of the file.
    skipped: List[bytes] = field(default_factory=list)

    def values(self) -> Dict[str, str]:
        """The entries as text: {name: value}."""
        return {to_text(n): to_text(v) for n, v in self.entries}

    def dumps(self) -> str:
        """The JSON text of the file."""
        entries = []
        for name, value in self.entries:
            entry: Dict[str, str] = {}
            _text_or_hex(entry, "name", name)
            _text_or_hex(entry, "value", value)
            entries.append(entry)
        document = {"format": FORMAT, "version": VERSION, "device": self.device,
                    "saved": self.saved, "entries": entries}
        return json.dumps(document, indent=2, ensure_ascii=False) + "\n"

    def dump(self, path: Union[str, "os.PathLike[str]", IO[str]]) -> None:
        """Writes the file to ``path`` (or an open text file)."""
        if hasattr(path, "write"):
            path.write(self.dumps())  # type: ignore[union-attr]
            return
        with open(path, "w", encoding="utf-8") as out:  # type: ignore[arg-type]
            out.write(self.dumps())

    @classmethod
    def loads(cls, text: Union[str, bytes], where: str = "the parameter file") -> "ParameterSet":
        """Reads a file's text (or its bytes, which must be UTF-8); UsageError (one line, starting
        with ``where``) for anything it cannot take. The grammar is the C++ reader's (see
        ``tests/vectors/parameter_files.txt``): strict JSON in UTF-8, no lone surrogate, every
        number finite, nesting at most 64 deep, no key twice in an object."""
        document = _strict_json(text, where)
        if not isinstance(document, dict) or document.get("format") != FORMAT:
            raise UsageError(f"{where} is not a vartap parameter file "
                             f"(\"format\" must be \"{FORMAT}\")")
        version = document.get("version")
        if type(version) is not int or version != VERSION:
            raise UsageError(f"{where} has version {json.dumps(version)}; "
                             f"this vartap reads version {VERSION}")
        items = document.get("entries")
        if not isinstance(items, list):
            raise UsageError(f"{where}: \"entries\" must be a list")
        entries = [(_bytes_of(i, "name", where), _bytes_of(i, "value", where)) for i in items]
        seen = set()
        for name, _ in entries:
            if name in seen:
                raise UsageError(f"{where} names {visible(name)} twice")
            seen.add(name)
        device, saved = document.get("device", ""), document.get("saved", "")
        return cls(entries, device if isinstance(device, str) else "",
                   saved if isinstance(saved, str) else "")

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "ParameterSet":
        """Reads the file at ``path``."""
        try:
            with open(path, "rb") as source:
                data = source.read()
        except OSError as error:
            raise UsageError(f"cannot read {os.fspath(path)}: {error.strerror}") from None
        return cls.loads(data, os.fspath(path))


#: The file's own object is depth 1; its entries are at depth 3.
MAX_DEPTH = 64

_STRING_OR_BRACKET = re.compile(r'"(?:[^"\\]|\\.)*"|[\[\]{}]')


class _Refused(Exception):
    """A file the JSON grammar refuses, with the message."""


def _no_key_twice(where: str):
    def pairs(items: List[Tuple[str, object]]) -> Dict[str, object]:
        out: Dict[str, object] = {}
        for key, value in items:
            if key in out:
                raise _Refused(f"{where}: the key \"{escape_text(key.encode('utf-8', 'surrogatepass'))}\" "
                               "is given twice")
            out[key] = value
        return out
    return pairs


def _finite(where: str):
    def number(text: str) -> object:
        try:
            value = float(text)
            if "." not in text and "e" not in text and "E" not in text:
                float(int(text))  # an integer beyond every float is out of range too
                value = int(text)
        except OverflowError:
            value = float("inf")
        if value in (float("inf"), float("-inf")):
            raise _Refused(f"{where} is not JSON: the number {text[:40]} is out of range")
        return value
    return number


def _not_json(where: str):
    def constant(text: str) -> object:
        raise _Refused(f"{where} is not JSON: {text} is not a JSON value")
    return constant


def _strict_json(text: Union[str, bytes], where: str) -> object:
    """The document, read as the C++ reader reads one."""
    if isinstance(text, bytes):
        if text.startswith(b"\xef\xbb\xbf"):
            text = text[3:]
        try:
            text = text.decode("utf-8")
        except UnicodeDecodeError as error:
            raise UsageError(f"{where} is not JSON: byte {error.start} is not UTF-8") from None
    elif text.startswith("\ufeff"):
        text = text[1:]
    depth = 0
    for token in _STRING_OR_BRACKET.finditer(text):
        bracket = token.group()
        if bracket in "[{":
            depth += 1
            if depth > MAX_DEPTH:
                raise UsageError(f"{where} nests lists and objects deeper than {MAX_DEPTH}")
        elif bracket in "]}":
            depth -= 1
    number = _finite(where)
    try:
        document = json.loads(text, object_pairs_hook=_no_key_twice(where), parse_float=number,
                              parse_int=number, parse_constant=_not_json(where))
        # A \u escape may leave a lone surrogate, which is no UTF-8 text.
        json.dumps(document, ensure_ascii=False).encode("utf-8")
    except _Refused as refused:
        raise UsageError(str(refused)) from None
    except json.JSONDecodeError as error:
        raise UsageError(f"{where} is not JSON: {error}") from None
    except UnicodeEncodeError:
        raise UsageError(f"{where} is not JSON: a \\u escape leaves a lone surrogate") from None
    return document


def select(device: "Device", names: Iterable[str],
           skipped: Optional[List[bytes]] = None) -> List[bytes]:
    """The device's names that ``names`` select, in the order given (each name once). A pattern
    selects values only: functions and entries of unknown kind that it matches are left out (and
    added to ``skipped``, when given); an exact name selects any entry. An exact name the device
    lacks, or a pattern that matches nothing, raises MissingEntries."""
    rows = device.entries()
    listed = [to_bytes(e.name) for e in rows]
    values = {to_bytes(e.name) for e in rows if e.is_value}
    chosen: List[bytes] = []
    missing: List[bytes] = []
    for wanted in names:
        raw = to_bytes(wanted)
        found = [n for n in listed if matches(raw, n)] if is_pattern(wanted) else \
            [raw] if raw in listed else []
        if not found:
            missing.append(raw)
        if is_pattern(wanted):
            if skipped is not None:
                skipped.extend(n for n in found if n not in values and n not in skipped)
            found = [n for n in found if n in values]
        chosen.extend(n for n in found if n not in chosen)
    if skipped:
        skipped[:] = [n for n in skipped if n not in chosen]
    if missing:
        raise MissingEntries(f"{device.address} has no entry "
                             + ", ".join(visible(m) for m in missing), missing)
    return chosen


def save(device: "Device", names: Iterable[str]) -> ParameterSet:
    """Reads the entries ``names`` select (exact names or patterns with ``*`` and ``?``) and
    returns them as a set, with the device's address and the time. A pattern selects values
    only: the functions (and entries of unknown kind) it matches are not read, and are said
    (a :class:`~vartap.errors.DescriptionWarning`) and listed in the set's ``skipped``; name one
    exactly to read it (a Read of a function runs it)."""
    skipped: List[bytes] = []
    try:
        chosen = select(device, names, skipped)
    finally:
        if skipped:
            warnings.warn(DescriptionWarning(
                "not saved: " + ", ".join(visible(n) for n in skipped) + " (functions or "
                "entries of unknown kind: a Read may run them; name one exactly to save it)"),
                stacklevel=3)
    saved = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return ParameterSet([(n, device.read_bytes(n)) for n in chosen], device.address, saved,
                        skipped)


@dataclass
class Diff:
    """How a device differs from a set: ``differs`` holds (name, in the file, on the device);
    ``missing`` the file's names the device lacks; ``not_in_file`` the device's names the file
    does not hold (listed, never read); ``skipped`` the file's functions (never read)."""
    differs: List[Tuple[bytes, bytes, bytes]] = field(default_factory=list)
    same: List[bytes] = field(default_factory=list)
    missing: List[bytes] = field(default_factory=list)
    not_in_file: List[bytes] = field(default_factory=list)
    skipped: List[bytes] = field(default_factory=list)

    @property
    def equal(self) -> bool:
        """True when every entry of the file is on the device with the file's value."""
        return not self.differs and not self.missing


def diff(device: "Device", parameters: ParameterSet) -> Diff:
    """Compares the device with ``parameters``: reads each entry the file names and the device
    has, but a function (a Read runs it: those go to ``skipped``); lists the rest."""
    rows = {to_bytes(e.name): e for e in reversed(device.entries())}
    listed = [to_bytes(e.name) for e in device.entries()]
    result = Diff()
    for name, value in parameters.entries:
        if name not in rows:
            result.missing.append(name)
            continue
        if rows[name].is_function:
            result.skipped.append(name)
            continue
        now = device.read_bytes(name)
        if now == value:
            result.same.append(name)
        else:
            result.differs.append((name, value, now))
    names = {n for n, _ in parameters.entries}
    result.not_in_file = [n for n in listed if n not in names]
    return result


@dataclass
class Change:
    """What apply did with one entry. ``outcome`` is ``same`` (nothing to write), ``written``
    (and read back as wanted), ``would_write`` (a dry run), ``not_stuck`` (written, but
    ``after`` is not ``wanted``), ``refused`` (the device answered E: ``message``),
    ``missing`` (the device lacks it) or ``skipped`` (a function or a read-only entry: never
    read nor written, ``message`` says which)."""
    name: bytes
    wanted: bytes
    before: Optional[bytes]
    after: Optional[bytes]
    outcome: str
    message: str = ""


@dataclass
class ApplyReport:
    """Every entry of the set and what became of it."""
    changes: List[Change]
    dry_run: bool

    def of(self, outcome: str) -> List[Change]:
        return [c for c in self.changes if c.outcome == outcome]

    @property
    def ok(self) -> bool:
        """True when every entry now holds (or, dry, already held or would be written to) the
        file's value."""
        return not any(c.outcome in ("not_stuck", "refused", "missing") for c in self.changes)


def apply(device: "Device", parameters: ParameterSet, *, dry_run: bool = False,
          allow_missing: bool = False) -> ApplyReport:
    """Writes ``parameters`` to the device, never blindly: reads every entry first and writes
    only those that differ, then reads each write back. With ``dry_run`` nothing is written.

    When the file names entries the device lacks, nothing is written and MissingEntries is
    raised, unless ``allow_missing``: then those are reported as ``missing`` and the rest is
    applied. An entry whose Write could not be sent (longer than 43 bytes, a NUL or line feed in
    it) raises UsageError before anything is written, and a value its entry cannot hold (as
    :meth:`~vartap.Device.write` checks it, with the profile's range) RefusedValue. Functions
    and read-only entries are never read nor written (``skipped``). A write the device refuses is reported as
    ``refused``; transport failures and corrupt replies raise, leaving what was written so far
    written (and each read back)."""
    rows = {to_bytes(e.name): e for e in reversed(device.entries())}
    listed = set(rows)
    missing = [n for n, _ in parameters.entries if n not in listed]
    if missing and not allow_missing:
        raise MissingEntries("the parameter file names entries the device lacks: "
                             + ", ".join(visible(m) for m in missing) + "; nothing was written",
                             missing)
    # Refused before anything is read or written: an entry whose Write could never be sent.
    tag = device.tag if device.tag is not None else b"x"
    for name, wanted in parameters.entries:
        try:
            build_request(tag, [b"W", name, wanted])
        except UsageError as error:
            raise UsageError(f"the parameter file's entry {visible(name)} cannot be written: "
                             f"{error}; nothing was written") from None
    never = {n: ("a function: never written" if rows[n].is_function else
                 "a read-only entry: never written")
             for n, _ in parameters.entries if n in rows and
             (rows[n].is_function or rows[n].kind == described.READ_ONLY_VARIABLE)}
    # Checked as a write checks it, every value before anything is written.
    for name, wanted in parameters.entries:
        if name in rows and name not in never:
            usable = rows[name].profile
            refusal = value_refusal(rows[name].shape, wanted, usable.minimum if usable else None,
                                    usable.maximum if usable else None)
            if refusal:
                raise RefusedValue(f"{visible(name)}: {refusal}; nothing was written", refusal)
    before = {n: device.read_bytes(n) for n, _ in parameters.entries
              if n in listed and n not in never}
    changes = []
    for name, wanted in parameters.entries:
        if name not in listed:
            changes.append(Change(name, wanted, None, None, "missing"))
        elif name in never:
            changes.append(Change(name, wanted, None, None, "skipped", never[name]))
        elif before[name] == wanted:
            changes.append(Change(name, wanted, before[name], before[name], "same"))
        elif dry_run:
            changes.append(Change(name, wanted, before[name], None, "would_write"))
        else:
            try:
                # Checked again: a table that changed since is described again first.
                device.write(name, wanted, verify=False)
            except RefusedValue as refused:
                written = [visible(c.name) for c in changes
                           if c.outcome in ("written", "not_stuck")]
                raise RefusedValue(f"{visible(name)}: {refused.reason}; the device's table changed "
                                   "while applying, written before it: "
                                   + (", ".join(written) or "nothing"), refused.reason) from None
            except DeviceError as error:
                if error.kind != "E":
                    raise
                changes.append(Change(name, wanted, before[name], device.read_bytes(name),
                                      "refused", error.message))
                continue
            after = device.read_bytes(name)
            stuck = same_value(rows[name].shape, wanted, after)
            changes.append(Change(name, wanted, before[name], after,
                                  "written" if stuck else "not_stuck"))
    return ApplyReport(changes, dry_run)
