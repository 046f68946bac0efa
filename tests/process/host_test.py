#!/usr/bin/env python3
"""Process tests of vartap-host on its own: its command line, a pseudo-terminal peer that writes
and never reads, and its end on a signal.

    host_test.py --host PATH [--wrapper PATH] [--windows --com-ports DIR] [unittest args]

--windows: the host is a Windows program (under wine, the --wrapper); --com-ports is wine's
dosdevices folder, where the serial test links a COM port to its pseudo-terminal.
"""
import argparse
import os
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

from harness import Process, frame

ARGS = None


def host_command(*args):
    return ([ARGS.wrapper] if ARGS.wrapper else []) + [ARGS.host, *args]


class CommandLineTest(unittest.TestCase):
    # (arguments, the option the one-line error must name)
    USAGE_ERRORS = [
        (["--port", "abc"], "--port"),
        (["--port", "10000x"], "--port"),
        (["--port", "0x10"], "--port"),
        (["--port", " 5"], "--port"),
        (["--port", "-1"], "--port"),
        (["--port", ""], "--port"),
        (["--port", "65536"], "--port"),
        (["--port", "1", "--port", "2"], "--port"),
        (["--baud", "abc", "--serial", "/dev/null"], "--baud"),
        (["--baud", "4294967296", "--serial", "/dev/null"], "--baud"),
        (["--baud", "50", "--serial", "/dev/null"], "--baud"),
        (["--serial", ""], "--serial"),
        (["--baud", "9600"], "--baud"),  # a rate with no serial line
        (["--pty", "--port", "5"], "--port"),
        (["--pty", "--bind", "127.0.0.1"], "--bind"),
        (["--serial", "/dev/null", "--port", "5"], "--port"),
        (["--serial", "/dev/null", "--pty"], "--pty"),
        (["--bind", "1.2.3"], "--bind"),
        (["--bind", "localhost"], "--bind"),
        (["--bind"], "--bind"),
        (["serve"], "serve"),
        (["--verbose"], "--verbose"),
    ]

    def test_bad_arguments_are_usage_errors_before_anything_opens(self):
        for args, named in self.USAGE_ERRORS:
            with self.subTest(args=args):
                done = subprocess.run(host_command(*args), capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 2, done)
                self.assertEqual(done.stdout, b"", "nothing served, nothing printed on stdout")
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("vartap-host: "), lines)
                self.assertIn(named, lines[0])

    def test_numbers_are_decimal_even_with_leading_zeros(self):
        # strtol-style parsing read 010 as octal 8; the port printed is the one served.
        host = Process(host_command("--port", "0", "--bind", "127.0.0.1"))
        self.addCleanup(host.stop)
        host.read_until(b"\n", timeout=30)
        port = int(re.search(rb"port (\d+)", host.output).group(1))
        host.stop()
        host = Process(host_command("--port", "0" + str(port)))
        self.addCleanup(host.stop)
        host.read_until(b"\n", timeout=30)
        self.assertIn(f"serving UDP on 127.0.0.1 port {port}\n".encode(), host.output)

    def test_help_is_a_success_on_stdout(self):
        done = subprocess.run(host_command("--help"), capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        for option in (b"--bind", b"--port", b"--serial", b"--baud", b"--pty"):
            self.assertIn(option, done.stdout)
        with open("/dev/full", "wb") as full:
            unwritten = subprocess.run(host_command("--help"), stdout=full, timeout=60)
        self.assertNotEqual(unwritten.returncode, 0, "a help that could not be written")


def replies_in(data):
    """The complete replies (up to each line feed) in `data`, and the leftover bytes."""
    *whole, rest = data.split(b"\n")
    return [line + b"\n" for line in whole], rest


class PtyPeerTest(unittest.TestCase):
    def start_pty_host(self):
        host = Process(host_command("--pty"))
        self.addCleanup(host.stop)
        host.read_until(b"\n", timeout=30)
        path = re.search(rb"pseudo-terminal (\S+)", host.output).group(1).decode()
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        return host, fd

    def drain(self, fd, quiet=1.0):
        """Everything the host has sent, read until nothing comes for `quiet` seconds."""
        data = b""
        while select.select([fd], [], [], quiet)[0]:
            try:
                data += os.read(fd, 65536)
            except BlockingIOError:
                pass
        return data

    def test_peer_that_writes_and_never_reads_never_blocks_the_host(self):
        # Once, the host wedged in write() after 3,095 unread replies and SIGTERM did not end it.
        host, fd = self.start_pty_host()
        request = frame(b"7", b"R", b"offset")
        total = 10_000
        pending = request * total
        deadline = time.monotonic() + 60
        while pending and time.monotonic() < deadline:
            select.select([], [fd], [], 1.0)
            try:
                pending = pending[os.write(fd, pending[:4096]):]
            except BlockingIOError:
                pass
        self.assertEqual(pending, b"", "the host stopped reading requests")
        self.assertTrue(host.alive())

        # Every reply that reached the link is whole; the rest were dropped, and counted.
        replies, rest = replies_in(self.drain(fd))
        self.assertEqual(rest, b"", "no reply cut in half")
        self.assertEqual(set(replies), {frame(b"7", b"V", b"1200")})
        self.assertLess(len(replies), total, "the link holds far fewer than 10,000 replies")

        # The host still serves, at once.
        os.write(fd, frame(b"8", b"R", b"count"))
        select.select([fd], [], [], 10)
        time.sleep(0.2)
        self.assertEqual(self.drain(fd, quiet=0.5), frame(b"8", b"V", b"42"))

        started = time.monotonic()
        host.proc.send_signal(signal.SIGTERM)
        status = host.wait(timeout=10)
        self.assertLess(time.monotonic() - started, 3, "ends promptly on SIGTERM")
        self.assertEqual(status, 0)
        summary = re.search(rb"stopped after (\d+) replies; (\d+) dropped", host.output)
        self.assertIsNotNone(summary, host.output)
        sent, dropped = int(summary.group(1)), int(summary.group(2))
        self.assertEqual(sent, len(replies) + 1)
        self.assertEqual(sent + dropped, total + 1, "every request answered or counted as dropped")

    def test_signal_ends_a_host_whose_peer_has_the_link_full(self):
        # With the link full and the queue full, the host must still end on SIGINT and SIGTERM.
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop.name):
                host, fd = self.start_pty_host()
                request = frame(b"1", b"R", b"label")
                for _ in range(2000):
                    try:
                        os.write(fd, request)
                    except BlockingIOError:
                        select.select([], [fd], [], 1.0)
                time.sleep(0.3)
                started = time.monotonic()
                host.proc.send_signal(stop)
                self.assertEqual(host.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - started, 3)
                self.assertRegex(host.output, rb"stopped after \d+ replies; [1-9]\d* dropped")


