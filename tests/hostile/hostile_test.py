#!/usr/bin/env python3
"""The real `vartap` against fake devices that answer badly on purpose, over UDP and over a
pseudo-terminal. Each test is named after the fault it shows; the devices are scripted here.

    hostile_test.py --client PATH [--host PATH] [--wrapper PATH] [unittest args]

--host (vartap-host) is used by the tests that need a real table; --wrapper runs vartap under
valgrind or the like (timings are then generous).
"""
import argparse
import json
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))
from harness import Process, frame  # noqa: E402

ARGS = None
WRAP = []
# Under a wrapper every start of vartap costs seconds.
SLACK = 1.0


def fields_of(request):
    """The request's fields, the checksum left off."""
    return request.rstrip(b"\n").split(b"\0")[:-1]


def tag_of(request):
    return request.split(b"\0")[0]


def value_reply(request, value):
    return frame(tag_of(request), b"V", value)


class Device:
    """What the fake devices share: `answer(request, n)` gives the bytes to send back to the n-th
    request (None or b"" for none on a byte link; UDP sends b"" as an empty datagram), or a list
    of (delay_s, bytes) to send them later."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self.running = True

    def respond(self, request, send):
        self.requests.append(request)
        reply = self.answer(request, len(self.requests) - 1)
        if reply is None:
            return
        if isinstance(reply, list):
            def later():
                for delay, data in reply:
                    time.sleep(delay)
                    if self.running:
                        send(data)
            threading.Thread(target=later, daemon=True).start()
        else:
            send(reply)

    def wait_for_requests(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.requests) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return len(self.requests) >= count


class UdpDevice(Device):
    def __init__(self, answer):
        super().__init__(answer)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.link = ["--udp", f"127.0.0.1:{self.port}"]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                request, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.respond(request, lambda data, peer=peer: self.sock.sendto(data, peer))

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class PtyDevice(Device):
    """The device holds the pseudo-terminal's master; vartap opens the slave by its path. The
    device keeps a slave descriptor open too, so bytes written before vartap starts wait in the
    line, as they would on a real serial port."""

    def __init__(self, answer):
        super().__init__(answer)
        self.master, self.keeper = pty.openpty()
        tty.setraw(self.keeper)
        self.path = os.ttyname(self.keeper)
        self.link = ["--serial", self.path]
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def write(self, data):
        with self.lock:
            if data:
                os.write(self.master, data)

    def serve(self):
        import select
        pending = b""
        while self.running:
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                pending += os.read(self.master, 1024)
            except OSError:
                return
            while b"\n" in pending:
                request, pending = pending.split(b"\n", 1)
                self.respond(request + b"\n", self.write)

    def close(self):
        self.running = False
        self.thread.join()
        os.close(self.master)
        os.close(self.keeper)


class Run:
    def __init__(self, *args, timeout=60, stdout=None, namespace=()):
        started = time.monotonic()
        done = subprocess.run([*namespace, *WRAP, ARGS.client, *args], timeout=timeout,
                              stdout=stdout if stdout is not None else subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.seconds = time.monotonic() - started
        self.status = done.returncode
        self.out = done.stdout or b""
        self.err = done.stderr

    def __repr__(self):
        return f"status {self.status}, out {self.out!r}, err {self.err!r}, {self.seconds:.2f} s"


class HostileCase(unittest.TestCase):
    LINKS = (UdpDevice, PtyDevice)

    def device(self, answer, kind=UdpDevice):
        # These devices were built before the describe request: D gets INVALID, as from any
        # device that does not know the letter.
        def older(request, n):
            fields = fields_of(request)
            return b"INVALID\n" if len(fields) > 1 and fields[1] == b"D" else answer(request, n)
        device = kind(older)
        self.addCleanup(device.close)
        return device

    def run_tool(self, device, *args, **kwargs):
        return Run(*(device.link if device else []), *args, **kwargs)

    def assertStatus(self, run, status, pattern=None):
        self.assertEqual(run.status, status, run)
        if status != 0:
            self.assertEqual(run.err.count(b"\n"), 1, f"one line on standard error: {run!r}")
        if pattern:
            self.assertRegex(run.err.decode("utf-8", "replace"), pattern, run)

    def assertNoRawControls(self, data, run):
        """Nothing a terminal acts on: no control byte but the line feed, no C1 control."""
        for byte in data:
            self.assertFalse(byte < 0x20 and byte != 0x0A or byte == 0x7F, f"raw {byte:#x} in {run!r}")
        self.assertNotRegex(data.decode("utf-8", "replace"), "[\u0080-\u009f]", run)


class MalformedReplies(HostileCase):
    """Issue: a code field of -, --5, 99999999999 or 2147483648 aborted get, list and raw (status
    134); 1-2 and 5- were taken as 1 and 5."""

    def test_get_code_fields_that_are_not_numbers_are_status_4_with_the_reply(self):
        for code in (b"-", b"--5", b"99999999999", b"2147483648", b"1-2", b"5-", b"05"):
            device = self.device(lambda request, n, code=code: frame(tag_of(request), b"M", b"A", code))
            for command in (["get", "0"], ["list"], ["raw", "G", "0"]):
                with self.subTest(code=code, command=command):
                    run = self.run_tool(device, "--timeout", "2000", *command)
                    self.assertStatus(run, 4, "corrupted reply to .*code")
                    self.assertIn(b"\\0M\\0A\\0" + code + b"\\0", run.err, "the reply is shown")
                    if command[0] != "raw":
                        self.assertNotRegex(run.out, rb"^0 ", "no row made of a bad code")

    def test_empty_datagram_says_so(self):
        device = self.device(lambda request, n: b"")
        run = self.run_tool(device, "read", "count")
        self.assertStatus(run, 4, "empty datagram")
        self.assertNotIn(b"line feed", run.err)

    def test_nothing_at_the_port_is_no_device_at_once(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        run = Run("--udp", f"127.0.0.1:{port}", "--timeout", "10000", "--retries", "5", "read", "a")
        self.assertStatus(run, 3, f"no device at udp://127.0.0.1:{port}")
        self.assertLess(run.seconds, 5 + SLACK, "not after 6 tries of 10 s")


class Signals(HostileCase):
    """Issue: SIGTERM or SIGINT during read, write, get, list or raw ended with status 0."""

    COMMANDS = (["read", "a"], ["write", "a", "1"], ["get", "0"], ["list"], ["raw", "R", "a"])

    def interrupt(self, device, args, number):
        before = len(device.requests)
        tool = Process([*WRAP, ARGS.client, *device.link, "--timeout", "60000", *args])
        self.addCleanup(tool.stop)
        self.assertTrue(device.wait_for_requests(before + 1), "the request was sent")
        sent = time.monotonic()
        tool.proc.send_signal(number)
        status = tool.wait(timeout=10 + SLACK)
        return status, time.monotonic() - sent

    def test_a_signal_ends_each_command_with_128_plus_n(self):
        for kind in self.LINKS:
            device = self.device(lambda request, n: None, kind)
            for args in self.COMMANDS:
                for number in (signal.SIGTERM, signal.SIGINT):
                    with self.subTest(link=kind.__name__, command=args[0], signal=number):
                        status, seconds = self.interrupt(device, args, number)
                        self.assertEqual(status, 128 + number)
                        self.assertLess(seconds, 2 + SLACK, "at once")

    def test_watch_ends_normally_on_a_signal_even_while_waiting(self):
        for kind in self.LINKS:
            device = self.device(lambda request, n: None, kind)
            for number in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(link=kind.__name__, signal=number):
                    status, seconds = self.interrupt(device, ["watch", "a"], number)
                    self.assertEqual(status, 0)
                    self.assertLess(seconds, 2 + SLACK)


class SharedSerialLine(HostileCase):
    """Issue: with another reader on the line, read() after poll() blocked: --timeout 200 hung
    (once for 332 s) and SIGTERM did not end it."""

    def competing_reader(self, device):
        # Non-blocking itself: vartap may take the byte this reader was woken for.
        fd = os.open(device.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        stop = threading.Event()

        def steal():
            import select
            while not stop.is_set():
                if select.select([fd], [], [], 0.02)[0]:
                    try:
                        os.read(fd, 1)
                    except BlockingIOError:
                        continue
                    except OSError:
                        return
        thread = threading.Thread(target=steal, daemon=True)
        thread.start()

        def end():
            stop.set()
            thread.join()
            os.close(fd)
        self.addCleanup(end)

    def test_the_timeout_holds_when_another_process_reads_the_line(self):
        device = self.device(lambda request, n: value_reply(request, b"12345"), PtyDevice)
        self.competing_reader(device)
        outcomes = []
        for _ in range(20):
            run = self.run_tool(device, "--timeout", "200", "--retries", "1", "read", "a", timeout=30)
            outcomes.append(run.status)
            self.assertIn(run.status, (0, 3, 4), run)
            self.assertLess(run.seconds, 2 * 0.2 + 2 + SLACK, run)
            if run.status == 0:
                self.assertEqual(run.out, b"a = 12345\n")

    def test_a_signal_ends_the_tool_while_another_process_reads_the_line(self):
        # A trickle of bytes without a line feed: both readers wake for each, one gets it.
        def trickle(request, n):
            return [(0.05, b"x")] * 200
        device = self.device(trickle, PtyDevice)
        self.competing_reader(device)
        for _ in range(5):
            tool = Process([*WRAP, ARGS.client, *device.link, "--timeout", "60000", "read", "a"])
            self.addCleanup(tool.stop)
            time.sleep(0.5 + SLACK / 10)
            sent = time.monotonic()
            tool.proc.send_signal(signal.SIGTERM)
            self.assertEqual(tool.wait(timeout=10 + SLACK), 128 + signal.SIGTERM)
            self.assertLess(time.monotonic() - sent, 2 + SLACK)


class StaleReplies(HostileCase):
    """Issue: with --tag T a late reply to one Read was printed as the next name's value; on a byte
    link a stale INVALID or CHECKSUM_ERROR was taken as the answer to a good request."""

    VALUES = {b"a": b"value-of-a", b"b": b"value-of-b", b"c": b"value-of-c"}

    def test_duplicated_replies_with_a_fixed_tag_are_discarded(self):
        # Both copies in one write, so the second is waiting before the next request goes out
        # (over UDP the same is shown by ClientUdp.StaleDatagramsAreDiscardedBeforeTheRequest).
        def twice(request, n):
            reply = value_reply(request, self.VALUES[fields_of(request)[2]])
            return reply + reply
        device = self.device(twice, PtyDevice)
        run = self.run_tool(device, "--tag", "T", "read", "a", "b", "c")
        self.assertStatus(run, 0)
        self.assertEqual(run.out, b"a = value-of-a\nb = value-of-b\nc = value-of-c\n")

    def test_a_late_reply_to_the_previous_request_is_not_this_ones_answer(self):
        last = {}

        def stale_first(request, n):
            reply = value_reply(request, self.VALUES[fields_of(request)[2]])
            out = [(0, last["reply"])] if "reply" in last else []
            last["reply"] = reply
            return out + [(0.05, reply)]
        for kind in self.LINKS:
            last.clear()
            with self.subTest(link=kind.__name__):
                device = self.device(stale_first, kind)
                run = self.run_tool(device, "read", "a", "b", "c")
                self.assertStatus(run, 0)
                self.assertEqual(run.out, b"a = value-of-a\nb = value-of-b\nc = value-of-c\n")

    def test_a_stale_plain_reply_left_on_the_line_is_discarded(self):
        for stale in (b"INVALID\n", b"CHECKSUM_ERROR\n", b"garbage without end"):
            with self.subTest(stale=stale):
                device = self.device(lambda request, n: value_reply(request, b"5"), PtyDevice)
                device.write(stale)
                time.sleep(0.1)
                run = self.run_tool(device, "read", "a")
                self.assertStatus(run, 0)
                self.assertEqual(run.out, b"a = 5\n")
                self.assertEqual(len(device.requests), 1)

    def test_a_reply_only_partly_in_at_the_timeout_is_no_answer_and_never_reaches_the_next(self):
        def halves(request, n):
            reply = value_reply(request, b"first")
            if n == 0:
                return [(0, reply[:5]), (0.8, reply[5:])]
            return value_reply(request, b"second")
        device = self.device(halves, PtyDevice)
        run = self.run_tool(device, "--timeout", "300", "--retries", "0", "read", "a")
        self.assertStatus(run, 3, "no answer")
        time.sleep(1.0)  # the rest of the first reply is now waiting on the line
        run = self.run_tool(device, "read", "b")
        self.assertStatus(run, 0)
        self.assertEqual(run.out, b"b = second\n")


class ChecksumErrorResend(HostileCase):
    """Issue: after noise on a serial line the next request failed with CHECKSUM_ERROR; it is
    resent once, counted against --retries."""

    def test_resent_once_then_answered(self):
        def first_damaged(request, n):
            return b"CHECKSUM_ERROR\n" if n == 0 else value_reply(request, b"7")
        for kind in self.LINKS:
            with self.subTest(link=kind.__name__):
                device = self.device(first_damaged, kind)
                run = self.run_tool(device, "--retries", "1", "read", "a")
                self.assertStatus(run, 0)
                self.assertEqual(run.out, b"a = 7\n")
                self.assertEqual(len(device.requests), 2)
                self.assertEqual(device.requests[0], device.requests[1])

    def test_not_resent_without_retries_nor_more_than_once(self):
        for retries, sent in (("0", 1), ("4", 2)):
            with self.subTest(retries=retries):
                device = self.device(lambda request, n: b"CHECKSUM_ERROR\n")
                run = self.run_tool(device, "--retries", retries, "read", "a")
                self.assertStatus(run, 1, "bad checksum")
                self.assertEqual(len(device.requests), sent)


class UnwritableOutput(HostileCase):
    """Issue: `vartap read count >/dev/full` ended with 0, as did list, checksum and --help."""

    def test_a_full_output_is_status_7(self):
        device = self.device(lambda request, n: (
            value_reply(request, b"5") if fields_of(request)[1] == b"R"
            else frame(tag_of(request), b"M", b"a", b"1") if fields_of(request)[2] == b"0"
            else frame(tag_of(request), b"E", b"Index out of range")))
        for args in (["read", "count"], ["list"], ["--json", "list"], ["checksum", "abc"],
                     ["--help"], ["read", "--help"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    run = self.run_tool(device, *args, stdout=full)
                self.assertEqual(run.status, 7, run)
                self.assertIn(b"cannot write the output", run.err)


class Writes(HostileCase):
    """Issue: `write armed false` printed `armed = false (written)` while the device stored True."""

    def test_write_claims_only_the_acknowledgement_and_reads_nothing(self):
        device = self.device(lambda request, n: frame(tag_of(request), b"A") if fields_of(request)[1] == b"W"
                             else frame(tag_of(request), b"E", b"Index out of range"))
        run = self.run_tool(device, "write", "armed", "false")
        self.assertStatus(run, 0)
        self.assertNotIn(b"written", run.out)
        self.assertIn(b"acknowledged", run.out)
        self.assertEqual([fields_of(r)[1] for r in device.requests if fields_of(r)[1] not in (b"G", b"D")], [b"W"],
                         "no Read: it runs functions")
        run = self.run_tool(device, "--json", "write", "armed", "false")
        self.assertEqual(json.loads(run.out), {"name": "armed", "sent": "false", "acknowledged": True})

    def test_read_back_shows_what_the_device_stored(self):
        if not ARGS.host:
            self.skipTest("needs --host (vartap-host)")
        host = Process([*WRAP, ARGS.host, "--port", "0"])
        self.addCleanup(host.stop)
        host.read_until(b"\n", timeout=10 + 10 * SLACK)
        port = int(re.search(rb"port (\d+)", host.output).group(1))
        link = ["--udp", f"127.0.0.1:{port}"]
        for name, value, stored in (("flag", "false", "True"), ("level", "-129", "127"),
                                    ("offset", "70000", "4464")):
            with self.subTest(name=name, value=value):
                run = Run(*link, "write", name, value)
                self.assertStatus(run, 2, "nothing was sent")
                run = Run(*link, "write", "--raw", name, value)
                self.assertStatus(run, 5, f"^vartap: {name}: stored {stored}, not {value}\n$")
                self.assertEqual(run.out.decode(), f"{name} = {stored} (read back after writing {value})\n")
                run = Run(*link, "--json", "write", "--raw", name, value)
                self.assertEqual(json.loads(run.out)["stored"], stored)


class ChangingTable(HostileCase):
    """A device whose table changes while a tool runs: the tool says so and describes it again
    before the next write."""

    def test_apply_describes_again_when_the_fingerprint_changes(self):
        values = {b"a": b"1", b"b": b"2"}
        described = []

        def answer(request, n):
            fields = fields_of(request)
            tag, command = tag_of(request), fields[1]
            if command == b"G":
                index = int(fields[2])
                return frame(tag, b"M", [b"a", b"b"][index], b"1") if index < 2 else \
                    frame(tag, b"E", b"Index out of range")
            if command == b"D" and len(fields) == 2:
                described.append(n)
                # The table changes after the first two describes (the first listing, the
                # check before the first write).
                return frame(tag, b"S", b"2", b"111" if len(described) <= 2 else b"222")
            if command == b"D":
                return frame(tag, b"T", fields[2], b"4", b"4", b"0", b"1")
            if command == b"R":
                return value_reply(request, values[fields[2]])
            values[fields[2]] = fields[3]
            return frame(tag, b"A")
        device = UdpDevice(answer)
        self.addCleanup(device.close)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "set.json")
            with open(path, "w") as f:
                f.write('{"format": "vartap-parameters", "version": 1, "entries": '
                        '[{"name": "a", "value": "5"}, {"name": "b", "value": "6"}]}')
            run = self.run_tool(device, "apply", path)
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.err, b"vartap: the device's table changed while vartap ran (fingerprint 111, "
                                  b"now 222): described again before writing\n")
        self.assertEqual(values, {b"a": b"5", b"b": b"6"})
        gets = [fields_of(r)[2] for r in device.requests if fields_of(r)[1] == b"G"]
        self.assertEqual(gets, [b"0", b"1", b"2"] * 2, "listed again once the fingerprint changed")


class TagsAndList(HostileCase):
    """Issue: tags of up to four digits made long entries fail at random (INVALID), and list gave
    up at the first row it could not read, with a hint about names."""

    def test_every_request_has_a_one_character_tag(self):
        def fits(request, n):
            # As the engine does: a reply that would not fit 44 bytes is INVALID.
            reply = value_reply(request, b"x" * 32)
            return reply if len(reply) <= 44 else b"INVALID\n"
        device = self.device(fits)
        for _ in range(10):
            run = self.run_tool(device, "read", "s")
            self.assertStatus(run, 0)
        self.assertTrue(all(len(tag_of(r)) == 1 for r in device.requests), device.requests)

    def test_list_reports_a_row_it_cannot_read_and_goes_on(self):
        table = {0: b"alpha", 1: b"beta", 3: b"delta"}

        def answer(request, n):
            index = int(fields_of(request)[2])
            if index in table:
                return frame(tag_of(request), b"M", table[index], b"2")
            if index == 2:
                return b"INVALID\n"
            return frame(tag_of(request), b"E", b"Index out of range")
        for kind in self.LINKS:
            with self.subTest(link=kind.__name__):
                device = self.device(answer, kind)
                run = self.run_tool(device, "list")
                self.assertEqual(run.status, 1, run)
                self.assertEqual(re.findall(rb"^(\d+)\s+(\S+)\s+2\s+\?\s+\?\s+-\s+unknown$", run.out, re.M),
                                 [(b"0", b"alpha"), (b"1", b"beta"), (b"3", b"delta")])
                self.assertEqual(run.err.count(b"\n"), 1, run)
                self.assertIn(b"row 2", run.err)
                self.assertIn(b"too long", run.err)
                self.assertNotIn(b"check the name", run.err)
                run = self.run_tool(device, "--json", "list")
                rows = [json.loads(line) for line in run.out.splitlines()]
                self.assertEqual([r["index"] for r in rows], [0, 1, 3])
                error = json.loads(run.err)
                self.assertEqual((error["index"], error["status"]), (2, 1))


    def test_list_prints_no_header_before_an_error(self):
        for name, answer, status in (
                ("silent", lambda request, n: None, 3),
                ("corrupt", lambda request, n: tag_of(request) + b"\0M\0x\n", 4)):
            with self.subTest(device=name):
                device = self.device(answer)
                run = self.run_tool(device, "--timeout", "200", "--retries", "0", "list")
                self.assertStatus(run, status)
                self.assertEqual(run.out, b"", "no header without a row")
        device = self.device(lambda request, n: frame(tag_of(request), b"E", b"Index out of range"))
        run = self.run_tool(device, "list")
        self.assertStatus(run, 0)
        self.assertRegex(run.out, rb"^INDEX +NAME +CODE +TYPE +ACCESS +UNIT +KIND\n$", "an empty table has its header")


class Unreachable(HostileCase):
    """Issue: a host that cannot be reached (ICMP host unreachable) was silence until the timeout,
    or "nothing listens on that port"; host unreachable is not port unreachable."""

    # A network namespace of its own with a link whose far end answers nothing: the kernel's ARP
    # for 10.77.0.2 goes unanswered and it reports ICMP host unreachable after about 3 s.
    SETUP = ("ip link set lo up && ip link add v0 type veth peer name v1 && "
             "ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up && "
             'exec "$@"')

    def setUp(self):
        if os.geteuid() != 0 or subprocess.run(["unshare", "--net", "true"],
                                               capture_output=True).returncode != 0:
            self.skipTest("needs root and unshare --net for a network namespace of its own")

    def run_in_namespace(self, *args):
        return Run("--timeout", "10000", "--retries", "2", *args,
                   namespace=["unshare", "--net", "sh", "-c", self.SETUP, "netns"])

    def test_a_host_that_cannot_be_reached_says_so(self):
        for command in (["read", "a"], ["list"], ["write", "a", "1"]):
            with self.subTest(command=command):
                run = self.run_in_namespace("--udp", "10.77.0.2:10000", *command)
                self.assertStatus(run, 3, r"no device at udp://10\.77\.0\.2:10000 \(the host cannot "
                                          r"be reached: ICMP host unreachable\)")
                self.assertNotIn(b"nothing listens", run.err)
                self.assertEqual(run.out, b"")
                self.assertLess(run.seconds, 10 + SLACK, "not after 3 tries of 10 s")

    def test_a_network_without_a_route_says_so(self):
        run = self.run_in_namespace("--udp", "10.78.0.2:10000", "read", "a")
        self.assertStatus(run, 3, "Network is unreachable")
        self.assertNotIn(b"nothing listens", run.err)


class Escaping(HostileCase):
    """Issue: an E message with ESC ] 0 ; ... BEL ESC [ 2 J retitled and cleared the terminal; a list
    line of 30 escaped bytes overflowed its 128-byte buffer."""

    HOSTILE = b"\x1b]0;owned\x07\x1b[2J\xc2\x9b31m"

    def test_device_messages_are_escaped_on_standard_error(self):
        device = self.device(lambda request, n: frame(tag_of(request), b"E", self.HOSTILE))
        # An E answers a Get or a Write (status 1); to a Read it is a reply that does not answer
        # (status 4), shown too.
        for args, status in ((["write", "a", "1"], 1), (["get", "0"], 1), (["read", "a"], 4),
                             (["--json", "write", "a", "1"], 1), (["--json", "read", "a"], 4)):
            with self.subTest(args=args):
                run = self.run_tool(device, *args)
                self.assertEqual(run.status, status, run)
                self.assertNoRawControls(run.err, run)
                if "--json" in args:
                    error = json.loads(run.err)
                    self.assertEqual(error["status"], status)
                    self.assertIn("\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b31m", error["error"])
                else:
                    self.assertIn(b"\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b31m", run.err)

    def test_values_and_raw_replies_are_escaped_on_standard_output(self):
        device = self.device(lambda request, n: value_reply(request, self.HOSTILE))
        for args in (["read", "a"], ["raw", "R", "a"], ["watch", "a", "--count", "1"]):
            with self.subTest(args=args):
                run = self.run_tool(device, *args)
                self.assertEqual(run.status, 0, run)
                self.assertNoRawControls(run.out, run)
                self.assertIn(b"\\x1b]0;owned\\x07", run.out)

    def test_a_list_row_of_30_escaped_bytes_is_one_whole_line(self):
        name = bytes(range(1, 31))

        def answer(request, n):
            if fields_of(request)[2] in (b"0", b"1"):
                return frame(tag_of(request), b"M", name, b"3")
            return frame(tag_of(request), b"E", b"Index out of range")
        device = self.device(answer)
        run = self.run_tool(device, "list")
        self.assertStatus(run, 0)
        rows = run.out.splitlines()[1:]
        escaped = "".join(f"\\x{b:02x}" if b not in (0x0A,) else "\\n" for b in name).encode()
        rest = b" 3     ?           ?       -         unknown"  # code, type, access, unit, kind
        self.assertEqual(rows, [b"0      " + escaped + rest, b"1      " + escaped + rest])


class Json(HostileCase):
    """Issue: --json turned UTF-8 into Latin-1 (h\\u00c3\\u00a9llo), and errors were plain text."""

    def test_utf8_passes_and_other_bytes_are_hex(self):
        for value, expected in ((b"h\xc3\xa9llo", {"value": "h\u00e9llo"}),
                                (b"\xff\xfeA", {"value_hex": "fffe41"}),
                                (b"a\x1bb\xc2\x85", {"value": "a\x1bb\x85"})):
            with self.subTest(value=value):
                device = self.device(lambda request, n, value=value: value_reply(request, value))
                run = self.run_tool(device, "--json", "read", "s")
                self.assertStatus(run, 0)
                self.assertEqual(json.loads(run.out), {"name": "s", **expected})
                self.assertNoRawControls(run.out, run)
                if b"\xc3\xa9" in value:
                    self.assertIn("h\u00e9llo".encode(), run.out, "the same characters, not escapes")

    def test_errors_are_one_json_object_on_standard_error(self):
        device = self.device(lambda request, n: None)
        for args, status in ((["--timeout", "100", "--retries", "0", "read", "a"], 3),
                             (["read"], 2), (["--timeout", "x", "read", "a"], 2), (["nope"], 2)):
            with self.subTest(args=args):
                run = self.run_tool(device, "--json", *args)
                self.assertStatus(run, status)
                error = json.loads(run.err)
                self.assertEqual(error["status"], status)
                self.assertIsInstance(error["error"], str)


class CommandLines(HostileCase):
    """Issue: numbers were parsed loosely, options that do not apply were taken, and the transport
    was opened before the command was checked."""

    REFUSED = (
        ["--udp", "127.0.0.1:abc", "read", "a"], ["--udp", "127.0.0.1:10000x", "read", "a"],
        ["--udp", "127.0.0.1:", "read", "a"], ["--udp", ":10000", "read", "a"],
        ["--udp", "127.0.0.1:0", "read", "a"], ["--udp", "127.0.0.1:65536", "read", "a"],
        ["--serial", "", "read", "a"],
        ["--serial", "/dev/null", "--baud", "abc", "read", "a"],
        ["--serial", "/dev/null", "--baud", "4294967296", "read", "a"],
        ["--serial", "/dev/null", "--baud", "50", "read", "a"],
        ["--udp", "127.0.0.1", "--baud", "9600", "read", "a"], ["--baud", "9600", "read", "a"],
        ["--udp", "127.0.0.1", "--serial", "/dev/null", "read", "a"],
        ["--udp", "127.0.0.1", "--udp", "127.0.0.2", "read", "a"],
        ["--timeout", "5 ", "read", "a"], ["--timeout", "0", "read", "a"],
        ["--timeout", "1e3", "read", "a"], ["--retries", "-1", "read", "a"],
        ["--retries", "+1", "read", "a"], ["read", "a", "--interval", "5"],
        ["watch", "a", "--count", "0"], ["watch", "a", "--interval", "10ms"],
        ["get", "abc"], ["get", "1x"], ["get", "40000"], ["write", "a"], ["raw"],
        ["raw", "1", "2", "3", "4", "5"], ["read"], ["frobnicate"], [],
    )

    def test_refused_before_anything_is_sent(self):
        device = self.device(lambda request, n: value_reply(request, b"5"))
        for args in self.REFUSED:
            with self.subTest(args=args):
                link = [] if any(a in ("--udp", "--serial") for a in args) else device.link
                run = Run(*link, *args)
                self.assertStatus(run, 2)
                self.assertEqual(run.out, b"")
        self.assertEqual(device.requests, [], "no usage error sent anything")

    def test_the_command_is_checked_before_the_line_is_opened(self):
        for args in (["frobnicate"], ["read"], ["get", "x"]):
            with self.subTest(args=args):
                run = Run("--serial", "/nonexistent/tty", *args)
                self.assertStatus(run, 2)
                self.assertNotIn(b"nonexistent", run.err)
        run = Run("--serial", "/nonexistent/tty", "read", "a")
        self.assertStatus(run, 3, "cannot open /nonexistent/tty")

    def test_an_unknown_command_suggests_the_nearest(self):
        for given, nearest in (("lst", "list"), ("lsit", "list"), ("raed", "read"),
                               ("wirte", "write"), ("checksm", "checksum"), ("frobnicate", None),
                               ("l", None)):
            with self.subTest(given=given):
                run = Run(given)
                self.assertStatus(run, 2, f"unknown command '{given}'")
                if nearest:
                    self.assertIn(f"did you mean '{nearest}'?".encode(), run.err)
                else:
                    self.assertNotIn(b"did you mean", run.err)

    def test_every_command_has_its_help_laid_out_within_the_width(self):
        run = Run("--help")
        self.assertStatus(run, 0)
        listed = run.out.split(b"Subcommands:\n")[1].split(b"\n\n")[0]
        names = re.findall(rb"^  ([a-z]+)", listed, re.M)
        self.assertIn(b"list", names)
        self.assertEqual(len(names), len(set(names)), names)
        for name in [None, *names]:
            with self.subTest(command=name):
                run = Run(*([name.decode(), "--help"] if name else ["--help"]))
                self.assertStatus(run, 0)
                if name:
                    self.assertRegex(run.out, rb"\nUsage: vartap " + name + rb"\b")
                for line in run.out.splitlines():
                    self.assertLessEqual(len(line.decode()), 96, line)

    def test_options_after_the_command_and_one_value_each(self):
        device = self.device(lambda request, n: value_reply(request, b"5"))
        run = Run("read", "a", *device.link, "--json")
        self.assertStatus(run, 0)
        self.assertEqual(json.loads(run.out), {"name": "a", "value": "5"})


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--client", required=True)
    parser.add_argument("--host")
    parser.add_argument("--wrapper")
    ARGS, rest = parser.parse_known_args()
    WRAP = [ARGS.wrapper] if ARGS.wrapper else []
    SLACK = 10.0 if WRAP else 1.0
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
