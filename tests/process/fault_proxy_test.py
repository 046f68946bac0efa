#!/usr/bin/env python3
"""The fault proxy's own tests: what it says it did is what a peer sees through it, against a real
vartap-host.

    fault_proxy_test.py --host PATH [unittest args]
"""
import argparse
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fault_proxy import FaultProxy  # noqa: E402
from harness import Process, frame, signed_checksum  # noqa: E402

ARGS = None
PROXY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "fault_proxy.py")
N = 400


def good_reply(data, tag):
    """A V reply with this tag and a checksum that verifies."""
    if not data.endswith(b"\n"):
        return False
    fields = data[:-1].split(b"\0")
    if len(fields) != 4 or fields[0] != tag or fields[1] != b"V":
        return False
    covered = data[:-1 - len(fields[-1])]
    try:
        return int(fields[-1]) == signed_checksum(covered)
    except ValueError:
        return False


class ProxyCase(unittest.TestCase):
    def setUp(self):
        host = Process([ARGS.host, "--port", "0"])
        self.addCleanup(host.stop)
        out = host.read_until(b"\n", timeout=10).decode()
        self.target = ("127.0.0.1", int(out.split("port ")[1].split()[0]))
        self.peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.peer.bind(("127.0.0.1", 0))
        self.peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.addCleanup(self.peer.close)

    def proxy(self, **kwargs):
        proxy = FaultProxy(self.target, seed=kwargs.pop("seed", 7), **kwargs)
        port = proxy.start()
        self.addCleanup(proxy.stop)
        return proxy, ("127.0.0.1", port)

    def burst(self, address, count=N, quiet=1.0):
        """Sends `count` Reads of `count`, tagged 0..count-1, at once; returns (tag, reply, round
        trip) in order of arrival, once nothing came for `quiet` seconds."""
        sent = {}
        for i in range(count):
            if i % 50 == 49:
                time.sleep(0.02)  # so that no socket buffer on the way overflows
            sent[str(i).encode()] = time.monotonic()
            self.peer.sendto(frame(str(i).encode(), b"R", b"count"), address)
        replies = []
        while select.select([self.peer], [], [], quiet)[0]:
            data = self.peer.recv(4096)
            tag = data.split(b"\0", 1)[0]
            replies.append((tag, data, time.monotonic() - sent.get(tag, 0)))
        return replies


