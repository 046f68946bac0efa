#!/usr/bin/env python3
"""`vartap watch` against a real vartap-host, directly, through the fault proxy and over a
pseudo-terminal: the counts it reports are exactly what the proxy did, no value is ever recorded
under the wrong name or corrupted, nothing hangs, and the recording survives Ctrl-C and a link
that fails.

    sampler_test.py --client PATH --host PATH [--client-wrapper PATH --windows] [unittest args]

--client-wrapper runs the client (wine, for a Windows client against a Linux host). --windows says
the client is a Windows program: Ctrl-C is its one stop (SIGTERM has no Windows form), and its
terminal is wine's console, which draws the progress line a character at a time.
"""
import argparse
import csv
import json
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fault_proxy import FaultProxy  # noqa: E402
from harness import Process  # noqa: E402

ARGS = None
CLIENT = []  # the client's command: its wrapper and its path
# Distinct values, so a value under the wrong name shows.
VALUES = {"count": "123456", "total": "-98765", "level": "-7", "offset": "321"}
NAMES = list(VALUES)
HEADER = re.compile(r"^# vartap recording started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z from "
                    r"(udp://127\.0\.0\.1:\d+|serial:///dev/pts/\d+)\n$")


def wait_until_linked(process, port, timeout=60):
    """Until `process` holds a UDP socket connected to 127.0.0.1:`port`: the client is past its
    start, which under wine takes about a second when wine's server has gone idle, and is about
    to sample."""
    wanted = f"0100007F:{port:04X}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not process.alive():
            raise AssertionError(f"the client ended before sampling: {process.output!r}")
        with open("/proc/net/udp") as table:
            if any(line.split()[2:4] == [wanted, "01"] for line in list(table)[1:]):
                return
        time.sleep(0.02)
    raise AssertionError(f"the client opened no socket to port {port} within {timeout} s")


def read_recording(path):
    with open(path, newline="") as f:
        first = f.readline()
        rows = list(csv.reader(f))
    return first, rows


class WatchCase(unittest.TestCase):
    def start_host(self, *args):
        host = Process([ARGS.host, *args])
        self.addCleanup(host.stop)
        out = host.read_until(b"\n", timeout=10).decode()
        return host, out

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vartap-watch-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.work], check=False))
        self.host, line = self.start_host("--port", "0")
        self.port = int(line.split("port ")[1])
        for name, value in VALUES.items():
            done = self.vartap(["--udp", f"127.0.0.1:{self.port}"], "write", name, value)
            self.assertEqual(done.returncode, 0, done)

    def vartap(self, link, *args, timeout=120, **kwargs):
        return subprocess.run([*CLIENT, *link, *args], capture_output=True, timeout=timeout,
                              **kwargs)

    def proxied(self, **faults):
        proxy = FaultProxy(("127.0.0.1", self.port), seed=faults.pop("seed", 5), **faults)
        port = proxy.start()
        self.addCleanup(proxy.stop)
        return proxy, ["--udp", f"127.0.0.1:{port}"]

    def record(self, link, *args, rounds=250, timeout_ms=1000):
        """watch of the four names to a CSV; returns (summary, rows)."""
        path = os.path.join(self.work, "run.csv")
        done = self.vartap(link, "--timeout", str(timeout_ms), "--json", "watch", *NAMES, "--fast",
                           "--count", str(rounds), "--csv", path, *args)
        self.assertEqual(done.returncode, 0, done)
        self.assertEqual(done.stderr, b"")
        summary = json.loads(done.stdout)
        first, rows = read_recording(path)
        self.assertRegex(first, HEADER)
        self.assertEqual(rows[0], ["time_s", "name", "value", "round_trip_s"])
        rows = rows[1:]
        self.assertEqual(len(rows), summary["samples"])
        self.assertEqual(summary["sent"], rounds * len(NAMES))
        outcomes = sum(n["samples"] + n["timeouts"] + n["errors"] + n["corrupt"]
                       for n in summary["names"])
        self.assertEqual(outcomes, summary["sent"], "a Read without an outcome")
        for row in rows:
            self.assertEqual(len(row), 4, row)
            self.assertEqual(row[2], VALUES[row[1]], f"wrong or corrupted value in {row}")
            self.assertRegex(row[0], r"^\d+\.\d{6}$")
            self.assertRegex(row[3], r"^\d+\.\d{6}$")
        per_name = {n["name"]: n["samples"] for n in summary["names"]}
        for name in NAMES:
            self.assertEqual(per_name[name], sum(1 for r in rows if r[1] == name))
        return summary, rows

    @staticmethod
    def lost(summary):
        return sum(n["timeouts"] + n["errors"] + n["corrupt"] for n in summary["names"])


