"""What a device says of its table, and the checks of a value against an entry's type.

The rules and messages are those of the C++ library (``client/include/vartap/description.h``);
both are held to the cases of ``tests/vectors/values.txt``.

>>> from vartap.description import value_refusal, EntryShape
>>> value_refusal(EntryShape(type=2), "300")
'out of range: int8 takes -128 to 127'
>>> value_refusal(EntryShape(type=1), "on")
"not a Boolean: 'on' (use True, False, 1 or 0)"
"""
from __future__ import annotations

import math
import re
from dataclasses import dataclass
from fractions import Fraction
from typing import List, Optional, Union

from .frame import READ_ONLY, escape_text

#: Type codes, as the engine numbers them.
VAR_BOOL, VAR_INT8, VAR_INT16, VAR_INT32, VAR_LONG = 1, 2, 3, 4, 5
VAR_STRING, VAR_ACTION, VAR_TEXT_FUNCTION = 8, 9, 10
VAR_UINT8, VAR_UINT16, VAR_UINT32, VAR_INT64, VAR_UINT64, VAR_FLOAT, VAR_DOUBLE = range(11, 18)

#: The names of the types, as every tool writes them ("" for codes without rule).
TYPE_NAMES = {VAR_BOOL: "bool", VAR_INT8: "int8", VAR_INT16: "int16", VAR_INT32: "int32",
              VAR_LONG: "long", VAR_STRING: "string", VAR_ACTION: "action",
              VAR_TEXT_FUNCTION: "text", VAR_UINT8: "uint8", VAR_UINT16: "uint16",
              VAR_UINT32: "uint32", VAR_INT64: "int64", VAR_UINT64: "uint64",
              VAR_FLOAT: "float", VAR_DOUBLE: "double"}

#: The kinds of entry, as every tool names them.
UNKNOWN = "unknown"              #: the device does not say: read only when named exactly
VARIABLE = "variable"            #: a Read reads it, a Write stores it
READ_ONLY_VARIABLE = "read-only variable"  #: a Read reads it; the device refuses a Write
FUNCTION = "function"            #: an action: a Read runs it (and answers "void")
TEXT_FUNCTION = "text function"  #: a Read runs it and answers its text
KINDS = (VARIABLE, READ_ONLY_VARIABLE, FUNCTION, TEXT_FUNCTION, UNKNOWN)

_INTEGER_RANGES = {VAR_INT8: (-128, 127), VAR_INT16: (-32768, 32767),
                   VAR_INT32: (-2**31, 2**31 - 1), VAR_LONG: (-2**31, 2**31 - 1),
                   VAR_UINT8: (0, 255), VAR_UINT16: (0, 65535), VAR_UINT32: (0, 2**32 - 1),
                   VAR_INT64: (-2**63, 2**63 - 1), VAR_UINT64: (0, 2**64 - 1)}

_FLOAT = re.compile(rb"[+-]?(?:(?P<int>[0-9]+)(?:\.(?P<frac>[0-9]*))?|\.(?P<only>[0-9]+))"
                    rb"(?:[eE](?P<exp>[+-]?[0-9]+))?\Z")
_INTEGER = re.compile(rb"[+-]?[0-9]+\Z")


def type_name(code: int) -> str:
    """"int8", "float", ...; "" for 0 and codes without rule."""
    return TYPE_NAMES.get(code, "")


def kind_of(type_byte: int) -> str:
    """The kind of a row whose describe reports ``type_byte`` (the read-only mark included)."""
    code = type_byte & 0x7F
    if code == VAR_ACTION:
        return FUNCTION
    if code == VAR_TEXT_FUNCTION:
        return TEXT_FUNCTION
    if code == VAR_DOUBLE or not type_name(code):
        return UNKNOWN  # a code the engine keeps no value for
    return READ_ONLY_VARIABLE if type_byte & READ_ONLY else VARIABLE


