#!/usr/bin/env python3
"""`vartap capture` against vartap-host's recorder (its 10 kHz signal thread): over UDP, through
the fault proxy, over a pseudo-terminal; a trigger that never comes, and a re-arm during a
download.

    capture_test.py --client VARTAP --host VARTAP_HOST [unittest args]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from capture_check import check_rising_capture, read_capture  # noqa: E402
from fault_proxy import FaultProxy  # noqa: E402
from harness import Process  # noqa: E402

ARGS = None
PERIOD_NS = 100000


class HostCase(unittest.TestCase):
    host_args = ["--recorder", "--port", "0"]

    def setUp(self):
        self.host = Process([ARGS.host, *self.host_args])
        line = self.host.read_until(b"\n", 20).decode()
        if "--pty" in self.host_args:
            self.link = ["--serial", re.search(r"(/dev/\S+)", line).group(1)]
        else:
            self.port = int(re.search(r"port (\d+)", line).group(1))
            self.link = ["--udp", f"127.0.0.1:{self.port}"]

    def tearDown(self):
        self.host.stop()

    def vartap(self, *args, link=None, timeout=120):
        return subprocess.run([ARGS.client, *(link or self.link), *args], capture_output=True, text=True,
                              timeout=timeout)

    def capture(self, *args, link=None):
        return self.vartap("capture", "--trigger", "wave", *args, link=link)

    def check_rising(self, level, pre, samples, link=None, *extra):
        done = self.capture("--level", str(level), "--pre", str(pre), "--samples", str(samples), *extra,
                            link=link)
        self.assertEqual(done.returncode, 0, done.stderr)
        check_rising_capture(self, done.stdout, level, pre, samples, PERIOD_NS)
        return done


class UdpCaptureTest(HostCase):
    def test_rising_edge_capture_is_exact(self):
        for level, pre, samples in ((50, 5, 40), (0, 100, 3000), (-20, 1, 2)):
            with self.subTest(level=level, pre=pre):
                self.check_rising(level, pre, samples)

    def test_float_channel_trigger(self):
        # phase rises through 0.5 at every tick % 16 == 8; the level goes as the float's bits.
        done = self.vartap("capture", "--trigger", "phase", "--level", "0.5", "--pre", "8", "--samples", "32")
        self.assertEqual(done.returncode, 0, done.stderr)
        _, header, rows = read_capture(done.stdout)
        self.assertEqual(header, ["time_s", "tick", "phase", "wave"])
        self.assertEqual([row[2] for row in rows[6:11]], ["0.375", "0.4375", "0.5", "0.5625", "0.625"])
        self.assertEqual(rows[8][0], "0.000000000")
        ticks = [int(row[1]) for row in rows]
        self.assertEqual(ticks, list(range(ticks[0], ticks[0] + 32)))
        self.assertEqual([float(row[2]) for row in rows], [(t % 16) / 16 for t in ticks])

    def test_summary_as_json_and_csv_file(self):
        path = os.path.join(ARGS.work, "capture.csv")
        done = self.vartap("--json", "capture", "--trigger", "wave", "--level", "90", "--pre", "3",
                           "--samples", "50", "--csv", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        summary = json.loads(done.stdout)
        self.assertEqual((summary["samples"], summary["pre"], summary["period_ns"]), (50, 3, PERIOD_NS))
        with open(path) as f:
            check_rising_capture(self, f.read(), 90, 3, 50, PERIOD_NS)

    def test_trigger_that_never_comes_is_reported(self):
        started = time.monotonic()
        done = self.capture("--level", "101", "--wait", "1")
        self.assertEqual(done.returncode, 1)
        self.assertIn("no trigger came within 1", done.stderr)
        self.assertIn("left armed, nothing written", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertLess(time.monotonic() - started, 10)
        state = self.vartap("read", "rec.state")
        self.assertEqual(state.stdout.strip(), "rec.state = 1", "still armed")

    def test_settings_the_recorder_cannot_take(self):
        for args, message in ((["--trigger", "nope"], "no channel 'nope'"),
                              (["--trigger", "wave", "--level", "0.5"], "no whole number"),
                              (["--trigger", "wave", "--level", "40000"], "out of the channel's range"),
                              (["--samples", "10", "--pre", "10"], "must be fewer")):
            with self.subTest(args=args):
                done = self.vartap("capture", *args)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(message, done.stderr)

    def test_rearm_during_download_is_detected(self):
        # Every reply held back 20 ms and one chunk Read in flight: the download of 3000 samples
        # takes seconds, and another peer arms the recorder again in the middle of it.
        proxy = FaultProxy(("127.0.0.1", self.port), seed=3, reply={"delay": 1.0}, delay_ms=20)
        port = proxy.start()
        try:
            peer = subprocess.Popen([ARGS.client, "--udp", f"127.0.0.1:{port}", "--timeout", "2000",
                                     "capture", "--trigger", "wave", "--edge", "now", "--samples", "3000",
                                     "--window", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(0.4 + 3000 * PERIOD_NS / 1e9 + 2.0)  # armed, captured, downloading
            self.assertIsNone(peer.poll(), "still downloading")
            self.assertEqual(self.vartap("write", "rec.arm", "12345").returncode, 0)
            out, err = peer.communicate(timeout=60)
        finally:
            proxy.stop()
        self.assertEqual(peer.returncode, 1, err)
        self.assertIn("was replaced during the download", err)
        self.assertEqual(out, "", "nothing of the old capture is written")


class NoRecorderTest(HostCase):
    host_args = ["--port", "0"]

    def test_a_device_without_a_recorder_is_named(self):
        done = self.vartap("capture")
        self.assertEqual(done.returncode, 1)
        self.assertIn("the device has no recorder", done.stderr)
        self.assertEqual(done.stdout, "")


class FaultCaptureTest(HostCase):
    def test_lost_and_repeated_replies_still_give_the_exact_capture(self):
        proxy = FaultProxy(("127.0.0.1", self.port), seed=7, reply={"drop": 0.05, "duplicate": 0.05},
                           request={"drop": 0.02, "duplicate": 0.02})
        port = proxy.start()
        try:
            done = self.check_rising(0, 200, 5000, ["--udp", f"127.0.0.1:{port}", "--timeout", "300"])
        finally:
            counts = proxy.stop()
        self.assertGreater(counts["reply"]["drop"], 0)
        self.assertGreater(counts["reply"]["duplicate"], 0)
        read_again = int(re.search(r"(\d+) chunks read again", done.stderr).group(1))
        self.assertGreater(read_again, 0, done.stderr)


class PtyCaptureTest(HostCase):
    host_args = ["--recorder", "--pty"]

    def test_rising_edge_capture_over_a_pseudo_terminal(self):
        self.check_rising(50, 20, 300)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--work", default=os.environ.get("TMPDIR", "/tmp"))
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
