"""vartap: read, write, sample and tune the variables a running program exposes, over UDP or a
serial line.

>>> import vartap
>>> device = vartap.connect("udp://127.0.0.1:10000")    # doctest: +SKIP
>>> [e.name for e in device.entries()]                  # doctest: +SKIP
['flag', 'level', 'offset', 'count', 'total', 'label', 'IncrementA', 'uptime', ...]
>>> device.entry("level").type                          # doctest: +SKIP
'int8'
>>> device.write("level", 300)                          # doctest: +SKIP
Traceback (most recent call last):
vartap.errors.RefusedValue: level: out of range: int8 takes -128 to 127; nothing was sent ...

Standard library only; serial links need pyserial (Debian's python3-serial).
"""
from . import description
from .device import Device, Entry, connect
from .capture import Capture, capture
from .errors import (CaptureError, CorruptReply, DescriptionWarning, DeviceError, Error,
                     LinkError, MissingEntries, NoDevice, ProfileError, RefusedValue, StoredOther,
                     Timeout, UsageError)
from .frame import Reply, ReplyKind, build_request, checksum, escape_text, parse_reply
from .params import ApplyReport, Change, Diff, ParameterSet
from .profile import EntryProfile, Profile, load_profile
from .sampler import NameStats, Outcome, Sample, Sampler, SamplerStats

__version__ = "0.1.0"

__all__ = [
    "connect", "Device", "Entry",
    "Error", "UsageError", "Timeout", "DeviceError", "CorruptReply", "LinkError", "NoDevice",
    "MissingEntries", "CaptureError", "Capture", "capture", "RefusedValue", "StoredOther",
    "ProfileError", "DescriptionWarning", "Profile", "EntryProfile", "load_profile", "description",
    "Reply", "ReplyKind", "build_request", "parse_reply", "checksum", "escape_text",
    "ParameterSet", "Diff", "Change", "ApplyReport",
    "Outcome", "Sample", "Sampler", "SamplerStats", "NameStats",
]
