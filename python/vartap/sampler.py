"""Many Reads at a rate, each matched to its request by tag, timestamped and counted.

Over UDP up to ``window`` Reads are in flight at once; a byte link carries one at a time. Every
request sent ends as exactly one outcome: a value, a timeout, a device error or a corrupt reply.
Replies that come after their request timed out are counted as late, a second reply to an
answered request as a duplicate, anything else (a tag never sent, or bytes with no tag) as
unmatched; none is ever taken for another sample.

>>> import vartap
>>> device = vartap.connect("udp://127.0.0.1:10000")          # doctest: +SKIP
>>> sampler = device.sample(["count", "level"], rate=100, duration=2)  # doctest: +SKIP
>>> values = [s for s in sampler if s.outcome is vartap.Outcome.VALUE]  # doctest: +SKIP
>>> sampler.stats().rate                                       # doctest: +SKIP
200.1
"""
from __future__ import annotations

import collections
import datetime
import enum
import os
import statistics
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Deque, Dict, Iterable, Iterator, List, Optional, Union

from .errors import UsageError
from .frame import ReplyKind, build_request, parse_reply, reply_tag
from .device import TAG_CHARACTERS, to_bytes, to_text

if TYPE_CHECKING:
    from .device import Device

#: The most Reads in flight; far below the number of tags, so a tag is not reused while a late
#: reply to it may still come.
MAX_WINDOW = 256


def sampler_tags() -> List[bytes]:
    """Every tag of one or two characters: 62 + 62 * 62 of them."""
    one = [TAG_CHARACTERS[i:i + 1] for i in range(len(TAG_CHARACTERS))]
    return one + [a + b for a in one for b in one]


class Outcome(enum.Enum):
    """How one Read ended."""
    VALUE = "value"
    TIMEOUT = "timeout"
    DEVICE_ERROR = "device_error"
    CORRUPT = "corrupt"


@dataclass(frozen=True)
class Sample:
    """One Read's outcome. ``time`` is seconds since the start (monotonic clock), at the midpoint
    of the request's send and the reply's arrival; ``round_trip`` the seconds between them.
    ``value`` is the value text, or the device's message, or what was wrong; ``raw`` its bytes."""
    index: int
    name: str
    outcome: Outcome
    value: str
    raw: bytes
    time: float
    round_trip: float


@dataclass(frozen=True)
class NameStats:
    """Counts of one name. The intervals are between its successive values, in seconds (0 with
    fewer than two values)."""
    name: str
    samples: int
    timeouts: int
    errors: int
    corrupt: int
    interval_median: float
    interval_p99: float


@dataclass(frozen=True)
class SamplerStats:
    """Counts of a whole run; ``rate`` is values a second achieved."""
    names: List[NameStats]
    sent: int
    late: int
    duplicate: int
    unmatched: int
    elapsed: float
    rate: float

    def by_name(self, name: str) -> NameStats:
        return next(n for n in self.names if n.name == name)


@dataclass
class _InFlight:
    index: int
    sent: float
    deadline: float


