"""Profiles: what only people know of a device's entries (a unit, a scale and offset for
fixed-point values, a range, labels of enumerated values, a description, a group), in the JSON
file the tools read (docs/profiles.md; ``vartap describe`` writes one from the device).

>>> import vartap
>>> device = vartap.connect("udp://127.0.0.1:10000", profile="device.json")  # doctest: +SKIP
>>> device.entry("offset").unit                                              # doctest: +SKIP
'mm'
"""
from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple, Union

from . import description as described
from .errors import ProfileError, UsageError
from .frame import escape_text

if TYPE_CHECKING:
    from .description import Description

FORMAT = "vartap-profile"
VERSION = 1
_TOP_KEYS = ("format", "version", "device", "fingerprint", "entries")
_ENTRY_KEYS = ("name", "kind", "type", "unit", "scale", "offset", "minimum", "maximum", "labels",
               "description", "group")
#: Types whose values may have labels: the integers and the Boolean.
LABELLED = {described.VAR_BOOL, described.VAR_INT8, described.VAR_INT16, described.VAR_INT32,
            described.VAR_LONG, described.VAR_UINT8, described.VAR_UINT16, described.VAR_UINT32,
            described.VAR_INT64, described.VAR_UINT64}


def type_from_name(name: str) -> int:
    """The type code named ``name`` ("int8" is 2), or 0."""
    return next((code for code, known in described.TYPE_NAMES.items() if known == name), 0) \
        if name else 0


def _shown_number(value: float) -> str:
    return "%.10g" % value


@dataclass
class EntryProfile:
    """What a profile says of one entry. ``minimum`` and ``maximum`` are of the device value
    (before scaling); the shown value is ``device value * scale + offset``."""
    name: str
    kind: Optional[str] = None
    type: str = ""
    unit: str = ""
    scale: float = 1.0
    offset: float = 0.0
    minimum: Optional[float] = None
    maximum: Optional[float] = None
    labels: Dict[int, str] = field(default_factory=dict)
    description: str = ""
    group: str = ""

    @property
    def scales(self) -> bool:
        """Whether the value is scaled at all."""
        return self.scale != 1 or self.offset != 0

    def scaled(self, raw: Union[int, float]) -> float:
        """The device value ``raw`` in the profile's unit."""
        return raw * self.scale + self.offset

    def value_of_label(self, text: Union[str, bytes]) -> Optional[bytes]:
        """The enumerated value whose label is ``text``, as the decimal text to send, or None."""
        label = text.decode("utf-8", "surrogateescape") if isinstance(text, bytes) else text
        return next((str(v).encode() for v, name in self.labels.items() if name == label), None)

    def label_list(self) -> str:
        """The labels as the tools list them, "off (0), idle (1), run (2)", or ""."""
        return ", ".join(f"{escape_text(name.encode('utf-8', 'surrogateescape'))} ({value})"
                         for value, name in sorted(self.labels.items()))

    def shown(self, raw: Union[str, bytes]) -> str:
        """The device value ``raw`` as a person reads it ("125 mm" for 1250 at 0.1, the label of
        an enumerated value), or "" when the profile adds nothing to it (as the tools show it)."""
        text = raw.decode("utf-8", "surrogateescape") if isinstance(raw, bytes) else raw
        try:
            value = float(text)
        except ValueError:
            return ""
        if not math.isfinite(value) or text.strip() != text:
            return ""
        if self.labels and value == math.floor(value) and int(value) in self.labels:
            return self.labels[int(value)]
        if not self.scales and not self.unit:
            return ""
        number = _shown_number(self.scaled(value)) if self.scales else text
        return number + (" " + self.unit if self.unit else "")


@dataclass
class Profile:
    """A profile's entries; ``where`` names its file in messages."""
    where: str
    entries: List[EntryProfile] = field(default_factory=list)

    def find(self, name: str) -> Optional[EntryProfile]:
        return next((e for e in self.entries if e.name == name), None)


