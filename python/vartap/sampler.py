"""Many Reads at a rate, each matched to its request by tag, timestamped and counted: the same
pipelining and the same counts as the C++ sampler (``vartap/sampler.h``).

Over UDP up to ``window`` Reads are in flight at once; a byte link carries one at a time. The
names are read round-robin, a whole round every ``1 / rate`` seconds (or as fast as the link
allows). Every Read ends as one outcome (a value, a timeout, a device error or a corrupt reply),
except those still in flight when the iteration is stopped early. A good reply to a Read that had
timed out counts as late, a second good reply to an answered one as a duplicate, anything else
that answers no Read in flight as unmatched; none is ever taken for another sample.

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
from typing import TYPE_CHECKING, Deque, Iterable, Iterator, List, Optional, Tuple, Union

from .errors import NoDevice, UsageError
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


_FREE, _IN_FLIGHT, _ANSWERED, _TIMED_OUT = range(4)


@dataclass
class _Slot:
    """One tag and the Read that holds it."""
    state: int = _FREE
    name: int = 0
    sent: float = 0.0
    until: float = 0.0  # in flight: its deadline; timed out: reusable after
    serial: int = 0


@dataclass
class _Untagged:
    """An INVALID or CHECKSUM_ERROR waiting to be put against a Read."""
    candidates: List[Tuple[int, int]]  # (slot, serial) of the Reads in flight when it came
    message: bytes
    arrival: float
    ambiguous: bool = False  # a candidate timed out: it can no longer be put against one


def _p99(values: List[float]) -> float:
    ordered = sorted(values)
    rank = max(0, -(-99 * len(ordered) // 100) - 1)  # nearest rank
    return ordered[rank]


class Sampler:
    """Made by :meth:`vartap.Device.sample`; iterate it once.

    Tags are two characters over UDP (one on a byte link); a tag is not reused while its Read is
    in flight, nor for a timeout after it timed out, so a late reply is known as late. A reply is
    taken only for the Read in flight with its tag, and only when its checksum, shape and letter
    answer a Read. INVALID and CHECKSUM_ERROR carry no tag: one is put against a Read only when
    it is certain (of the Reads in flight when it came, every other one has since had its own
    tagged reply); when one of them times out first, the error counts as unmatched and the Read
    as a timeout. On a byte link whatever is waiting is discarded before each send."""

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
        if not 1 <= window <= MAX_WINDOW or timeout <= 0:
            raise UsageError(f"window must be 1 to {MAX_WINDOW} and timeout above 0")
        self.device = device
        self.rate, self.fast, self.timeout = rate, fast, timeout
        self.duration, self.count = duration, count
        self._byte_link = device.transport.is_byte_link
        self.window = 1 if self._byte_link else window
        #: The wall clock of the start (UTC), set when the iteration starts.
        self.start_time: Optional[datetime.datetime] = None
        self._start = 0.0
        self._end: Optional[float] = None
        self._counts = [[0, 0, 0, 0] for _ in self.names]
        self._times: List[List[float]] = [[] for _ in self.names]
        self._sent = self._late = self._duplicate = self._unmatched = 0
        one = [TAG_CHARACTERS[i:i + 1] for i in range(len(TAG_CHARACTERS))]
        self._tags = one if self._byte_link else [a + b for a in one for b in one]
        self._slot_of = {tag: i for i, tag in enumerate(self._tags)}
        self._slots = [_Slot() for _ in self._tags]
        self._next_slot = 0
        self._in_flight = 0
        self._serial = 0
        self._order: Deque[Tuple[int, int]] = collections.deque()
        self._untagged: List[_Untagged] = []
        self._heard = False
        self._out: List[Sample] = []

    def __iter__(self) -> Iterator[Sample]:
        if self.start_time is not None:
            raise UsageError("a sampler runs once; make another with Device.sample")
        self.start_time = datetime.datetime.now(datetime.timezone.utc)
        self._start = time.monotonic()
        return self._run()

    def _is_in_flight(self, entry: Tuple[int, int]) -> bool:
        slot = self._slots[entry[0]]
        return slot.state == _IN_FLIGHT and slot.serial == entry[1]

    def _resolve(self, index: int, outcome: Outcome, raw: bytes, arrival: float) -> None:
        slot = self._slots[index]
        round_trip = arrival - slot.sent
        if outcome is Outcome.TIMEOUT:
            stamp = slot.sent - self._start
            slot.state = _TIMED_OUT
            slot.until = arrival + self.timeout  # kept out of use, so a late reply is known
        else:
            stamp = (slot.sent + arrival) / 2 - self._start
            slot.state = _ANSWERED
        self._in_flight -= 1
        column = {Outcome.VALUE: 0, Outcome.TIMEOUT: 1, Outcome.DEVICE_ERROR: 2,
                  Outcome.CORRUPT: 3}[outcome]
        self._counts[slot.name][column] += 1
        if outcome is Outcome.VALUE:
            self._times[slot.name].append(stamp)
        self._out.append(Sample(slot.name, to_text(self.names[slot.name]), outcome, to_text(raw),
                                raw, stamp, round_trip))
        if self._untagged:
            self._settle()

    def _settle(self) -> None:
        """Puts waiting untagged errors against Reads when it is forced: each answers one of the
        Reads in flight when it came, and each Read gets one reply, so when a group of errors
        sharing candidates has no more candidates left unanswered than it has errors, each of
        those Reads got one of them (and any errors over are unmatched)."""
        if getattr(self, "_settling", False):
            return
        self._settling = True
        try:
            changed = True
            while changed:
                changed = False
                for error in self._untagged:
                    for index, serial in error.candidates:
                        slot = self._slots[index]
                        if slot.serial == serial and slot.state == _TIMED_OUT:
                            error.ambiguous = True
                    error.candidates = [c for c in error.candidates if self._is_in_flight(c)]
                group = list(range(len(self._untagged)))
                for i in range(len(self._untagged)):
                    for j in range(i):
                        if set(self._untagged[i].candidates) & set(self._untagged[j].candidates):
                            source, target = group[i], group[j]
                            group = [target if g == source else g for g in group]
                for g in range(len(group)):
                    members = [i for i in range(len(group)) if group[i] == g]
                    reads: List[Tuple[int, int]] = []
                    for i in members:
                        reads.extend(c for c in self._untagged[i].candidates if c not in reads)
                    ambiguous = any(self._untagged[i].ambiguous for i in members)
                    if not members or len(reads) > len(members) or (ambiguous and reads):
                        continue
                    messages = {self._untagged[i].message for i in members}
                    message = messages.pop() if len(messages) == 1 else b"INVALID or CHECKSUM_ERROR"
                    arrival = max(self._untagged[i].arrival for i in members)
                    self._untagged = [e for i, e in enumerate(self._untagged) if i not in members]
                    self._unmatched += len(members) - len(reads)
                    for index, _ in reads:
                        self._resolve(index, Outcome.DEVICE_ERROR, message, arrival)
                    changed = True
                    break
        finally:
            self._settling = False

    def _expire(self, now: float) -> None:
        while self._order:
            index, serial = self._order[0]
            slot = self._slots[index]
            if slot.state != _IN_FLIGHT or slot.serial != serial:
                self._order.popleft()  # answered already
                continue
            if slot.until > now:
                return
            self._order.popleft()
            self._resolve(index, Outcome.TIMEOUT, b"", now)

    def _free_slot(self, now: float) -> Optional[int]:
        """The next tag in turn that no Read holds, so that a tag comes back as late as it can."""
        for _ in range(len(self._slots)):
            index = self._next_slot
            self._next_slot = (self._next_slot + 1) % len(self._slots)
            slot = self._slots[index]
            if slot.state == _IN_FLIGHT or (slot.state == _TIMED_OUT and slot.until > now):
                continue
            return index
        return None

    def _send(self, index: int, name: int) -> None:
        transport = self.device.transport
        frame = build_request(self._tags[index], [b"R", self.names[name]])
        if self._byte_link:
            transport.discard()  # what waits answers no Read of ours: a stale INVALID has no tag
        sent = time.monotonic()
        try:
            transport.send(frame)
        except NoDevice:
            # Once the device has answered, "unreachable" is a device gone for a while: the Read
            # times out like any unanswered one, and sampling goes on until it is back.
            if not self._heard:
                raise
        self._serial += 1
        slot = self._slots[index]
        slot.state, slot.name, slot.sent = _IN_FLIGHT, name, sent
        slot.until, slot.serial = sent + self.timeout, self._serial
        self._order.append((index, self._serial))
        self._in_flight += 1
        self._sent += 1

    def _handle(self, data: bytes, arrival: float) -> None:
        self._heard = True
        if data in (b"INVALID\n", b"CHECKSUM_ERROR\n"):
            candidates = [e for e in self._order if self._is_in_flight(e)]
            self._untagged.append(_Untagged(candidates, data[:-1], arrival))
            self._settle()
            return
        tag = reply_tag(data)
        index = self._slot_of.get(tag) if tag is not None else None
        if index is None:
            self._unmatched += 1
            return
        reply = parse_reply(data, tag, b"R")  # type: ignore[arg-type]
        if reply.kind is ReplyKind.MALFORMED:
            # A well-formed E is the device's refusal, not a corrupted reply.
            anything = parse_reply(data, tag, b"")  # type: ignore[arg-type]
            if anything.kind is ReplyKind.ERROR:
                reply = anything
        slot = self._slots[index]
        if slot.state == _IN_FLIGHT:
            if reply.kind is ReplyKind.VALUE:
                self._resolve(index, Outcome.VALUE, reply.text, arrival)
            elif reply.kind is ReplyKind.ERROR:
                self._resolve(index, Outcome.DEVICE_ERROR, reply.text, arrival)
            else:
                self._resolve(index, Outcome.CORRUPT,
                              (reply.problem or reply.kind.value).encode(), arrival)
            return
        # Only a reply that passes its checks says that its Read was answered twice, or late.
        good = reply.kind in (ReplyKind.VALUE, ReplyKind.ERROR)
        if good and slot.state == _ANSWERED:
            self._duplicate += 1
        elif good and slot.state == _TIMED_OUT:
            self._late += 1
        else:
            self._unmatched += 1

    def _run(self) -> Iterator[Sample]:
        transport = self.device.transport
        names = len(self.names)
        limit = None if self.count is None else self.count * names
        send_until = None if self.duration is None else self._start + self.duration
        period = 0.0 if self.fast else 1.0 / self.rate
        round_due = self._start
        issued = next_name = 0
        try:
            while True:
                now = time.monotonic()
                self._expire(now)
                yield from self._drain()
                sending = (limit is None or issued < limit) and \
                    (send_until is None or now < send_until)
                if not sending and self._in_flight == 0:
                    break
                tags_short = False
                while sending and self._in_flight < self.window and \
                        (self.fast or round_due <= now):
                    index = self._free_slot(now)
                    if index is None:
                        tags_short = True
                        break
                    self._send(index, next_name)
                    now = time.monotonic()
                    issued += 1
                    next_name += 1
                    if next_name == names:
                        next_name = 0
                        round_due += period
                        # Behind by more than a round (a slow link): go on from now rather than
                        # send the missed rounds in a burst.
                        if round_due + period < now:
                            round_due = now
                    sending = (limit is None or issued < limit) and \
                        (send_until is None or now < send_until)
                wake = now + 0.05
                if self._order:
                    wake = min(wake, self._slots[self._order[0][0]].until)
                if sending and self._in_flight < self.window and not tags_short:
                    if not self.fast:
                        wake = min(wake, round_due)
                    if send_until is not None:
                        wake = min(wake, send_until)
                if tags_short:
                    wake = min(wake, now + 0.001)
                try:
                    data = transport.receive(wake)
                except NoDevice:
                    if not self._heard:
                        raise
                    continue
                if data is not None:
                    self._handle(data, time.monotonic())
                    yield from self._drain()
        finally:
            self._end = time.monotonic()

    def _drain(self) -> Iterator[Sample]:
        while self._out:
            yield self._out.pop(0)

    def stats(self) -> SamplerStats:
        """The counts so far (of the whole run once it ended)."""
        end = self._end if self._end is not None else time.monotonic()
        elapsed = end - self._start if self.start_time is not None else 0.0
        names = []
        for i, name in enumerate(self.names):
            times = self._times[i]
            gaps = [max(0.0, b - a) for a, b in zip(times, times[1:])]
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