def _p99(values: List[float]) -> float:
    ordered = sorted(values)
    rank = max(0, -(-99 * len(ordered) // 100) - 1)  # nearest rank
    return ordered[rank]


class Sampler:
    """Made by :meth:`vartap.Device.sample`; iterate it once."""

    def __init__(self, device: "Device", names: Iterable[Union[str, bytes]], *, rate: float,
                 duration: Optional[float], count: Optional[int], fast: bool, window: int,
                 timeout: float) -> None:
        self.names = [to_bytes(n) for n in names]
        if not self.names:
            raise UsageError("give at least one name to sample")
        for name in self.names:
            build_request(b"zz", [b"R", name])  # refuses a name that cannot be sent
        if not fast and not rate > 0:
            raise UsageError("the rate must be above 0 (or sample fast)")
        if window < 1 or timeout <= 0:
            raise UsageError("window must be at least 1 and timeout above 0")
        self.device = device
        self.rate, self.fast, self.timeout = rate, fast, timeout
        self.duration, self.count = duration, count
        self.window = 1 if device.transport.is_byte_link else min(window, MAX_WINDOW)
        #: The wall clock of the start (UTC), set when the iteration starts.
        self.start_time: Optional[datetime.datetime] = None
        self._start = 0.0
        self._elapsed = 0.0
        self._running = False
        self._counts = [[0, 0, 0, 0] for _ in self.names]
        self._times: List[List[float]] = [[] for _ in self.names]
        self._sent = self._late = self._duplicate = self._unmatched = 0

    def __iter__(self) -> Iterator[Sample]:
        if self.start_time is not None:
            raise UsageError("a sampler runs once; make another with Device.sample")
        self.start_time = datetime.datetime.now(datetime.timezone.utc)
        self._start = time.monotonic()
        return self._run()

    def _finish(self, flight: _InFlight, outcome: Outcome, raw: bytes, now: float) -> Sample:
        column = {Outcome.VALUE: 0, Outcome.TIMEOUT: 1, Outcome.DEVICE_ERROR: 2,
                  Outcome.CORRUPT: 3}[outcome]
        self._counts[flight.index][column] += 1
        stamp = (flight.sent + now) / 2 - self._start
        if outcome is Outcome.VALUE:
            self._times[flight.index].append(stamp)
        elif outcome is Outcome.TIMEOUT:
            stamp = flight.sent - self._start
        return Sample(flight.index, to_text(self.names[flight.index]), outcome, to_text(raw), raw,
                      stamp, now - flight.sent)

    def _run(self) -> Iterator[Sample]:
        transport = self.device.transport
        tags = sampler_tags()
        next_tag = os.getpid() % len(tags)
        in_flight: "collections.OrderedDict[bytes, _InFlight]" = collections.OrderedDict()
        # Tags of finished requests and how they ended, until the tag is used again.
        finished: Dict[bytes, bool] = {}  # True: answered, False: timed out
        total = None if self.count is None else self.count * len(self.names)
        stop_at = None if self.duration is None else self._start + self.duration
        period = 0.0 if self.fast else 1.0 / (self.rate * len(self.names))
        next_due = self._start
        sequence = 0
        self._running = True
        transport.discard()
        try:
            while True:
                now = time.monotonic()
                sending = (total is None or sequence < total) and (stop_at is None or now < stop_at)
                if not sending and not in_flight:
                    break
                while in_flight:
                    tag, flight = next(iter(in_flight.items()))
                    if flight.deadline > now:
                        break
                    del in_flight[tag]
                    finished[tag] = False
                    yield self._finish(flight, Outcome.TIMEOUT, b"no reply", now)
                while sending and len(in_flight) < self.window and now >= next_due:
                    tag = tags[next_tag]
                    next_tag = (next_tag + 1) % len(tags)
                    finished.pop(tag, None)
                    index = sequence % len(self.names)
                    transport.send(build_request(tag, [b"R", self.names[index]]))
                    now = time.monotonic()
                    in_flight[tag] = _InFlight(index, now, now + self.timeout)
                    self._sent += 1
                    sequence += 1
                    # Fallen behind (a slow link): go on from now, with no burst to catch up.
                    next_due = max(next_due + period, now - period)
                    sending = (total is None or sequence < total) and \
                        (stop_at is None or now < stop_at)
                wake = [f.deadline for f in in_flight.values()][:1]
                if sending and len(in_flight) < self.window:
                    wake.append(next_due)
                if stop_at is not None and sending:
                    wake.append(stop_at)
                data = transport.receive(min(wake) if wake else now)
                if data is None:
                    continue
                now = time.monotonic()
                tag = reply_tag(data)
                if tag is None and data in (b"INVALID\n", b"CHECKSUM_ERROR\n") and in_flight:
                    # Plain replies carry no tag: they answer the oldest request still out.
                    tag = next(iter(in_flight))
                if tag is not None and tag in in_flight:
                    flight = in_flight.pop(tag)
                    finished[tag] = True
                    reply = parse_reply(data, tag if reply_tag(data) is not None else b"",
                                        b"R")
                    if reply.kind is ReplyKind.VALUE:
                        yield self._finish(flight, Outcome.VALUE, reply.text, now)
                    elif reply.kind.is_device_error:
                        message = reply.text if reply.kind is ReplyKind.ERROR else data[:-1]
                        yield self._finish(flight, Outcome.DEVICE_ERROR, message, now)
                    else:
                        yield self._finish(flight, Outcome.CORRUPT, reply.problem.encode(), now)
                elif tag is not None and tag in finished:
                    if finished[tag]:
                        self._duplicate += 1
                    else:
                        self._late += 1
                else:
                    self._unmatched += 1
        finally:
            self._elapsed = time.monotonic() - self._start
            self._running = False

    def stats(self) -> SamplerStats:
        """The counts so far (of the whole run once it ended)."""
        elapsed = time.monotonic() - self._start if self._running else self._elapsed
        names = []
        for i, name in enumerate(self.names):
            times = self._times[i]
            gaps = [b - a for a, b in zip(times, times[1:])]
            names.append(NameStats(to_text(name), *self._counts[i],
                                   statistics.median(gaps) if gaps else 0.0,
                                   _p99(gaps) if gaps else 0.0))
        values = sum(c[0] for c in self._counts)
        return SamplerStats(names, self._sent, self._late, self._duplicate, self._unmatched,
                            elapsed, values / elapsed if elapsed > 0 else 0.0)


def csv_field(text: str) -> str:
    """A CSV field, quoted when it holds a comma or a double quote or begins or ends with a
    space (inner quotes doubled). ``text`` is already escaped, so it holds no line end."""
    if "," in text or '"' in text or text[:1] == " " or text[-1:] == " ":
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_row(sample: Sample) -> str:
    """The CSV line of a value sample."""
    from .frame import escape_text

    return (f"{sample.time:.6f},{csv_field(escape_text(to_bytes(sample.name)))},"
            f"{csv_field(escape_text(sample.raw))},{sample.round_trip:.6f}\n")


def csv_preamble(start: datetime.datetime, address: str) -> str:
    """The first two lines: the start's wall clock and the device, then the header."""
    stamp = start.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return f"# vartap recording started {stamp} from {address}\ntime_s,name,value,round_trip_s\n"


def record(sampler: Sampler, path: Union[str, "os.PathLike[str]"]) -> SamplerStats:
    """Runs ``sampler`` and writes its values to the CSV file ``path``; the file is complete and
    closed however the run ends (an interrupt, a failed link)."""
    samples = iter(sampler)
    assert sampler.start_time is not None
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(csv_preamble(sampler.start_time, sampler.device.address))
        for sample in samples:
            if sample.outcome is Outcome.VALUE:
                out.write(csv_row(sample))
    return sampler.stats()


__all__ = ["Outcome", "Sample", "NameStats", "SamplerStats", "Sampler", "record"]
