#!/usr/bin/env python3
"""End-to-end tests of the real vartap client and vartap-host, over UDP on loopback and over a
pseudo-terminal, plus a tiny fake device for the replies a real host never sends.

    client_host_test.py --client PATH --host PATH [--wrapper PATH] [--client-wrapper PATH]
                        [--com-ports DIR] [unittest args]

--wrapper runs both programs (valgrind, say); --client-wrapper runs the client alone (wine, for a
Windows client against a Linux host). --com-ports is wine's dosdevices folder: the serial tests
then give the client the host's pseudo-terminal as a COM port linked there.
"""
import argparse
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

from harness import Process, frame, signed_checksum as checksum

ARGS = None
WRAP = []
PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "host", "profile.json")
CLIENT = []  # the client's command: its wrappers and its path






class Run:
    def __init__(self, *args, timeout=20):
        started = time.monotonic()
        done = subprocess.run([*CLIENT, *args], capture_output=True, timeout=timeout)
        self.seconds = time.monotonic() - started
        self.status = done.returncode
        self.out = done.stdout.decode()
        self.err = done.stderr.decode()

    def __repr__(self):
        return f"status {self.status}, out {self.out!r}, err {self.err!r}"


class HostCase(unittest.TestCase):
    def start_host(self, *args, ready):
        host = Process([*WRAP, ARGS.host, *args])
        self.addCleanup(host.stop)
        host.read_until(ready, timeout=10)
        return host

    def vartap(self, *args, **kwargs):
        return Run(*self.link, *args, **kwargs)

    def assertRuns(self, *args):
        run = self.vartap(*args)
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.err, "")
        return run.out

    def assertFails(self, status, pattern, *args):
        run = self.vartap(*args)
        self.assertEqual(run.status, status, run)
        self.assertEqual(run.err.count("\n"), 1, f"one line on standard error: {run!r}")
        self.assertRegex(run.err, pattern)
        return run

    def check_every_type(self):
        rows = re.findall(r"^\d+\s+(\S+)\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(.+)$", self.assertRuns("list"), re.M)
        self.assertEqual([(n, t, a, k) for n, _, t, a, _, k in rows],
                         [("flag", "bool", "rw", "variable"), ("level", "int8", "rw", "variable"),
                          ("offset", "int16", "rw", "variable"), ("count", "int32", "rw", "variable"),
                          ("total", "long", "rw", "variable"), ("label", "string[15]", "rw", "variable"),
                          ("IncrementA", "action", "call", "function"), ("uptime", "text", "call", "text function"),
                          ("version", "int32", "r", "read-only variable"), ("gain", "float", "rw", "variable"),
                          ("mode", "uint8", "rw", "variable"), ("position", "int64", "rw", "variable")])
        # What the device stores of text sent as typed (--raw): the read-back tells a value that
        # did not stick (status 5); a value checked first is stored as written.
        writes = [("flag", "False", "False"), ("flag", "yes", "True"), ("level", "300", "44"),
                  ("level", "-5", "-5"), ("offset", "70000", "4464"), ("offset", "-40000", "25536"),
                  ("count", "-123456", "-123456"), ("total", "99999999999", "2147483647"),
                  ("total", "-2147483648", "-2147483648"), ("label", "fifteen chars!!", "fifteen chars!!"),
                  ("label", "", "")]
        for name, value, readback in writes:
            with self.subTest(name=name, value=value):
                if value == readback:
                    self.assertEqual(self.assertRuns("write", name, value), f"{name} = {value} (read back)\n")
                else:
                    self.assertFails(5, f"^vartap: {name}: stored {readback}, not {value}\n$", "write", "--raw", name, value)
                self.assertEqual(self.assertRuns("read", name), f"{name} = {readback}\n")
        self.assertRuns("write", "--raw", "IncrementA", "1")  # acknowledged, not called, not read back
        self.assertEqual(self.assertRuns("read", "IncrementA"), "IncrementA = void\n")
        self.assertRegex(self.assertRuns("read", "uptime"), r"^uptime = \d+s\n$")
        self.assertEqual(self.assertRuns("--json", "read", "count", "label"),
                         '{"name":"count","value":"-123456"}\n{"name":"label","value":""}\n')

    def check_wrong_writes(self):
        """Each refused before anything is sent: the value stays, the function does not run."""
        before = {name: self.assertRuns("read", name) for name in ("level", "flag", "count", "version")}
        for args, pattern in [(("level", "0.5"), r"not a whole number: '0\.5' \(int8 takes -128 to 127\)"),
                              (("level", "300"), r"out of range: int8 takes -128 to 127"),
                              (("flag", "off"), r"not a Boolean: 'off' \(use True, False, 1 or 0\)"),
                              (("version", "4"), r"read-only"),
                              (("IncrementA", "1"), r"a function"),
                              (("count", "1.5"), r"not a whole number")]:
            with self.subTest(args=args):
                self.assertFails(2, r"nothing was sent", "write", *args)
                self.assertFails(2, pattern, "write", *args)
        self.assertFails(2, r"^vartap: level: not a whole number: '0\.5' \(int8 takes -128 to 127\); nothing was sent "
                            r"\(--raw sends it as typed\)\n$", "write", "level", "0.5")
        self.assertEqual({name: self.assertRuns("read", name) for name in before}, before)

    def check_calls_and_save(self):
        self.assertEqual(self.assertRuns("call", "IncrementA"), "called IncrementA: it answered void\n")
        self.assertFails(2, r"count is a variable, not a function", "call", "count")
        run = self.vartap("save", "*")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.err, "vartap: not saved: IncrementA and uptime (functions: a Read runs them; "
                                  "name one to read it)\n")
        saved = [n for n in re.findall(r'"name": "([^"]+)"', run.out)]
        self.assertEqual(saved, ["flag", "level", "offset", "count", "total", "label", "version", "gain",
                                 "mode", "position"])
        self.assertIn('"name": "uptime"', self.assertRuns("save", "uptime", "c*"))  # named exactly

    def check_errors(self):
        self.assertFails(1, "INVALID.*case-sensitive", "read", "Count")
        before = self.assertRuns("read", "label")
        self.assertFails(2, "longer than the entry.s 15 bytes", "write", "label", "sixteen chars!!!")
        self.assertFails(1, "String size overflow", "write", "--raw", "label", "sixteen chars!!!")
        self.assertEqual(self.assertRuns("read", "label"), before, "a refused write stores nothing")
        self.assertFails(1, "Index out of range", "get", "12")
        self.assertFails(1, "Read-only entry", "write", "--raw", "version", "4")
        self.assertEqual(self.assertRuns("read", "version"), "version = 3\n", "a read-only entry stores nothing")
        self.assertFails(2, "usage", "write", "count")
        self.assertFails(2, "unknown command", "frobnicate")
        # A tag that leaves room for the request but not for its reply: the device says INVALID.
        self.assertRuns("write", "total", "-2147483648")
        tag = next(t for t in (b"t" * n for n in range(20, 40))
                   if len(frame(t, b"R", b"total")) <= 43 and len(frame(t, b"V", b"-2147483648")) > 44)
        self.assertFails(1, "INVALID", "--tag", tag.decode(), "read", "total")
        # The request itself would not fit: refused before sending.
        self.assertFails(2, "at most 43", "--tag", "t" * 40, "read", "total")

    def check_tools(self):
        out = self.assertRuns("--tag", "7", "raw", "R", "count")
        self.assertEqual(out, "7\\0V\\0-123456\\0" + str(checksum(b"7\0V\0-123456\0")) + "\\n\n")
        lines = self.assertRuns("watch", "count", "uptime", "--interval", "50", "--count", "3").splitlines()
        self.assertEqual(len(lines), 3)
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z count=-123456 uptime=\d+s$")


