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
import re
import statistics
import time
from dataclasses import dataclass
from typing import (TYPE_CHECKING, Deque, Dict, Iterable, Iterator, List, NamedTuple, Optional,
                    Tuple, Union)

from .errors import NoDevice, UsageError
from .frame import PACKET_SIZE, ReplyKind, build_request, checksum, parse_reply, reply_tag
from .device import to_bytes, to_text
from .tags import sampler_tags
from .untagged import UNTAGGED_REPLIES, UntaggedErrors

if TYPE_CHECKING:
    from .device import Device

#: The most Reads in flight; far below the number of tags, so a tag is not reused while a late
#: reply to it may still come.
MAX_WINDOW = 256

#: Request frames kept ready, one for each tag and name, up to this many (beyond, each is built
#: when it is sent).
_FRAMES_KEPT = 1 << 16
#: Good V replies already checked, with their values, up to this many.
_REPLIES_KNOWN = 1 << 16


class Outcome(enum.Enum):
    """How one Read ended."""
    VALUE = "value"
    TIMEOUT = "timeout"
    DEVICE_ERROR = "device_error"
    CORRUPT = "corrupt"


# The outcomes by their column in the counts of a name.
_VALUE, _TIMEOUT, _DEVICE_ERROR, _CORRUPT = range(4)
_OUTCOMES = (Outcome.VALUE, Outcome.TIMEOUT, Outcome.DEVICE_ERROR, Outcome.CORRUPT)


class Sample(NamedTuple):
    """One Read's outcome (immutable). ``time`` is seconds since the start (monotonic clock), at
    the midpoint of the request's send and the reply's arrival; ``round_trip`` the seconds
    between them. ``value`` is the value text, or the device's message, or what was wrong;
    ``raw`` its bytes."""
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
_NEVER = float("inf")

_CHECKSUM_TEXT = re.compile(rb"-?[0-9]{1,5}")


