"""Sampling: the counts, the pipelining, the faults of a lossy link and the CSV recording."""
from __future__ import annotations

import csv
import io
import re
import threading
import time
from typing import Dict, List
from urllib.parse import urlsplit

import pytest

import vartap
from vartap.sampler import csv_field
from conftest import SOURCE
from helpers import FakeDevice, FaultProxy, Faults, request_fields, structured
from sampler_vectors import ScriptedLink, Vector, load, script_of

NAMES = ["count", "level", "offset", "total"]
VALUES = {"count": "42", "level": "-3", "offset": "1200", "total": "100000"}


def test_counts_of_a_clean_run(device: vartap.Device) -> None:
    sampler = device.sample(NAMES, fast=True, count=50)
    samples = list(sampler)
    stats = sampler.stats()
    assert [s.name for s in samples if s.outcome is vartap.Outcome.VALUE].count("count") == 50
    assert all(s.value == VALUES[s.name] for s in samples)
    assert stats.sent == 200 and stats.late == stats.duplicate == stats.unmatched == 0
    for name in NAMES:
        counts = stats.by_name(name)
        assert (counts.samples, counts.timeouts, counts.errors, counts.corrupt) == (50, 0, 0, 0)
        times = [s.time for s in samples if s.name == name]
        assert times == sorted(times) and len(set(times)) == 50
        assert 0 < counts.interval_median <= counts.interval_p99
    assert all(0 < s.round_trip < 5 for s in samples)
    assert stats.rate > 0 and stats.elapsed > 0


def test_the_rate_paces_the_rounds(device: vartap.Device) -> None:
    sampler = device.sample(["count", "level"], rate=20, count=10)
    samples = list(sampler)
    assert len(samples) == 20
    # Ten rounds at 20 a second: the last starts 0.45 s after the first, never sooner.
    assert samples[-1].time - samples[0].time >= 0.45 - 0.01
    assert sampler.stats().by_name("count").interval_median == pytest.approx(0.05, abs=0.03)


def test_the_duration_ends_the_run(device: vartap.Device) -> None:
    started = time.monotonic()
    sampler = device.sample(["count"], rate=50, duration=0.5)
    values = [s for s in sampler if s.outcome is vartap.Outcome.VALUE]
    assert 0.45 <= time.monotonic() - started < 10
    assert 10 <= len(values) <= 27
    assert sampler.stats().sent == len(values)


def test_names_the_device_lacks_are_counted_as_errors(device: vartap.Device) -> None:
    sampler = device.sample(["count", "nosuch"], fast=True, count=5)
    outcomes = [(s.name, s.outcome) for s in sampler]
    assert outcomes.count(("nosuch", vartap.Outcome.DEVICE_ERROR)) == 5
    assert outcomes.count(("count", vartap.Outcome.VALUE)) == 5
    assert sampler.stats().by_name("nosuch").errors == 5


class Holding:
    """A fake device that holds Reads back until `window` of them are waiting, then answers them
    all, so the test sees how many the sampler keeps in flight."""

    def __init__(self, window: int) -> None:
        self.window = window
        self.held: List[bytes] = []
        self.most = 0
        self.lock = threading.Lock()

    def __call__(self, request: bytes) -> List[bytes]:
        with self.lock:
            self.held.append(request)
            self.most = max(self.most, len(self.held))
            if len(self.held) < self.window:
                return []
            replies = [structured(request_fields(r)[0], b"V", request_fields(r)[2])
                       for r in self.held]
            self.held = []
            return replies


@pytest.mark.parametrize("window", [1, 5, 16])
def test_the_window_of_reads_in_flight(window: int) -> None:
    holding = Holding(window)
    fake = FakeDevice(holding)
    try:
        with vartap.connect(fake.address, timeout=5, window=window) as device:
            sampler = device.sample(["a", "b", "c"], fast=True, count=window * 2)
            samples = list(sampler)
        assert holding.most == window
        assert len(samples) == window * 6
        assert all(s.outcome is vartap.Outcome.VALUE and s.value == s.name for s in samples)
        tags = {request_fields(r)[0] for r in fake.requests}
        assert len(tags) == len(fake.requests) and max(len(t) for t in tags) <= 2
    finally:
        fake.close()


SAMPLER_VECTORS = load(SOURCE / "tests" / "vectors" / "sampler.txt")
OUTCOMES = {"value": vartap.Outcome.VALUE, "timeout": vartap.Outcome.TIMEOUT,
            "error": vartap.Outcome.DEVICE_ERROR, "corrupt": vartap.Outcome.CORRUPT}