class UdpTest(HostCase):
    def setUp(self):
        host = self.start_host("--port", "0", ready=b"\n")
        port = int(re.search(rb"port (\d+)", host.output).group(1))
        self.host, self.address = host, ("127.0.0.1", port)
        self.link = ["--udp", f"127.0.0.1:{port}"]

    def test_every_type_reads_back(self):
        self.check_every_type()
        self.host.read_for(0.2)
        self.assertEqual(self.host.output.count(b"IncrementA() called\n"), 1, "a write never calls the action")

    def test_wrong_writes_refused_and_no_surprise_calls(self):
        self.check_wrong_writes()
        self.check_calls_and_save()
        self.host.read_for(0.2)
        self.assertEqual(self.host.output.count(b"IncrementA() called\n"), 1, "only the call ran it")

    def test_error_replies_and_exit_codes(self):
        self.check_errors()

    def test_a_profile_scales_labels_and_narrows(self):
        profile = ["--profile", PROFILE]
        self.assertRuns("write", "offset", "1200")
        self.assertEqual(self.assertRuns(*profile, "read", "offset", "mode"), "offset = 1200 (120 mm)\nmode = 2 (run)\n")
        units = re.findall(r"^\d+\s+(\S+)\s+\d+\s+\S+\s+\S+\s+(\S+)", self.assertRuns(*profile, "list"), re.M)
        self.assertIn(("offset", "mm"), units)
        self.assertFails(2, r"^vartap: mode: out of range: allowed 0 to 2; its labels: off \(0\), idle \(1\), run \(2\); nothing was sent", *profile, "write", "mode", "3")
        self.assertEqual(self.assertRuns(*profile, "write", "mode", "1"), "mode = 1 (idle) (read back)\n")
        self.assertEqual(self.assertRuns(*profile, "write", "mode", "run"), "mode = 2 (run) (read back)\n")
        self.assertFails(2, r"^vartap: mode: not a whole number: 'fast' .*; its labels: off \(0\), idle \(1\), "
                         r"run \(2\); nothing was sent", *profile, "write", "mode", "fast")
        self.assertFails(1, r"Not a number", *profile, "write", "--raw", "mode", "run")  # the device's own answer
        self.assertRuns("write", "mode", "3")  # the device's own range without the profile
        # What describe writes from the device is the profile back, with what --profile kept.
        described = self.assertRuns(*profile, "describe")
        with open(PROFILE) as f:
            self.assertEqual(described.replace(self.link[1], "127.0.0.1:10000"), f.read())
        # A profile the device contradicts: said once, that entry not used, the rest used.
        with tempfile.TemporaryDirectory() as work:
            wrong = os.path.join(work, "wrong.json")
            with open(wrong, "w") as f:
                f.write('{"format": "vartap-profile", "version": 1, "entries": ['
                        '{"name": "mode", "type": "int32", "maximum": 0}, {"name": "gone"},'
                        '{"name": "offset", "unit": "mm", "scale": 0.1}]}')
            run = self.vartap("--profile", wrong, "read", "mode", "offset")
            self.assertEqual(run.status, 0, run)
            self.assertEqual(run.out, "mode = 3\noffset = 1200 (120 mm)\n")
            self.assertEqual(run.err, f"vartap: {wrong}: entry 'mode': the profile says int32, the device uint8 (not used)\n"
                                      f"vartap: {wrong}: entry 'gone': the device has no such entry (not used)\n")
            # A bad profile: one line naming the file, the entry and the key, and nothing sent
            # (no device listens at port 9: a request would end in status 3).
            with open(wrong, "w") as f:
                f.write('{"format": "vartap-profile", "version": 1, "entries": [{"name": "offset", "scale": 0}]}')
            run = Run("--udp", "127.0.0.1:9", "--profile", wrong, "write", "offset", "1")
            self.assertEqual(run.status, 2, run)
            self.assertRegex(run.err, rf"^vartap: {re.escape(wrong)}: entry 'offset': \"scale\" must not be 0; nothing was sent")

    def test_raw_watch_and_checksum(self):
        self.assertRuns("write", "count", "-123456")
        self.check_tools()
        self.assertEqual(Run("checksum", "abcde").out, "-14096\n")
        self.assertEqual(Run("checksum", "1\\0R\\0A\\0").out, "-3388\n")

    def test_empty_and_oversize_datagrams_do_not_stop_it(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            for payload in (b"", b"x" * 45, b"x" * 1000):
                s.sendto(payload, self.address)
                self.assertEqual(s.recvfrom(100)[0], b"INVALID\n")
        self.assertTrue(self.host.alive())
        self.assertEqual(self.assertRuns("read", "offset"), "offset = 1200\n")

    def test_watch_stops_on_ctrl_c(self):
        watch = Process([*CLIENT, *self.link, "watch", "count", "--interval", "100"])
        self.addCleanup(watch.stop)
        watch.read_until(b"count=", timeout=5)
        watch.proc.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(timeout=5), 0)