class CountsTest(ProxyCase):
    def test_drops_are_exactly_the_missing_replies(self):
        proxy, address = self.proxy(request={"drop": 0.2}, reply={"drop": 0.15})
        replies = self.burst(address)
        counts = proxy.stop()
        lost = counts["request"]["drop"] + counts["reply"]["drop"]
        self.assertGreater(counts["request"]["drop"], 0)
        self.assertGreater(counts["reply"]["drop"], 0)
        self.assertEqual(len(replies), N - lost)
        self.assertTrue(all(good_reply(data, tag) for tag, data, _ in replies))
        self.assertEqual(counts["request"]["received"], N)
        self.assertEqual(counts["request"]["forwarded"], N - counts["request"]["drop"])
        self.assertEqual(counts["reply"]["received"], N - counts["request"]["drop"])

    def test_duplicates_are_exactly_the_extra_replies(self):
        proxy, address = self.proxy(request={"duplicate": 0.1}, reply={"duplicate": 0.1})
        replies = self.burst(address)
        counts = proxy.stop()
        extra = counts["request"]["duplicate"] + counts["reply"]["duplicate"]
        self.assertGreater(counts["request"]["duplicate"], 0)
        self.assertGreater(counts["reply"]["duplicate"], 0)
        self.assertEqual(len(replies), N + extra)
        self.assertEqual({tag for tag, _, _ in replies}, {str(i).encode() for i in range(N)})

    def test_flips_are_exactly_the_replies_that_fail_their_checks(self):
        # One direction at a time: a flipped request's error reply flipped again is one bad reply.
        for direction in ("request", "reply"):
            with self.subTest(direction):
                proxy, address = self.proxy(**{direction: {"flip": 0.1}})
                replies = self.burst(address)
                counts = proxy.stop()
                self.assertGreater(counts[direction]["flip"], 0)
                self.assertEqual(len(replies), N)
                bad = [data for tag, data, _ in replies if not good_reply(data, tag)]
                # vartap-host reads a request's checksum up to the end of the datagram, whatever
                # byte ends it; a reply with a flipped line feed is caught.
                harmless = counts[direction]["flip_last"] if direction == "request" else 0
                self.assertEqual(len(bad), counts[direction]["flip"] - harmless, bad[:5])

    def test_reorders_are_exactly_the_swapped_neighbours(self):
        # A hold far longer than the burst's pauses, so only the last datagram can go out alone,
        # however late a loaded machine runs the proxy's timer.
        proxy, address = self.proxy(request={"reorder": 0.2}, hold_ms=1500)
        replies = self.burst(address, quiet=2.5)
        counts = proxy.stop()
        tags = [int(tag) for tag, _, _ in replies]
        self.assertEqual(sorted(tags), list(range(N)))
        swaps = sum(1 for a, b in zip(tags, tags[1:]) if a > b)
        self.assertGreater(counts["request"]["reorder"], 0)
        self.assertEqual(swaps, counts["request"]["reorder"])
        self.assertEqual(counts["request"]["held"], 0 if tags[-1] == N - 1 else 1)

    def test_a_lone_held_datagram_goes_after_hold_ms(self):
        proxy, address = self.proxy(reply={"reorder": 1.0}, hold_ms=200)
        [(tag, data, seconds)] = self.burst(address, count=1)
        self.assertTrue(good_reply(data, tag))
        self.assertGreaterEqual(seconds, 0.2)
        self.assertEqual(proxy.stop()["reply"]["held"], 1)

    def test_delayed_datagrams_arrive_late_and_whole(self):
        proxy, address = self.proxy(reply={"delay": 0.3}, delay_ms=300)
        replies = self.burst(address)
        counts = proxy.stop()
        self.assertEqual(len(replies), N)
        self.assertTrue(all(good_reply(data, tag) for tag, data, _ in replies))
        slow = sum(1 for _, _, seconds in replies if seconds >= 0.3)
        self.assertGreater(counts["reply"]["delay"], 0)
        self.assertGreaterEqual(slow, counts["reply"]["delay"])

    def test_the_same_seed_does_the_same_faults(self):
        first, address = self.proxy(seed=3, request={"drop": 0.3})
        a = {tag for tag, _, _ in self.burst(address)}
        second, address = self.proxy(seed=3, request={"drop": 0.3})
        b = {tag for tag, _, _ in self.burst(address)}
        self.assertEqual(a, b)
        self.assertEqual(first.stop(), second.stop())


class CommandLineTest(ProxyCase):
    def start(self, *args):
        proxy = Process([sys.executable, PROXY, "--target", "%s:%d" % self.target, *args])
        self.addCleanup(proxy.stop)
        line = proxy.read_until(b"\n", timeout=10).decode()
        self.assertRegex(line, r"^fault_proxy: listening on 127\.0\.0\.1 port \d+\n")
        return proxy, ("127.0.0.1", int(line.split("port ")[1]))

    def test_counts_on_sigusr1_and_at_sigterm(self):
        report = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"fault_proxy_{os.getpid()}.json")
        self.addCleanup(lambda: os.path.exists(report) and os.remove(report))
        proxy, address = self.start("--request-drop", "0.5", "--seed", "11", "--report", report)
        replies = self.burst(address, count=100, quiet=0.5)
        os.kill(proxy.proc.pid, signal.SIGUSR1)
        live = json.loads(proxy.read_until(b"}}\n", timeout=10).decode().splitlines()[1])
        self.assertEqual(live["request"]["received"], 100)
        self.assertEqual(len(replies), 100 - live["request"]["drop"])
        self.assertEqual(live["reply"]["drop"], 0)
        os.kill(proxy.proc.pid, signal.SIGTERM)
        self.assertEqual(proxy.wait(timeout=10), 0)
        final = json.loads(proxy.output.decode().splitlines()[-1])
        self.assertEqual(final, live)
        with open(report) as saved:
            self.assertEqual(json.load(saved), final)

    def test_probabilities_over_one_are_refused(self):
        done = subprocess.run([sys.executable, PROXY, "--target", "127.0.0.1:1", "--drop", "0.6",
                               "--request-flip", "0.5"], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertIn("add up to at most 1", done.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