def in_range(got: int, want) -> bool:
    return want[0] <= got <= want[1]


@pytest.mark.parametrize("vector", SAMPLER_VECTORS, ids=[v.name for v in SAMPLER_VECTORS])
def test_the_shared_sampler_vectors(vector: Vector) -> None:
    """Each row of tests/vectors/sampler.txt, as the C++ sampler's tests run it."""
    sent_values: Dict[bytes, set] = {}
    link = ScriptedLink(vector.byte_link, script_of(vector, sent_values))
    device = vartap.Device(link, timeout=vector.timeout_ms / 1000, window=vector.window)
    sampler = device.sample(vector.names, fast=True, count=vector.rounds)
    samples = list(sampler)
    stats = sampler.stats()
    where = f"sampler.txt:{vector.line}"

    # What holds for any script.
    assert len(link.requests) == stats.sent, where
    names = [name for _, name in link.requests]
    assert names == [vector.names[i % len(vector.names)] for i in range(len(names))], where
    assert len(samples) == stats.sent, f"{where}: every Read ends as one outcome"
    if vector.byte_link:
        assert link.discards == len(link.requests), where
    taken: Dict[bytes, List[bytes]] = {}
    for sample in samples:
        if sample.outcome is vartap.Outcome.VALUE:
            name = vector.names[sample.index]
            assert sample.raw in sent_values.get(name, set()), f"{where}: {name!r} took {sample.raw!r}"
            taken.setdefault(name, []).append(sample.raw)

    # What the row says.
    for key, want in vector.totals.items():
        assert in_range(getattr(stats, key), want), f"{where}: {key} is {getattr(stats, key)}"
    for name, counts in vector.per_name.items():
        got = stats.names[vector.names.index(name)]
        for key, want in counts.items():
            assert in_range(getattr(got, key), want), f"{where}: {name!r} {key} is {getattr(got, key)}"
    for name, texts in vector.texts.items():
        assert sorted(taken.get(name, [])) == sorted(texts), where
    for expected, sample in ((vector.first, samples[0] if samples else None),
                             (vector.last, samples[-1] if samples else None)):
        if expected is not None:
            assert sample is not None and sample.outcome is OUTCOMES[expected[0]], where
            assert expected[1] is None or sample.raw == expected[1], where
    if vector.in_flight is not None:
        assert link.most_unanswered == vector.in_flight, where
    if vector.reuse_after_ms is not None:
        first_tag = link.requests[0][0]
        reuse = next(i for i in range(1, len(link.requests)) if link.requests[i][0] == first_tag)
        assert link.sent_at[reuse] - link.sent_at[0] >= vector.reuse_after_ms / 1000, where


def proxied(udp_host, faults: Faults) -> FaultProxy:
    parts = urlsplit(udp_host.address)
    return FaultProxy((parts.hostname, parts.port), faults)


def run_through(proxy: FaultProxy, window: int, rounds: int, timeout: float = 1.0):
    with vartap.connect(proxy.address, timeout=timeout, window=window) as device:
        sampler = device.sample(NAMES, fast=True, count=rounds)
        samples = list(sampler)
    time.sleep(0.1)
    return samples, sampler.stats()


def assert_only_true_values(samples: List[vartap.Sample], stats: vartap.SamplerStats) -> None:
    values = [s for s in samples if s.outcome is vartap.Outcome.VALUE]
    wrong = [(s.name, s.value) for s in values if s.value != VALUES[s.name]]
    assert wrong == [], "a value recorded under another name, or damaged"
    assert len(samples) == stats.sent, "every request ends as exactly one outcome"


def outcome_count(stats: vartap.SamplerStats, what: str) -> int:
    return sum(getattr(n, what) for n in stats.names)


@pytest.mark.parametrize("seed", [1, 2])
def test_dropped_datagrams_are_exactly_the_timeouts(udp_host, seed: int) -> None:
    proxy = proxied(udp_host, Faults(seed=seed, drop_request=0.05, drop_reply=0.05))
    try:
        samples, stats = run_through(proxy, window=16, rounds=100)
    finally:
        proxy.close()
    lost = proxy.counts.dropped_requests + proxy.counts.dropped_replies
    assert lost > 0
    assert outcome_count(stats, "timeouts") == lost
    assert outcome_count(stats, "samples") == stats.sent - lost
    assert stats.late == stats.duplicate == stats.unmatched == 0
    assert_only_true_values(samples, stats)