class PtyTest(HostCase):
    def setUp(self):
        host = self.start_host("--pty", ready=b"\n")
        self.path = re.search(rb"pseudo-terminal (\S+)", host.output).group(1).decode()
        self.link = ["--serial", com_port(self, self.path) if ARGS.com_ports else self.path]

    def test_every_type_errors_and_tools(self):
        self.check_every_type()
        self.check_wrong_writes()
        self.check_errors()
        self.check_tools()

    def test_link_recovers_after_garbage_and_partial_requests(self):
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        tty.setraw(fd)

        def exchange(data, expect):
            os.write(fd, data)
            got = b""
            deadline = time.monotonic() + 5
            while not got.endswith(b"\n") and time.monotonic() < deadline:
                if select.select([fd], [], [], min(deadline - time.monotonic(), 0.5 if not expect else 5))[0]:
                    got += os.read(fd, 100)
                elif not expect:
                    break
            self.assertEqual(got, expect)

        exchange(b"\x00\xffgarbage\x00\x00\n", b"CHECKSUM_ERROR\n")
        exchange(b"1\0R\0cou" + b"z" * 37 + b"\n", b"INVALID\n")  # a line feed as 45th byte
        exchange(b"z" * 70 + b"\n", b"CHECKSUM_ERROR\n")  # the 46th byte started a new request
        exchange(b"half a request", b"")  # no reply until a line feed
        exchange(b"\n", b"CHECKSUM_ERROR\n")
        exchange(frame(b"9", b"R", b"offset"), frame(b"9", b"V", b"1200").replace(
            str(checksum(b"9\0R\0offset\0")).encode(), str(checksum(b"9\0V\0" b"1200\0")).encode()))
        self.assertEqual(self.assertRuns("read", "offset"), "offset = 1200\n")