class SerialTest(unittest.TestCase):
    def test_serial_line_is_set_raw_at_its_rate_and_served(self):
        # The line is the slave side of a pseudo-terminal pair standing in for a serial port.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        path = os.ttyname(slave)
        if ARGS.com_ports:  # a Windows host: the pseudo-terminal as a COM port that wine maps to it
            number = next(n for n in range(20, 256) if not os.path.lexists(os.path.join(ARGS.com_ports, f"com{n}")))
            os.symlink(path, os.path.join(ARGS.com_ports, f"com{number}"))
            self.addCleanup(os.unlink, os.path.join(ARGS.com_ports, f"com{number}"))
            path = f"COM{number}"
        host = Process(host_command("--serial", path, "--baud", "9600"))
        self.addCleanup(host.stop)
        host.read_until(b"\n", timeout=30)
        self.assertIn(f"serving on {path} at 9600 baud".encode(), host.output)
        iflag, oflag, _, lflag, ispeed, ospeed, _ = termios.tcgetattr(slave)
        self.assertEqual((ispeed, ospeed), (termios.B9600, termios.B9600))
        self.assertFalse(lflag & (termios.ECHO | termios.ICANON), "no echo, no line editing")
        self.assertFalse(iflag & termios.ICRNL or oflag & termios.OPOST, "no line-end translation")
        os.write(master, frame(b"3", b"R", b"version"))
        reply = b""
        while not reply.endswith(b"\n") and select.select([master], [], [], 10)[0]:
            reply += os.read(master, 100)
        self.assertEqual(reply, frame(b"3", b"V", b"3"))
        host.proc.send_signal(STOPS[0])
        self.assertEqual(host.wait(timeout=10), 0)
        self.assertIn(b"stopped after 1 replies; 0 dropped\n", host.output)

    def test_a_device_that_cannot_be_opened_is_status_1(self):
        done = subprocess.run(host_command("--serial", "/nonexistent/tty"), capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"cannot open /nonexistent/tty", done.stdout)


class UdpStopTest(unittest.TestCase):
    def test_signal_ends_an_idle_udp_host_with_its_summary(self):
        for stop in STOPS:
            with self.subTest(signal=stop.name):
                host = Process(host_command("--port", "0"))
                self.addCleanup(host.stop)
                host.read_until(b"\n", timeout=30)
                started = time.monotonic()
                host.proc.send_signal(stop)
                self.assertEqual(host.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - started, 3)
                self.assertIn(b"stopped after 0 replies; 0 dropped", host.output)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--host", required=True)
    parser.add_argument("--wrapper")
    parser.add_argument("--com-ports")
    parser.add_argument("--windows", action="store_true")
    ARGS, rest = parser.parse_known_args()
    # A Windows program stops on Ctrl-C (wine turns SIGINT into it); SIGTERM has no Windows form.
    STOPS = (signal.SIGINT,) if ARGS.windows else (signal.SIGTERM, signal.SIGINT)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
