#!/usr/bin/env python3
"""Load and fault test of a UDP server on loopback: 8 senders, each keeping a bounded number of
datagrams in flight, send 100,000 datagrams in all, good requests mixed with empty, oversize and
garbage ones. Every datagram of at most 44 bytes must be answered with its right reply, none may
be lost, the server must still serve at the end, and its resident memory must not grow.

    load_test.py --server PATH [--host]    (--host: PATH is vartap-host, else the demo server)
"""
import argparse
import os
import re
import socket
import sys
import threading
import time

from harness import Process, frame

SENDERS, TOTAL, WINDOW, DEADLINE = 8, 100_000, 8, 120






def mix(host):
    """(datagram, expected answer or None for none) in the order each sender cycles through."""
    if not host:
        return [(b"1\0R\0A\0" b"62148\n", b""), (b"", b""), (b"x" * 44, b""), (b"x" * 45, None),
                (b"\xff\x00garbage", b""), (b"y" * 1000, None)]
    return [(frame(b"7", b"R", b"offset"), frame(b"7", b"V", b"1200")),
            (frame(b"8", b"G", b"3"), frame(b"8", b"M", b"count", b"1")),
            (b"", b"INVALID\n"), (b"\xff\x00garbage", b"CHECKSUM_ERROR\n"),
            (b"x" * 44, b"INVALID\n"), (b"z" * 300, b"INVALID\n")]


def resident_kib(pid):
    return int(re.search(r"VmRSS:\s+(\d+)", open(f"/proc/{pid}/status").read()).group(1))


def sender(address, kinds, count, results, index):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.connect(address)
    expected, sent, answered, wrong, lost = [], 0, 0, 0, 0
    deadline = time.monotonic() + DEADLINE
    position = index
    while (sent < count or expected) and time.monotonic() < deadline:
        while sent < count and len(expected) < WINDOW:
            datagram, answer = kinds[position % len(kinds)]
            position += 1
            s.send(datagram)
            sent += 1
            if answer is not None:
                expected.append(answer)
        if not expected:
            continue
        try:
            reply = s.recv(2048)
        except socket.timeout:
            lost += len(expected)  # no answer within two seconds: these are lost
            expected.clear()
            continue
        answered += 1
        if reply != expected.pop(0):
            wrong += 1
    results[index] = (sent, answered, wrong, lost + len(expected))
    s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--host", action="store_true")
    args = parser.parse_args()
    if args.host:
        server = Process([args.server, "--port", "0"])
        server.read_until(b"\n", timeout=10)
        port = int(re.search(rb"port (\d+)", server.output).group(1))
    else:
        server = Process([args.server])
        server.read_until(b"Server started on port : 10000\n\n", timeout=10)
        port = 10000
    address = ("127.0.0.1", port)
    try:
        kinds = mix(args.host)
        sender(address, kinds, 2000, [None], 0)  # warm-up, so that the memory figure is settled
        before = resident_kib(server.proc.pid)
        results = [None] * SENDERS
        started = time.monotonic()
        threads = [threading.Thread(target=sender, args=(address, kinds, TOTAL // SENDERS, results, i))
                   for i in range(SENDERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.monotonic() - started
        after = resident_kib(server.proc.pid)
        sent = sum(r[0] for r in results)
        answered = sum(r[1] for r in results)
        wrong = sum(r[2] for r in results)
        lost = sum(r[3] for r in results)
        check = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        check.settimeout(5)
        check.sendto(kinds[0][0], address)
        alive = server.alive() and check.recvfrom(2048)[0] == kinds[0][1]
        name = os.path.basename(args.server)
        print(f"{name}: sent {sent}, answered {answered} ({answered / seconds:.0f}/s), wrong {wrong}, "
              f"lost {lost}, resident {before} -> {after} KiB, serving at the end: {alive}")
        ok = sent == TOTAL and wrong == 0 and lost == 0 and alive and after - before <= 256
        print("1 passed, 0 failed" if ok else "0 passed, 1 failed")
        return 0 if ok else 1
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
