#!/usr/bin/env python3
"""Process tests of the real vartap-server executable over real UDP on loopback.

    server_test.py --server PATH [--wrapper PATH] [--platform posix|windows] [unittest args]

--wrapper runs the program (wine-run.sh for the Windows build); its --stop option ends the
wineserver, so that each test's server lives and dies in the test's own network namespace.
"""
import argparse
import errno
import re
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

from harness import Process

PORT = 10000
ARGS = None
START_LINE = b"Server started on port : 10000\n\n"


def server_command(*extra):
    command = [ARGS.wrapper] if ARGS.wrapper else []
    return command + [ARGS.server, *extra]


def server_process(*extra):
    windows = ARGS.platform == "windows"
    # Under wine, each test also ends the wineserver, which owns the server's sockets.
    return Process(server_command(*extra), stop=windows and ARGS.wrapper and [ARGS.wrapper, "--stop"],
                   text_mode_crlf=windows)


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    return s


def no_datagram(s, seconds=0.3):
    s.settimeout(seconds)
    try:
        s.recvfrom(2048)
        return False
    except socket.timeout:
        return True
    finally:
        s.settimeout(5)


def raw_udp(source, source_port, payload, destination=("127.0.0.1", PORT)):
    """Sends one UDP datagram with any source address and port, through a raw socket (needs root,
    which the tests' private network namespace gives). The kernel fills in the IP checksum; a UDP
    checksum of 0 means none."""
    udp = struct.pack("!HHHH", source_port, destination[1], 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source), socket.inet_aton(destination[0]))
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        s.sendto(ip + udp, (destination[0], 0))


class ServerTest(unittest.TestCase):
    def start(self, *extra):
        server = server_process(*extra)
        self.addCleanup(server.stop)
        server.read_until(START_LINE, timeout=90)
        return server

    def ask(self, s, payload):
        s.sendto(payload, ("127.0.0.1", PORT))
        return s.recvfrom(2048)

    def test_banner_then_start_line(self):
        server = self.start("--ignored", "arguments")
        text = server.output
        self.assertTrue(text.endswith(START_LINE), text)
        lines = text[: -len(START_LINE)].decode("ascii").split("\n")
        self.assertEqual(lines[-1], "")
        banner = lines[:-1]
        self.assertEqual(len(banner), 10, banner)
        for line in banner[:8]:
            self.assertLessEqual(len(line), 80)
        self.assertGreater(max(len(line) for line in banner[:8]), 60, "the art is about 80 columns")
        self.assertIn("UDP server demo", banner[8])
        self.assertIn("README", banner[9])
        self.assertNotIn("@", text.decode("ascii"), "no contact address")

    def test_every_size_gets_an_empty_answer_to_its_sender(self):
        self.start()
        for size in (1, 44, 0):
            with self.subTest(size=size), udp_socket() as s:
                data, sender = self.ask(s, b"x" * size)
                self.assertEqual(data, b"")
                self.assertEqual(sender, ("127.0.0.1", PORT))
                self.assertTrue(no_datagram(s), "one answer per datagram")

    def test_two_senders_each_get_their_own_answer(self):
        self.start()
        with udp_socket() as first, udp_socket() as second:
            first.sendto(b"first", ("127.0.0.1", PORT))
            second.sendto(b"second", ("127.0.0.1", PORT))
            self.assertEqual(first.recvfrom(2048), (b"", ("127.0.0.1", PORT)))
            self.assertEqual(second.recvfrom(2048), (b"", ("127.0.0.1", PORT)))
            self.assertTrue(no_datagram(first) and no_datagram(second))

    def test_oversize_datagram_is_dropped_and_serving_goes_on(self):
        server = self.start()
        banner = server.output
        with udp_socket() as s:
            for size in (45, 1000, 65000):
                s.sendto(b"y" * size, ("127.0.0.1", PORT))
                self.assertTrue(no_datagram(s), f"a {size}-byte datagram gets no answer")
            self.assertEqual(self.ask(s, b"z" * 10), (b"", ("127.0.0.1", PORT)))
        server.read_for(0.3)
        self.assertTrue(server.alive())
        self.assertEqual(server.output, banner, "nothing printed for an oversize datagram")

    @unittest.skipUnless(os.geteuid() == 0, "sending from port 0 or a broadcast address needs a raw socket (root)")
    def test_unanswerable_sender_is_skipped_and_serving_goes_on(self):
        # Once, one datagram from source port 0 (EINVAL) or from a broadcast or multicast source
        # (EACCES, ENETUNREACH) ended the server with "Error sending data".
        server = self.start()
        banner = server.output
        senders = [("127.0.0.1", 0), ("255.255.255.255", 40000), ("224.0.0.1", 40000),
                   ("127.0.0.1", 0)]
        with udp_socket() as s:
            for source, source_port in senders:
                with self.subTest(source=source, port=source_port):
                    raw_udp(source, source_port, b"1\0R\0A\0" b"62148\n")
                    self.assertEqual(self.ask(s, b"after"), (b"", ("127.0.0.1", PORT)))
                    self.assertTrue(server.alive())
        server.read_for(0.3)
        skipped = server.output[len(banner):].decode("ascii")
        # One line at the first skip and at each doubling: 1, 2 and 4 of the 4 skipped.
        counts = re.findall(r"^Skipped answers to unanswerable senders: (\d+) so far "
                            r"\(last Error #(\d+)\)$", skipped, re.M)
        self.assertEqual([c for c, _ in counts], ["1", "2", "4"], skipped)
        self.assertEqual(len(skipped.splitlines()), 3, skipped)
        self.assertNotIn("Error sending data", skipped)

    def test_port_taken_prints_bind_line_and_exits_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", PORT))
            server = server_process()
            self.addCleanup(server.stop)
            status = server.wait(timeout=90)
        code = 10048 if ARGS.platform == "windows" else errno.EADDRINUSE  # WSAEADDRINUSE
        self.assertEqual(status, 1)
        self.assertEqual(server.output, f"Error binding to socket. Error #{code}\n".encode())


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--server", required=True)
    parser.add_argument("--wrapper")
    parser.add_argument("--platform", default="posix")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