class DirectTest(WatchCase):
    def test_fast_recording_is_complete_and_exact(self):
        summary, rows = self.record(["--udp", f"127.0.0.1:{self.port}"], rounds=2000)
        self.assertEqual(summary["samples"], 8000)
        self.assertEqual(self.lost(summary), 0)
        self.assertEqual(summary["late"] + summary["duplicate"] + summary["unmatched"], 0)
        times = [float(r[0]) for r in rows]
        self.assertLess(max(times), summary["elapsed"])
        for name in summary["names"]:
            self.assertGreater(name["interval_median"], 0)
            self.assertGreaterEqual(name["interval_p99"], name["interval_median"])

    def test_a_line_a_round_and_an_object_a_sample(self):
        link = ["--udp", f"127.0.0.1:{self.port}"]
        done = self.vartap(link, "watch", "count", "level", "--rate", "20", "--count", "3")
        self.assertEqual(done.returncode, 0, done)
        lines = done.stdout.decode().splitlines()
        self.assertEqual(len(lines), 3)
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z count=123456 level=-7$")
        done = self.vartap(link, "--json", "watch", "count", "level", "--count", "2",
                           "--interval", "10")
        objects = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([o["name"] for o in objects], ["count", "level"] * 2)
        self.assertEqual({o["value"] for o in objects}, {"123456", "-7"})
        self.assertTrue(all(o["outcome"] == "value" and o["round_trip"] >= 0 for o in objects))

    def test_a_name_the_device_refuses_fails_the_watch_but_not_the_others(self):
        path = os.path.join(self.work, "refused.csv")
        done = self.vartap(["--udp", f"127.0.0.1:{self.port}"], "--json", "watch", "nosuch",
                           "count", "--fast", "--count", "200", "--csv", path)
        self.assertEqual(done.returncode, 1, done)
        summary = json.loads(done.stdout)
        self.assertEqual(summary["names"][0]["errors"], 200)
        self.assertEqual(summary["names"][1]["samples"], 200)
        self.assertEqual(json.loads(done.stderr)["status"], 1)
        self.assertEqual(len(read_recording(path)[1]), 201)

    def test_ctrl_c_ends_it_normally_with_the_file_whole(self):
        path = os.path.join(self.work, "stopped.csv")
        for number in (signal.SIGINT,) if ARGS.windows else (signal.SIGINT, signal.SIGTERM):
            watch = Process([*CLIENT, "--udp", f"127.0.0.1:{self.port}", "--json", "watch",
                             *NAMES, "--fast", "--csv", path])
            self.addCleanup(watch.stop)
            wait_until_linked(watch, self.port)
            time.sleep(1.0)
            watch.proc.send_signal(number)
            self.assertEqual(watch.wait(timeout=10), 0)
            summary = json.loads(watch.output)
            with open(path, "rb") as f:
                data = f.read()
            self.assertTrue(data.endswith(b"\n"))
            rows = read_recording(path)[1][1:]
            self.assertEqual(len(rows), summary["samples"])
            self.assertGreater(len(rows), 100)
            self.assertTrue(all(r[2] == VALUES[r[1]] for r in rows))

    def test_a_device_that_goes_away_and_comes_back(self):
        path = os.path.join(self.work, "gap.csv")
        watch = Process([*CLIENT, "--udp", f"127.0.0.1:{self.port}", "--timeout", "200",
                         "--json", "watch", "count", "--rate", "50", "--duration", "4",
                         "--csv", path])
        self.addCleanup(watch.stop)
        wait_until_linked(watch, self.port)
        time.sleep(1.0)
        self.host.stop()
        time.sleep(1.0)
        self.host, _ = self.start_host("--port", str(self.port))
        self.assertEqual(watch.wait(timeout=30), 0, watch.output)
        summary = json.loads(watch.output)
        self.assertGreater(summary["names"][0]["timeouts"], 10)
        times = [float(r[0]) for r in read_recording(path)[1][1:]]
        self.assertTrue(any(t < 1.0 for t in times) and any(t > 2.5 for t in times), times[-3:])

    def test_nothing_at_the_address_fails_at_once(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            free = s.getsockname()[1]
        started = time.monotonic()
        done = self.vartap(["--udp", f"127.0.0.1:{free}"], "watch", "count", "--csv",
                           os.path.join(self.work, "none.csv"))
        self.assertEqual(done.returncode, 3, done)
        self.assertIn(b"no device at", done.stderr)
        self.assertLess(time.monotonic() - started, 5)

    def test_a_file_that_cannot_be_written(self):
        done = self.vartap(["--udp", f"127.0.0.1:{self.port}"], "watch", "count", "--count", "3",
                           "--csv", "/dev/full")
        self.assertEqual(done.returncode, 7, done)
        self.assertIn(b"cannot write the recording", done.stderr)
        done = self.vartap(["--udp", f"127.0.0.1:{self.port}"], "watch", "count", "--count", "3",
                           "--csv", os.path.join(self.work, "no", "such", "dir.csv"))
        self.assertEqual(done.returncode, 7, done)

    def test_progress_only_on_a_terminal(self):
        if ARGS.windows:
            self.skipTest("wine's console redraws the line, so the bytes on the terminal are its own")
        path = os.path.join(self.work, "progress.csv")
        args = [*CLIENT, "--udp", f"127.0.0.1:{self.port}", "watch", *NAMES, "--fast",
                "--duration", "1.5", "--csv", path]
        done = subprocess.run(args, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done)
        self.assertEqual(done.stderr, b"")
        self.assertIn(b"samples in", done.stdout)
        main, side = pty.openpty()
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=side)
        os.close(side)
        seen = b""
        while True:
            ready = select.select([main], [], [], 30)[0]
            try:
                chunk = os.read(main, 4096) if ready else b""
            except OSError:
                chunk = b""
            if not chunk:
                break
            seen += chunk
        os.close(main)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertRegex(seen, rb"\r\x1b\[K\d+ samples, \d+ a second, 0 lost")

    def test_usage_errors_send_nothing(self):
        for args in (["--rate", "0"], ["--rate", "1e3"], ["--rate", "abc"], ["--fast", "--rate", "5"],
                     ["--interval", "5", "--fast"], ["--window", "0"], ["--window", "257"],
                     ["--duration", "-1"], ["--duration", "2s"], ["--count", "0"]):
            with self.subTest(args=args):
                done = self.vartap(["--udp", "127.0.0.1:9"], "watch", "count", *args)
                self.assertEqual(done.returncode, 2, done)
        done = self.vartap(["--udp", "127.0.0.1:9", "--tag", "x"], "watch", "count")
        self.assertEqual(done.returncode, 2, done)
        # A name that cannot be sent leaves an earlier recording alone.
        path = os.path.join(self.work, "kept.csv")
        with open(path, "w") as f:
            f.write("earlier\n")
        done = self.vartap(["--udp", f"127.0.0.1:{self.port}"], "watch", "n" * 40, "--csv", path)
        self.assertEqual(done.returncode, 2, done)
        with open(path) as f:
            self.assertEqual(f.read(), "earlier\n")