def test_duplicated_and_reordered_replies_are_never_taken_twice(udp_host) -> None:
    proxy = proxied(udp_host, Faults(seed=3, duplicate_reply=0.05, reorder_reply=0.1))
    try:
        samples, stats = run_through(proxy, window=16, rounds=100)
    finally:
        proxy.close()
    assert proxy.counts.duplicated_replies > 0 and proxy.counts.reordered_replies > 0
    assert stats.duplicate == proxy.counts.duplicated_replies
    assert outcome_count(stats, "samples") == stats.sent == 400
    assert_only_true_values(samples, stats)


@pytest.mark.parametrize("seed", [5, 6])
def test_a_flipped_byte_is_always_caught(udp_host, seed: int) -> None:
    """One Read in flight, so a damaged tag cannot name another request still out."""
    proxy = proxied(udp_host, Faults(seed=seed, flip_request=0.1, flip_reply=0.1))
    try:
        samples, stats = run_through(proxy, window=1, rounds=40, timeout=0.5)
    finally:
        proxy.close()
    flipped_requests = proxy.counts.flipped_requests
    flipped_replies = proxy.counts.flipped_replies
    assert flipped_requests > 0 and flipped_replies > 0
    assert_only_true_values(samples, stats)
    assert outcome_count(stats, "samples") == stats.sent - flipped_requests - flipped_replies
    # A damaged request gets the device's CHECKSUM_ERROR (or INVALID); a damaged reply is
    # corrupt, or, with its tag damaged, another request's stray reply while its own times out.
    assert outcome_count(stats, "errors") == flipped_requests
    caught = outcome_count(stats, "corrupt") + stats.unmatched + stats.late + stats.duplicate
    assert caught == flipped_replies
    assert outcome_count(stats, "timeouts") == flipped_replies - outcome_count(stats, "corrupt")


def test_every_fault_at_once_with_a_full_window(udp_host) -> None:
    proxy = proxied(udp_host, Faults(seed=8, drop_request=0.03, drop_reply=0.03,
                                     duplicate_reply=0.03, reorder_reply=0.05, delay_reply=0.02,
                                     delay=0.5, flip_request=0.03, flip_reply=0.03))
    try:
        started = time.monotonic()
        samples, stats = run_through(proxy, window=16, rounds=150, timeout=0.25)
    finally:
        proxy.close()
    assert time.monotonic() - started < 60
    assert_only_true_values(samples, stats)


def test_a_device_that_comes_back_is_sampled_again(udp_host) -> None:
    proxy = proxied(udp_host, Faults())
    try:
        with vartap.connect(proxy.address, timeout=0.3, window=16) as device:
            outcomes = []
            for sample in device.sample(["count"], rate=100, duration=4):
                outcomes.append(sample.outcome)
                if len(outcomes) == 20:
                    proxy.faults.drop_request = 1.0
                if len(outcomes) == 40:
                    proxy.faults.drop_request = 0.0
    finally:
        proxy.close()
    first_timeout = outcomes.index(vartap.Outcome.TIMEOUT)
    assert vartap.Outcome.VALUE in outcomes[first_timeout + 20:]


@pytest.mark.parametrize("text,field", [
    ("42", "42"), ("a,b", '"a,b"'), ('say "hi"', '"say ""hi"""'), (" lead", '" lead"'),
    ("trail ", '"trail "'), ("in side", "in side"), ("", ""), ("\\x01", "\\x01"),
])
def test_csv_fields(text: str, field: str) -> None:
    assert csv_field(text) == field


def test_recording(device: vartap.Device, tmp_path) -> None:
    device.write("label", b' odd, "label"\x01\xff')
    path = tmp_path / "run.csv"
    stats = device.record(["count", "label"], path, fast=True, count=25)
    text = path.read_bytes().decode("utf-8")
    lines = text.split("\n")
    assert re.fullmatch(r"# vartap recording started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z "
                        r"from " + re.escape(device.address), lines[0])
    assert lines[1] == "time_s,name,value,round_trip_s"
    assert "\r" not in text and lines[-1] == ""
    rows = list(csv.reader(io.StringIO("\n".join(lines[1:]))))
    assert rows[0] == ["time_s", "name", "value", "round_trip_s"]
    body = rows[1:-1] if rows[-1] == [] else rows[1:]
    assert len(body) == 50 == stats.sent
    for time_s, name, value, round_trip in body:
        assert re.fullmatch(r"\d+\.\d{6}", time_s) and re.fullmatch(r"\d+\.\d{6}", round_trip)
        assert value == {"count": "42", "label": ' odd, "label"\\x01\\xff'}[name]
    assert '," odd, ""label""\\x01\\xff",' in text