def quick_value(data: bytes, width: int) -> Optional[bytes]:
    """The value of a well-formed V reply, ``TAG NUL V NUL VALUE NUL CHECKSUM LF`` with a tag of
    ``width`` characters, checked as :func:`~vartap.frame.parse_reply` checks it but without
    splitting it into fields (every reply of a run comes here); None for anything else, which
    parse_reply then judges."""
    if len(data) > PACKET_SIZE or data[-1:] != b"\n" or data[width:width + 3] != b"\0V\0":
        return None
    end = data.find(b"\0", width + 3)
    if end < 0:
        return None
    text = data[end + 1:-1]
    if _CHECKSUM_TEXT.fullmatch(text) is None:
        return None
    sent = int(text)
    if not -32768 <= sent <= 32767 or sent & 0xFFFF != checksum(data[:end + 1]):
        return None
    return data[width + 3:end]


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
        self._texts = [to_text(n) for n in self.names]
        self._counts = [[0, 0, 0, 0] for _ in self.names]
        self._times: List[List[float]] = [[] for _ in self.names]
        self._sent = self._late = self._duplicate = self._unmatched = 0
        self._width = 1 if self._byte_link else 2
        self._tags = sampler_tags(self._width)
        self._slot_of = {tag: i for i, tag in enumerate(self._tags)}
        slots = len(self._tags)
        # Each tag's slot, as parallel lists: its state, the name its Read is of, when it was
        # sent, its deadline while in flight (reusable after, once timed out), which send it is.
        self._state = [_FREE] * slots
        self._name = [0] * slots
        self._sent_at = [0.0] * slots
        self._until = [0.0] * slots
        self._serial = [0] * slots
        self._frames: Dict[int, bytes] = {}  # by slot * names + name
        self._name_count = len(self.names)
        self._transport_send = device.transport.send
        self._next_deadline = _NEVER  # no Read in flight times out before it
        self._known: Dict[bytes, bytes] = {}
        self._keep_frames = slots * len(self.names) <= _FRAMES_KEPT
        self._next_slot = 0
        self._in_flight = 0
        self._serials = 0
        self._order: Deque[Tuple[int, int]] = collections.deque()  # (slot, serial), oldest first
        self._untagged = UntaggedErrors()
        self._settling = False
        self._heard = False
        self._out: List[Sample] = []

    def __iter__(self) -> Iterator[Sample]:
        return (sample for batch in self.batches() for sample in batch)

    def batches(self) -> Iterator[List[Sample]]:
        """The samples as :meth:`__iter__` gives them, in lists of those known at once (one
        generator step for many samples: what :func:`record` uses). Each list is handed over
        and not touched again. Like iterating, this runs the sampler once."""
        if self.start_time is not None:
            raise UsageError("a sampler runs once; make another with Device.sample")
        self.start_time = datetime.datetime.now(datetime.timezone.utc)
        self._start = time.monotonic()
        return self._run()

    def _resolve(self, index: int, column: int, raw: bytes, arrival: float) -> None:
        """The Read holding ``index`` ends as the outcome of ``column``."""
        sent = self._sent_at[index]
        name = self._name[index]
        if column == _TIMEOUT:
            stamp = sent - self._start
            self._state[index] = _TIMED_OUT
            self._until[index] = arrival + self.timeout  # kept out of use, so a late reply is known
        else:
            stamp = (sent + arrival) / 2 - self._start
            self._state[index] = _ANSWERED
        self._in_flight -= 1
        self._counts[name][column] += 1
        if column == _VALUE:
            self._times[name].append(stamp)
        self._out.append(Sample(name, self._texts[name], _OUTCOMES[column],
                                raw.decode("utf-8", "surrogateescape"), raw, stamp,
                                arrival - sent))
        if self._untagged:
            self._untagged.ended((self._serial[index], index), column != _TIMEOUT)
            self._settle()

    def _settle(self) -> None:
        """Puts waiting untagged errors against the Reads they must answer."""
        if self._settling:
            return  # a _resolve below calls back here
        self._settling = True
        try:
            while self._untagged:
                settled = self._untagged.settle()
                if not settled.assigned and not settled.unmatched:
                    return
                self._unmatched += settled.unmatched
                for (_, index), message, arrival in settled.assigned:
                    self._resolve(index, _DEVICE_ERROR, message, arrival)
        finally:
            self._settling = False

    def _expire(self, now: float) -> None:
        """Times out the Reads whose deadline has come; keeps the deadline of the oldest left
        (no Read in flight has an earlier one: every Read waits the same time)."""
        order, state, serial, until = self._order, self._state, self._serial, self._until
        while order:
            index, sent = order[0]
            if state[index] != _IN_FLIGHT or serial[index] != sent:
                order.popleft()  # answered already
                continue
            if until[index] > now:
                self._next_deadline = until[index]
                return
            order.popleft()
            self._resolve(index, _TIMEOUT, b"", now)
        self._next_deadline = _NEVER

    def _free_slot(self, now: float) -> Optional[int]:
        """The next tag in turn that no Read holds, so that a tag comes back as late as it can."""
        state, until, slots = self._state, self._until, len(self._state)
        index = self._next_slot
        for _ in range(slots):
            kind = state[index]
            following = index + 1 if index + 1 < slots else 0
            if kind != _IN_FLIGHT and (kind != _TIMED_OUT or until[index] <= now):
                self._next_slot = following
                return index
            index = following
        self._next_slot = index
        return None

    def _send(self, index: int, name: int) -> float:
        """Sends a Read of ``name`` with the tag of ``index``; returns when it was sent."""
        key = index * self._name_count + name
        frame = self._frames.get(key)
        if frame is None:
            frame = build_request(self._tags[index], [b"R", self.names[name]])
            if self._keep_frames:
                self._frames[key] = frame
        if self._byte_link:
            self.device.transport.discard()  # what waits answers no Read: a stale INVALID has no tag
        sent = time.monotonic()
        try:
            self._transport_send(frame)
        except NoDevice:
            # Once the device has answered, "unreachable" is a device gone for a while: the Read
            # times out like any unanswered one, and sampling goes on until it is back.
            if not self._heard:
                raise
        self._serials += 1
        self._state[index] = _IN_FLIGHT
        self._name[index] = name
        self._sent_at[index] = sent
        self._until[index] = sent + self.timeout
        self._serial[index] = self._serials
        self._order.append((index, self._serials))
        if not self._in_flight:
            self._next_deadline = sent + self.timeout
        self._in_flight += 1
        self._sent += 1
        return sent

    def _handle(self, data: bytes, arrival: float) -> None:
        self._heard = True
        width = self._width
        index = self._slot_of.get(data[:width])
        if index is not None and self._state[index] == _IN_FLIGHT:
            # A device mostly sends the same few replies: each good one is checked once.
            value = self._known.get(data)
            if value is None:
                value = quick_value(data, width)
                if value is not None:
                    if len(self._known) >= _REPLIES_KNOWN:
                        self._known.clear()
                    self._known[data] = value
            if value is not None:
                self._resolve(index, _VALUE, value, arrival)
                return
        if data in UNTAGGED_REPLIES:
            state, serial = self._state, self._serial
            waiting = [(s, i) for i, s in self._order if state[i] == _IN_FLIGHT and serial[i] == s]
            self._untagged.arrived(data[:-1], arrival, waiting)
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
        state = self._state[index]
        if state == _IN_FLIGHT:
            if reply.kind is ReplyKind.VALUE:
                self._resolve(index, _VALUE, reply.text, arrival)
            elif reply.kind is ReplyKind.ERROR:
                self._resolve(index, _DEVICE_ERROR, reply.text, arrival)
            else:
                self._resolve(index, _CORRUPT,
                              (reply.problem or reply.kind.value).encode(), arrival)
            return
        # Only a reply that passes its checks says that its Read was answered twice, or late.
        good = reply.kind in (ReplyKind.VALUE, ReplyKind.ERROR)
        if good and state == _ANSWERED:
            self._duplicate += 1
        elif good and state == _TIMED_OUT:
            self._late += 1
        else:
            self._unmatched += 1

    def _run(self) -> Iterator[List[Sample]]:
        transport = self.device.transport
        monotonic = time.monotonic
        names = len(self.names)
        limit = None if self.count is None else self.count * names
        send_until = None if self.duration is None else self._start + self.duration
        fast, window, out = self.fast, self.window, self._out
        state, slots = self._state, len(self._state)
        period = 0.0 if fast else 1.0 / self.rate
        round_due = self._start
        issued = next_name = 0
        try:
            while True:
                now = monotonic()
                if now >= self._next_deadline:
                    self._expire(now)
                if out:
                    yield out
                    out = self._out = []
                sending = (limit is None or issued < limit) and \
                    (send_until is None or now < send_until)
                if not sending and self._in_flight == 0:
                    break
                tags_short = False
                while sending and self._in_flight < window and (fast or round_due <= now):
                    index = self._next_slot
                    kind = state[index]
                    if kind == _FREE or kind == _ANSWERED:  # mostly: the next tag is free
                        self._next_slot = index + 1 if index + 1 < slots else 0
                    else:
                        found = self._free_slot(now)
                        if found is None:
                            tags_short = True
                            break
                        index = found
                    now = self._send(index, next_name)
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
                wake = min(now + 0.05, self._next_deadline)
                if sending and self._in_flight < window and not tags_short:
                    if not fast:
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
                    self._handle(data, monotonic())
                    # Over UDP the replies that have come meanwhile, before the next sends: one
                    # turn of the loop for many replies (a byte link has one Read in flight).
                    more = 0 if self._byte_link else self._in_flight
                    while more > 0:
                        try:
                            data = transport.receive(0.0)
                        except NoDevice:
                            break
                        if data is None:
                            break
                        self._handle(data, monotonic())
                        more -= 1
                    if out:
                        yield out
                        out = self._out = []
        finally:
            self._end = time.monotonic()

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