class ProxyTest(WatchCase):
    def test_drops_are_exactly_the_timeouts(self):
        proxy, link = self.proxied(request={"drop": 0.04}, reply={"drop": 0.04})
        summary, _ = self.record(link)
        counts = proxy.stop()
        dropped = counts["request"]["drop"] + counts["reply"]["drop"]
        self.assertGreater(dropped, 0)
        self.assertEqual(sum(n["timeouts"] for n in summary["names"]), dropped)
        self.assertEqual(self.lost(summary), dropped)
        self.assertEqual(summary["late"] + summary["duplicate"] + summary["unmatched"], 0)

    def test_duplicates_are_counted_and_recorded_once(self):
        proxy, link = self.proxied(request={"duplicate": 0.05}, reply={"duplicate": 0.05})
        summary, _ = self.record(link)
        counts = proxy.stop()
        copies = counts["request"]["duplicate"] + counts["reply"]["duplicate"]
        self.assertEqual(summary["samples"], 1000)
        # The copies of the last replies may come after the watch has ended.
        self.assertLessEqual(summary["duplicate"], copies)
        self.assertGreaterEqual(summary["duplicate"], copies - 16)
        self.assertEqual(summary["late"] + summary["unmatched"], 0)

    def test_reordered_and_delayed_replies_are_matched_by_tag(self):
        proxy, link = self.proxied(request={"reorder": 0.1, "delay": 0.05},
                                   reply={"reorder": 0.1, "delay": 0.05}, delay_ms=50)
        summary, _ = self.record(link)
        counts = proxy.stop()
        self.assertGreater(counts["reply"]["reorder"] + counts["request"]["reorder"], 0)
        self.assertEqual(summary["samples"], 1000)
        self.assertEqual(summary["late"] + summary["duplicate"] + summary["unmatched"], 0)

    def test_replies_later_than_the_timeout_are_late_never_values(self):
        proxy, link = self.proxied(reply={"delay": 0.03}, delay_ms=1200)
        summary, _ = self.record(link, rounds=150, timeout_ms=500)
        counts = proxy.stop()
        self.assertGreater(counts["reply"]["delay"], 0)
        self.assertEqual(self.lost(summary), counts["reply"]["delay"])
        self.assertLessEqual(summary["late"], counts["reply"]["delay"])
        self.assertEqual(summary["duplicate"], 0)

    def test_flipped_requests_and_replies_are_lost_never_recorded(self):
        for direction in ("request", "reply"):
            with self.subTest(direction):
                proxy, link = self.proxied(**{direction: {"flip": 0.05}})
                summary, _ = self.record(link)
                counts = proxy.stop()
                flips = counts[direction]["flip"]
                self.assertGreater(flips, 0)
                # A request's last byte flipped is still answered (see fault_proxy.py).
                harmless = counts[direction]["flip_last"] if direction == "request" else 0
                self.assertEqual(self.lost(summary), flips - harmless, summary)

    def test_everything_at_once_holds_and_ends(self):
        faults = {"drop": 0.03, "duplicate": 0.03, "reorder": 0.05, "delay": 0.03, "flip": 0.03}
        proxy, link = self.proxied(request=faults, reply=faults, delay_ms=150, seed=9)
        started = time.monotonic()
        self.record(link, rounds=300, timeout_ms=400)
        proxy.stop()
        self.assertLess(time.monotonic() - started, 100)