@dataclass(frozen=True)
class EntryShape:
    """What a check needs of an entry: its kind, type code and a string's limit."""
    type: int = 0
    kind: str = ""
    max_length: int = 0

    @property
    def resolved_kind(self) -> str:
        return self.kind or (kind_of(self.type) if self.type else UNKNOWN)


def _as_bytes(text: Union[str, bytes]) -> bytes:
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


def _significant(match: "re.Match[bytes]") -> int:
    digits = (match.group("int") or b"") + (match.group("frac") or match.group("only") or b"")
    return len(digits.lstrip(b"0"))


def float32(text: Union[str, bytes]) -> Optional[float]:
    """The float (32-bit) nearest the decimal ``text`` (ties to even), as the engine and strtof
    round it: ``inf`` (signed) beyond the largest float, a signed 0 below the smallest. None when
    ``text`` is not in the engine's float grammar."""
    match = _FLOAT.match(_as_bytes(text))
    if not match:
        return None
    data = _as_bytes(text)
    negative = data[:1] == b"-"
    whole = match.group("int") or b""
    fraction = match.group("frac") or match.group("only") or b""
    digits = (whole + fraction).lstrip(b"0")
    sign = -1.0 if negative else 1.0
    if not digits:
        return math.copysign(0.0, sign)
    exponent = int(match.group("exp") or b"0") - len(fraction)
    magnitude = exponent + len(digits)  # the value is below 10**magnitude
    if magnitude > 40:
        return sign * math.inf
    if magnitude < -50:
        return math.copysign(0.0, sign)
    value = Fraction(int(digits)) * Fraction(10) ** exponent
    e = value.numerator.bit_length() - value.denominator.bit_length()
    if Fraction(2) ** e > value:
        e -= 1
    quantum = Fraction(2) ** max(e - 23, -149)
    steps = value / quantum
    rounded = math.floor(steps)
    rest = steps - rounded
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and rounded % 2 == 1):
        rounded += 1
    result = Fraction(rounded) * quantum
    if result >= Fraction(2) ** 128:
        return sign * math.inf
    return sign * float(result)


def _number(value: Union[int, float]) -> str:
    """A bound as the messages write it: whole numbers in full, others with 9 digits."""
    if isinstance(value, int):
        return str(value)
    if math.isfinite(value) and value == math.floor(value) and abs(value) < 1e19:
        return "%.0f" % value
    return "%.9g" % value


def _takes(code: int, low: int, high: int) -> str:
    return f"{type_name(code)} takes {low} to {high}"


def value_refusal(entry: EntryShape, text: Union[str, bytes], minimum: Optional[float] = None,
                  maximum: Optional[float] = None) -> Optional[str]:
    """None when ``text`` is a value ``entry`` can hold as typed; otherwise why not, one line
    naming what it accepts ("not a whole number: '0.5' (int8 takes -128 to 127)"). Entries of
    unknown type accept any text the packet can carry. ``minimum`` and ``maximum`` narrow a
    number's range further (a profile's, of the device value)."""
    data = _as_bytes(text)
    shown = escape_text(data)
    if b"\0" in data or b"\n" in data:
        return "a value cannot hold a NUL or a line feed"
    kind = entry.resolved_kind
    if kind == READ_ONLY_VARIABLE:
        return "a read-only entry: the device refuses writes"
    if kind in (FUNCTION, TEXT_FUNCTION):
        return "a function: a write does nothing (call it instead)"
    if kind == UNKNOWN and entry.type != 0:
        return "the device keeps no value of this row's type: a write stores nothing"

    def narrowed(value: Union[int, float]) -> Optional[str]:
        if (minimum is not None and value < minimum) or (maximum is not None and value > maximum):
            low = -math.inf if minimum is None else minimum
            high = math.inf if maximum is None else maximum
            return f"out of range: allowed {_number(low)} to {_number(high)}"
        return None

    code = entry.type
    if code == VAR_BOOL:
        if data not in (b"True", b"False", b"1", b"0"):
            return f"not a Boolean: '{shown}' (use True, False, 1 or 0)"
        return None
    if code in _INTEGER_RANGES:
        low, high = _INTEGER_RANGES[code]
        if not _INTEGER.match(data) or len(data) > 40:
            return f"not a whole number: '{shown}' ({_takes(code, low, high)})"
        value = int(data)
        if not low <= value <= high:
            return f"out of range: {_takes(code, low, high)}"
        return narrowed(value)
    if code == VAR_FLOAT:
        match = _FLOAT.match(data)
        if not match:
            return f"not a number: '{shown}' (float takes decimal text such as 0.5, -2 or 1e-3)"
        significant = _significant(match)
        if significant > 32:
            return "out of range: more than 32 significant digits"
        stored = float32(data)
        assert stored is not None
        if math.isinf(stored):
            return "out of range: beyond the largest float"
        if stored == 0 and significant > 0:
            return "out of range: too small for a float (it would store 0)"
        return narrowed(stored)
    if code == VAR_STRING:
        if len(data) > entry.max_length:
            return f"longer than the entry's {entry.max_length} bytes"
        if minimum is not None or maximum is not None:
            return "a text entry has no range"
        return None
    if minimum is not None or maximum is not None:
        if not _FLOAT.match(data):
            return f"not a number: '{shown}'"
        return narrowed(float(Fraction(data.decode())))
    return None


