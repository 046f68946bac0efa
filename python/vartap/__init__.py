"""vartap: read, write, sample and tune the variables a running program exposes, over UDP or a
serial line.

>>> import vartap
>>> device = vartap.connect("udp://127.0.0.1:10000")    # doctest: +SKIP
>>> [e.name for e in device.entries()]                  # doctest: +SKIP
['flag', 'level', 'offset', 'count', 'total', 'label', 'IncrementA', 'uptime']
>>> device.write("level", 300)                          # doctest: +SKIP
'44'

Standard library only; serial links need pyserial (Debian's python3-serial).
"""
from .device import Device, Entry, connect
from .capture import Capture, capture
from .errors import (CaptureError, CorruptReply, DeviceError, Error, LinkError, MissingEntries,
                     NoDevice, Timeout, UsageError)
from .frame import Reply, ReplyKind, build_request, checksum, escape_text, parse_reply
from .params import ApplyReport, Change, Diff, ParameterSet
from .sampler import NameStats, Outcome, Sample, Sampler, SamplerStats

__version__ = "0.1.0"

__all__ = [
    "connect", "Device", "Entry",
    "Error", "UsageError", "Timeout", "DeviceError", "CorruptReply", "LinkError", "NoDevice",
    "MissingEntries", "CaptureError", "Capture", "capture",
    "Reply", "ReplyKind", "build_request", "parse_reply", "checksum", "escape_text",
    "ParameterSet", "Diff", "Change", "ApplyReport",
    "Outcome", "Sample", "Sampler", "SamplerStats", "NameStats",
]