class PtyTest(WatchCase):
    def test_over_a_pseudo_terminal(self):
        host, line = self.start_host("--pty")
        link = ["--serial", line.rsplit(" ", 1)[1].strip()]
        for name, value in VALUES.items():
            self.assertEqual(self.vartap(link, "write", name, value).returncode, 0)
        summary, _ = self.record(link, "--window", "16", rounds=100)
        self.assertEqual(summary["samples"], 400)
        self.assertEqual(summary["unmatched"], 0)

    def test_a_link_that_fails_ends_with_its_error_and_the_file_whole(self):
        host, line = self.start_host("--pty")
        path = os.path.join(self.work, "failed.csv")
        watch = Process([*CLIENT, "--serial", line.rsplit(" ", 1)[1].strip(), "--json",
                         "watch", "count", "--fast", "--csv", path])
        self.addCleanup(watch.stop)
        time.sleep(1.0)
        host.stop()
        self.assertEqual(watch.wait(timeout=20), 3)
        summary = json.loads(watch.output)
        rows = read_recording(path)[1][1:]
        self.assertGreater(len(rows), 10)
        self.assertEqual(len(rows), summary["samples"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--client-wrapper")
    parser.add_argument("--windows", action="store_true")
    ARGS, rest = parser.parse_known_args()
    CLIENT = [*([ARGS.client_wrapper] if ARGS.client_wrapper else []), ARGS.client]
    unittest.main(argv=[sys.argv[0], *rest])