def com_port(case, path):
    """A COM port name that wine maps to `path` for the test's duration."""
    number = next(n for n in range(20, 256) if not os.path.lexists(os.path.join(ARGS.com_ports, f"com{n}")))
    link = os.path.join(ARGS.com_ports, f"com{number}")
    os.symlink(path, link)
    case.addCleanup(os.unlink, link)
    return f"COM{number}"


class FakeDevice:
    """Answers every request with whatever `answer(request)` returns (None: no answer)."""

    def __init__(self, answer):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.answer, self.requests, self.running = answer, 0, True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                request, peer = self.sock.recvfrom(100)
            except socket.timeout:
                continue
            self.requests += 1
            reply = self.answer(request)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def tag_of(request):
    return request.split(b"\0")[0]


class FakeDeviceTest(HostCase):
    def device(self, answer):
        device = FakeDevice(answer)
        self.addCleanup(device.close)
        self.link = ["--udp", f"127.0.0.1:{device.port}", "--timeout", "300", "--retries", "1"]
        return device

    def test_corrupted_reply_exits_4(self):
        def bad_checksum(request):
            good = frame(tag_of(request), b"V", b"5")
            return good[:-2] + bytes([good[-2] ^ 1]) + b"\n"

        answers = {
            "bad checksum": bad_checksum,
            "truncated": lambda request: frame(tag_of(request), b"V", b"5")[:-1],
            "wrong letter": lambda request: frame(tag_of(request), b"M", b"5"),
            "too many fields": lambda request: frame(tag_of(request), b"V", b"5", b"6"),
        }
        for name, answer in answers.items():
            with self.subTest(name):
                device = self.device(answer)
                self.assertFails(4, "corrupted reply", "read", "A")
                self.assertEqual(device.requests, 1, "an answer, even a bad one, is not retried")

    def test_no_answer_and_foreign_tags_exit_3_within_the_timeout(self):
        for name, answer in {"silent": lambda request: None,
                             "foreign tag": lambda request: frame(b"other" + tag_of(request), b"V", b"5")}.items():
            with self.subTest(name):
                device = self.device(answer)
                run = self.assertFails(3, "no answer", "read", "A")
                self.assertEqual(device.requests, 2, "sent once and retried once")
                # Two tries of 0.3 s, and the start of the program (seconds under valgrind or wine).
                self.assertLess(run.seconds, 2 * 0.3 + (10.0 if len(CLIENT) > 1 else 1.0))

    def test_device_errors_exit_1(self):
        for reply in (b"INVALID\n", b"CHECKSUM_ERROR\n"):
            with self.subTest(reply):
                self.device(lambda request, reply=reply: reply)
                self.assertFails(1, "INVALID|bad checksum", "read", "A")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--client", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--wrapper")
    parser.add_argument("--client-wrapper")
    parser.add_argument("--com-ports")
    ARGS, rest = parser.parse_known_args()
    WRAP = [ARGS.wrapper] if ARGS.wrapper else []
    CLIENT = [*WRAP, *([ARGS.client_wrapper] if ARGS.client_wrapper else []), ARGS.client]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