class _Reader:
    def __init__(self, where: str) -> None:
        self.where = where

    def fail(self, entry: str, message: str) -> ProfileError:
        named = f": entry '{escape_text(entry.encode('utf-8', 'surrogateescape'))}'" if entry else ""
        return ProfileError(f"{self.where}{named}: {message}")

    def text(self, item: dict, key: str, entry: str) -> str:
        value = item.get(key)
        if value is None:
            return ""
        if not isinstance(value, str):
            raise self.fail(entry, f'"{key}" must be text')
        return value

    def real(self, item: dict, key: str, entry: str) -> Optional[float]:
        value = item.get(key)
        if value is None:
            return None
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise self.fail(entry, f'"{key}" must be a number')
        return float(value)

    def entry(self, item: object) -> EntryProfile:
        if not isinstance(item, dict):
            raise self.fail("", 'each entry must be an object with a "name"')
        name = item.get("name")
        if not isinstance(name, str) or not name:
            raise self.fail("", 'an entry needs a "name" (text)')
        for key in item:
            if key not in _ENTRY_KEYS:
                raise self.fail(name, f'unknown key "{escape_text(key.encode())}"')
        found = EntryProfile(name)
        kind = self.text(item, "kind", name)
        if kind:
            if kind not in described.KINDS:
                raise self.fail(name, '"kind" must be variable, read-only variable, function, '
                                f"text function or unknown, not '{escape_text(kind.encode())}'")
            found.kind = kind
        found.type = self.text(item, "type", name)
        if found.type and not type_from_name(found.type):
            raise self.fail(name, f"\"type\" '{escape_text(found.type.encode())}' is no type "
                            "(bool, int8, ..., float)")
        found.unit = self.text(item, "unit", name)
        found.description = self.text(item, "description", name)
        found.group = self.text(item, "group", name)
        scale = self.real(item, "scale", name)
        offset = self.real(item, "offset", name)
        found.scale = 1.0 if scale is None else scale
        found.offset = 0.0 if offset is None else offset
        if found.scale == 0:
            raise self.fail(name, '"scale" must not be 0')
        found.minimum = self.real(item, "minimum", name)
        found.maximum = self.real(item, "maximum", name)
        if found.minimum is not None and found.maximum is not None and \
                found.minimum > found.maximum:
            raise self.fail(name, f'"minimum" {_shown_number(found.minimum)} is above "maximum" '
                            f"{_shown_number(found.maximum)}")
        labels = item.get("labels")
        if labels is not None:
            if not isinstance(labels, dict):
                raise self.fail(name, '"labels" must be an object of value: label ("0": "off")')
            if labels and found.type and type_from_name(found.type) not in LABELLED:
                raise self.fail(name, f'"labels" are for integer and Boolean entries, not '
                                f"{found.type}")
            for key, label in labels.items():
                digits = key[1:] if key.startswith("-") else key
                if not digits or len(digits) > 18 or not all("0" <= c <= "9" for c in digits):
                    raise self.fail(name, f"\"labels\": '{escape_text(key.encode())}' is no "
                                    "whole number")
                if not isinstance(label, str):
                    raise self.fail(name, f'"labels": the label of {key} must be text')
                found.labels[int(key)] = label
        return found


def parse_profile(text: Union[str, bytes], where: str) -> Profile:
    """A profile's JSON text, read strictly (``where`` names it in messages): text that is not
    strict JSON, another format or version, an unknown key anywhere, a key of the wrong type, an
    entry named twice, a kind or type that is none, a scale of 0, a minimum above the maximum,
    labels that are not whole numbers or for an entry of no integer type are each one
    :class:`ProfileError` naming the file, the entry and the key."""
    from .params import _strict_json

    try:
        document = _strict_json(text, where)
    except ProfileError:
        raise
    except UsageError as error:
        raise ProfileError(str(error)) from None
    reader = _Reader(where)
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise reader.fail("", f'not a vartap profile ("format" must be "{FORMAT}")')
    for key in document:
        if key not in _TOP_KEYS:
            raise reader.fail("", f'unknown key "{escape_text(key.encode())}"')
    version = document.get("version")
    if isinstance(version, bool) or not isinstance(version, int) or version != VERSION:
        raise reader.fail("", f"version {json.dumps(version)}; this vartap reads version 1")
    if document.get("device") is not None and not isinstance(document["device"], str):
        raise reader.fail("", '"device" must be text')
    fingerprint = document.get("fingerprint")
    if fingerprint is not None and (isinstance(fingerprint, bool) or
                                    not isinstance(fingerprint, int) or fingerprint < 0):
        raise reader.fail("", '"fingerprint" must be a whole number')
    entries = document.get("entries")
    if not isinstance(entries, list):
        raise reader.fail("", '"entries" must be a list')
    profile = Profile(where)
    for item in entries:
        entry = reader.entry(item)
        if profile.find(entry.name):
            raise reader.fail(entry.name, "named twice")
        profile.entries.append(entry)
    return profile


def load_profile(path: Union[str, "os.PathLike[str]"]) -> Profile:
    """Reads and parses the profile at ``path``; :class:`ProfileError` when it cannot be read or
    used."""
    where = escape_text(os.fsencode(path))
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise ProfileError(f"cannot read the profile {where} ({error.strerror})") from None
    return parse_profile(data, where)


def check_profile(profile: Profile, description: "Description") -> Tuple[Profile, List[str]]:
    """The part of ``profile`` that fits the device's description, and one line for each entry
    left out: an entry the device lacks, a kind or type other than the device's, labels for an
    entry that is no integer, a range for a text entry. Kinds and types are checked only when
    the device describes itself."""
    rows = {}
    for row in description.entries:
        rows.setdefault(row.name, row)  # type: ignore[attr-defined]
    kept = Profile(profile.where)
    problems = []
    for entry in profile.entries:
        row = rows.get(entry.name)
        problem = ""
        if row is None:
            problem = "the device has no such entry"
        elif description.describes_itself:
            type_name = described.type_name(row.type_code)
            if entry.type and entry.type != type_name:
                problem = f"the profile says {entry.type}, the device " + \
                    (type_name or "a type without a name")
            elif entry.kind and entry.kind != row.kind:
                problem = f"the profile says {entry.kind}, the device {row.kind}"
            elif entry.labels and row.type_code not in LABELLED:
                problem = f"labels for an entry of type {type_name} (integers and Booleans only)"
            elif (entry.minimum is not None or entry.maximum is not None) and \
                    row.type_code == described.VAR_STRING:
                problem = "a range for a text entry"
        if problem:
            shown = escape_text(entry.name.encode("utf-8", "surrogateescape"))
            problems.append(f"{profile.where}: entry '{shown}': {problem} (not used)")
        else:
            kept.entries.append(entry)
    return kept, problems