def same_value(entry: EntryShape, written: Union[str, bytes], read_back: Union[str, bytes]) -> bool:
    """Whether a Read after a Write of ``written`` shows the value stored: the same number, the
    same Boolean, the same text (for floats: the same float)."""
    a, b = _as_bytes(written), _as_bytes(read_back)
    code = entry.type
    if code == VAR_BOOL:
        return b == (b"True" if a in (b"True", b"1") else b"False")
    if code in _INTEGER_RANGES:
        return bool(_INTEGER.match(a) and _INTEGER.match(b)) and len(a) <= 40 and len(b) <= 40 \
            and int(a) == int(b)
    if code == VAR_FLOAT:
        if b == b"nan" or not _FLOAT.match(a):
            return a == b
        if b in (b"inf", b"-inf") or not _FLOAT.match(b):
            return False
        x, y = float32(a), float32(b)
        return x == y and math.copysign(1, x) == math.copysign(1, y)  # type: ignore[arg-type]
    if a == b:
        return True
    if code == VAR_STRING:
        return False
    return bool(_FLOAT.match(a) and _FLOAT.match(b)) and \
        Fraction(a.decode()) == Fraction(b.decode())


def value_of(type_code: int, text: bytes) -> Union[str, int, float, bool]:
    """A value read from an entry of ``type_code`` as a Python value: int for integers (64-bit
    ones exactly), float for floats (``nan``, ``inf`` and ``-inf`` included), bool for Booleans,
    str for anything else or a text that does not parse."""
    if type_code in _INTEGER_RANGES and _INTEGER.match(text):
        return int(text)
    if type_code == VAR_FLOAT and (_FLOAT.match(text) or text in (b"nan", b"inf", b"-inf")):
        return float(text)
    if type_code == VAR_BOOL and text in (b"True", b"False"):
        return text == b"True"
    return text.decode("utf-8", "surrogateescape")


def value_text(value: Union[str, bytes, int, float, bool]) -> bytes:
    """A Python value as the text a Write sends: True/False for bools, decimal for ints, the
    shortest text that reads back to the same float for floats."""
    if isinstance(value, bool):
        return b"True" if value else b"False"
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, float):
        if not math.isfinite(value):
            return str(value).encode()  # 'nan', 'inf': refused by a float entry's check
        return repr(value).encode()
    return _as_bytes(value)


@dataclass
class Description:
    """A device's table: ``entries`` in table order (each an :class:`~vartap.device.Entry`),
    whether the device answered the describe request, its fingerprint, and the rows it refused
    to list."""
    describes_itself: bool
    fingerprint: Optional[int]
    entries: List["object"]
    refused_rows: List[int]