def csv_preamble(start: datetime.datetime, address: str) -> str:
    """The first two lines: the start's wall clock and the device, then the header."""
    stamp = start.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return f"# vartap recording started {stamp} from {address}\ntime_s,name,value,round_trip_s\n"


def record(sampler: Sampler, path: Union[str, "os.PathLike[str]"]) -> SamplerStats:
    """Runs ``sampler`` and writes its values to the CSV file ``path``; the file is complete and
    closed however the run ends (an interrupt, a failed link)."""
    from .frame import escape_text

    batches = sampler.batches()
    assert sampler.start_time is not None
    names = [csv_field(escape_text(n)) for n in sampler.names]
    fields: Dict[bytes, str] = {}  # a value's field, for the values seen (a device repeats them)
    value = Outcome.VALUE
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(csv_preamble(sampler.start_time, sampler.device.address))
        for batch in batches:
            rows = []
            for sample in batch:
                if sample.outcome is value:
                    field = fields.get(sample.raw)
                    if field is None:
                        if len(fields) >= _REPLIES_KNOWN:
                            fields.clear()
                        field = fields[sample.raw] = csv_field(escape_text(sample.raw))
                    rows.append(f"{sample.time:.6f},{names[sample.index]},{field},"
                                f"{sample.round_trip:.6f}\n")
            out.write("".join(rows))
    return sampler.stats()


__all__ = ["Outcome", "Sample", "NameStats", "SamplerStats", "Sampler", "record"]