def shared_proxy(udp_host, **faults):
    """The project's fault proxy (tests/support/fault_proxy.py), run in this process."""
    import importlib.util

    from conftest import SOURCE

    spec = importlib.util.spec_from_file_location(
        "fault_proxy", SOURCE / "tests" / "support" / "fault_proxy.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # type: ignore[union-attr]
    parts = urlsplit(udp_host.address)
    proxy = module.FaultProxy((parts.hostname, parts.port), **faults)
    return proxy, f"udp://127.0.0.1:{proxy.start()}"


@pytest.mark.parametrize("seed", [11, 12])
def test_the_shared_proxy_s_flipped_replies_are_always_caught(udp_host, seed: int) -> None:
    proxy, address = shared_proxy(udp_host, seed=seed, reply={"flip": 0.2})
    try:
        with vartap.connect(address, timeout=0.5, window=1) as device:
            sampler = device.sample(NAMES, fast=True, count=40)
            samples = list(sampler)
    finally:
        counts = proxy.stop()
    stats = sampler.stats()
    flips = counts["reply"]["flip"]
    assert flips > 0
    assert_only_true_values(samples, stats)
    assert outcome_count(stats, "samples") == stats.sent - flips
    assert outcome_count(stats, "corrupt") + stats.unmatched + stats.late + stats.duplicate == flips


def test_the_shared_proxy_s_flipped_requests_are_refused_by_the_device(udp_host) -> None:
    proxy, address = shared_proxy(udp_host, seed=13, request={"flip": 0.2})
    try:
        with vartap.connect(address, timeout=0.5, window=1) as device:
            sampler = device.sample(NAMES, fast=True, count=40)
            samples = list(sampler)
    finally:
        counts = proxy.stop()
    stats = sampler.stats()
    refused = counts["request"]["flip"] - counts["request"]["flip_last"]
    assert refused > 0
    assert_only_true_values(samples, stats)
    assert outcome_count(stats, "errors") == refused
    assert outcome_count(stats, "samples") == stats.sent - refused


def test_a_host_that_restarts_is_sampled_again(request: pytest.FixtureRequest) -> None:
    from vartap.pytest_plugin import HostProcess, host_program

    program = host_program(request.config)
    host = HostProcess([program, "--port", "0"])
    port = host.address.rsplit(":", 1)[1]
    outcomes = []
    try:
        with vartap.connect(host.address, timeout=0.5) as device:
            for sample in device.sample(["count"], rate=50, duration=6):
                outcomes.append(sample.outcome)
                if len(outcomes) == 20:
                    host.stop()  # "port unreachable" from now on: timeouts, not an end
                elif len(outcomes) == 35:
                    host = HostProcess([program, "--port", port])
    finally:
        host.stop()
    assert vartap.Outcome.TIMEOUT in outcomes[20:35]
    assert outcomes[-10:] == [vartap.Outcome.VALUE] * 10


def test_the_quick_reply_check_takes_a_value_exactly_when_parse_reply_does() -> None:
    """Every reply one byte away from a good one (changed, or one more): the sampler's quick
    check gives a value exactly when the full parser does, and the same value."""
    from vartap.sampler import quick_value

    checked = values = 0
    for tag in (b"0A", b"z"):
        for value in (b"-1234", b"", b"caf\xc3\xa9", b"9" * 20):
            good = structured(tag, b"V", value)
            for at in range(len(tag), len(good) + 1):
                for byte in (0, 10, 45, 48, 57, 86, 120, 32, 0x80, 0xFF, None):
                    if byte is None:
                        reply = good[:at] + b"5" + good[at:]
                    elif at < len(good):
                        reply = good[:at] + bytes([byte]) + good[at + 1:]
                    else:
                        continue
                    parsed = vartap.parse_reply(reply, tag, b"R")
                    expected = parsed.text if parsed.kind is vartap.ReplyKind.VALUE else None
                    assert quick_value(reply, len(tag)) == expected, reply
                    checked += 1
                    values += expected is not None
    assert values > 20 and checked - values > 200
