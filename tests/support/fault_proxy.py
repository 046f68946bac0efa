#!/usr/bin/env python3
"""A UDP proxy between peers and a device (vartap-host, say) that misbehaves on purpose, with exact
counts of what it did.

Each datagram gets at most one fault, drawn with the probabilities given for its direction
("request": peer to device, "reply": device to peer); the probabilities of one direction must add up
to at most 1. Faults:

    drop       the datagram is not forwarded
    duplicate  it is forwarded twice, back to back
    reorder    it is held back and sent just after the next datagram of the same direction (or,
               when none comes within --hold-ms, on its own: counted as "held", not "reordered")
    delay      it is forwarded --delay-ms later (later datagrams may overtake it)
    flip       one byte at a random offset is XORed with a random value from 1 to 255

Command line:

    fault_proxy.py --target HOST:PORT [--listen HOST:PORT] [--seed N]
                   [--drop P] [--duplicate P] [--reorder P] [--delay P] [--flip P]
                   [--request-drop P] [--reply-drop P] ... (one direction only)
                   [--delay-ms MS] [--hold-ms MS] [--report FILE]

--listen defaults to 127.0.0.1:0 (a free port). `--drop P` sets both directions;
`--request-drop P` or `--reply-drop P` sets one, and so on for every fault. The first line on
standard output is

    fault_proxy: listening on 127.0.0.1 port 40123

Each peer address gets its own socket towards the device, so replies go back to whoever asked.
SIGUSR1 prints the counts so far as one JSON line on standard output; SIGTERM or SIGINT prints the
final counts the same way (and writes them to --report FILE, if given) and ends with status 0.
The counts:

    {"request": {"received": 100, "forwarded": 98, "drop": 3, "duplicate": 1, "reorder": 0,
                 "held": 0, "delay": 0, "flip": 0, "flip_last": 0},
     "reply": {...}}

"received" counts datagrams that came in, "forwarded" datagrams sent on (a duplicate is two);
"flip_last" counts the flips that hit a datagram's last byte (a device reading a whole datagram may
not look at the line feed that ends a request, so such a request is still answered).

The same proxy runs inside a test process: `FaultProxy(target, seed=1, request={"drop": 0.1})`,
`.start()` (returns the port), `.counts()`, `.stop()`.
"""
import argparse
import heapq
import json
import os
import random
import selectors
import signal
import socket
import sys
import threading
import time

FAULTS = ("drop", "duplicate", "reorder", "delay", "flip")
DIRECTIONS = ("request", "reply")


class FaultProxy:
    """The proxy's state and loop; run it with `serve_forever` or in a thread with `start`."""

    def __init__(self, target, listen=("127.0.0.1", 0), seed=0, request=None, reply=None,
                 delay_ms=100.0, hold_ms=20.0):
        self.target = target
        self.rates = {"request": dict(request or {}), "reply": dict(reply or {})}
        for direction, rates in self.rates.items():
            unknown = set(rates) - set(FAULTS)
            if unknown:
                raise ValueError(f"unknown fault {sorted(unknown)[0]!r}")
            if any(p < 0 for p in rates.values()) or sum(rates.values()) > 1.0 + 1e-9:
                raise ValueError(f"the {direction} probabilities must be >= 0 and add up to at most 1")
        # One generator a direction, so that the same traffic gets the same faults however
        # requests and replies interleave.
        self.rng = {d: random.Random(f"{seed}/{d}") for d in DIRECTIONS}
        self.delay = delay_ms / 1000.0
        self.hold = hold_ms / 1000.0
        self.lock = threading.Lock()
        self.totals = {d: dict.fromkeys(("received", "forwarded", *FAULTS, "held", "flip_last"), 0) for d in DIRECTIONS}
        self.selector = selectors.DefaultSelector()
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.front.bind(listen)
        self.front.setblocking(False)
        self.selector.register(self.front, selectors.EVENT_READ, None)
        self.upstream = {}  # peer address -> its socket towards the device
        self.timers = []  # (when, sequence, action)
        self.sequence = 0
        self.held = {}  # (direction, peer) -> (datagram, timer sequence) waiting for the next one
        self.stopping = threading.Event()
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.selector.register(self.wake_r, selectors.EVENT_READ, "wake")
        self.thread = None

    @property
    def port(self):
        return self.front.getsockname()[1]

    def counts(self):
        with self.lock:
            return json.loads(json.dumps(self.totals))

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()
        return self.port

    def stop(self):
        self.stopping.set()
        self.wake_w.send(b"x")
        if self.thread:
            self.thread.join(timeout=10)
        return self.counts()

    def _count(self, direction, what, n=1):
        with self.lock:
            self.totals[direction][what] += n

    def _send(self, direction, peer, data):
        try:
            if direction == "request":
                self._upstream(peer).send(data)
            else:
                self.front.sendto(data, peer)
        except OSError:
            return  # a device that is not there yet: the datagram is lost as on a real network
        self._count(direction, "forwarded")

    def _upstream(self, peer):
        sock = self.upstream.get(peer)
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            sock.connect(self.target)
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ, peer)
            self.upstream[peer] = sock
        return sock

    def _later(self, seconds, action):
        self.sequence += 1
        heapq.heappush(self.timers, (time.monotonic() + seconds, self.sequence, action))
        return self.sequence

    def _release_held(self, key, sequence):
        held = self.held.get(key)
        if held and held[1] == sequence:
            del self.held[key]
            self._count(key[0], "held")
            self._send(key[0], key[1], held[0])

    def _handle(self, direction, peer, data):
        self._count(direction, "received")
        key = (direction, peer)
        fault = None
        draw = self.rng[direction].random()
        for name in FAULTS:
            draw -= self.rates[direction].get(name, 0.0)
            if draw < 0:
                fault = name
                break
        previous = self.held.pop(key, None)
        if fault == "reorder" and previous is not None:
            fault = None  # one is held already: this one overtakes it instead of waiting itself
        overtakes = fault in (None, "duplicate", "flip")
        if fault not in (None, "reorder"):  # a held datagram is counted when it goes
            self._count(direction, fault)
        if fault == "drop":
            pass
        elif fault == "delay":
            self._later(self.delay, lambda: self._send(direction, peer, data))
        elif fault == "reorder":
            sequence = self._later(self.hold, lambda: self._release_held(key, sequence))
            self.held[key] = (data, sequence)
        else:
            if fault == "flip" and data:
                at = self.rng[direction].randrange(len(data))
                if at == len(data) - 1:
                    self._count(direction, "flip_last")
                data = data[:at] + bytes([data[at] ^ self.rng[direction].randrange(1, 256)]) + data[at + 1:]
            for _ in range(2 if fault == "duplicate" else 1):
                self._send(direction, peer, data)
        if previous is not None:
            # Counted as reordered only when something was in fact sent before it.
            self._count(direction, "reorder" if overtakes else "held")
            self._send(direction, peer, previous[0])

    def serve_forever(self):
        while not self.stopping.is_set():
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, _ in self.selector.select(timeout):
                if key.data == "wake":
                    self.wake_r.recv(64)
                    continue
                while True:
                    try:
                        data, source = key.fileobj.recvfrom(65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    except ConnectionRefusedError:
                        continue  # the device's port is closed: nothing to forward
                    if key.fileobj is self.front:
                        self._handle("request", source, data)
                    else:
                        self._handle("reply", key.data, data)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                heapq.heappop(self.timers)[2]()


def parse_address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    return (host or "127.0.0.1", int(port))


def main(argv=None):
    parser = argparse.ArgumentParser(description="UDP proxy that drops, duplicates, reorders, "
                                     "delays and corrupts datagrams, and counts what it did")
    parser.add_argument("--target", type=parse_address, required=True)
    parser.add_argument("--listen", type=parse_address, default=("127.0.0.1", 0))
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, default=100.0)
    parser.add_argument("--hold-ms", type=float, default=20.0)
    parser.add_argument("--report")
    for fault in FAULTS:
        parser.add_argument(f"--{fault}", type=float, default=None, metavar="P")
        for direction in DIRECTIONS:
            parser.add_argument(f"--{direction}-{fault}", type=float, default=None, metavar="P")
    args = parser.parse_args(argv)
    rates = {d: {} for d in DIRECTIONS}
    for fault in FAULTS:
        for direction in DIRECTIONS:
            value = getattr(args, f"{direction}_{fault}")
            if value is None:
                value = getattr(args, fault)
            if value is not None:
                rates[direction][fault] = value
    try:
        proxy = FaultProxy(args.target, args.listen, args.seed, rates["request"], rates["reply"],
                           args.delay_ms, args.hold_ms)
    except (ValueError, OSError) as error:
        print(f"fault_proxy: {error}", file=sys.stderr)
        return 2

    def report():
        line = json.dumps(proxy.counts())
        print(line, flush=True)
        return line

    def finish(*_):
        proxy.stopping.set()
        proxy.wake_w.send(b"x")

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    signal.signal(signal.SIGUSR1, lambda *_: report())
    print(f"fault_proxy: listening on {args.listen[0]} port {proxy.port}", flush=True)
    proxy.serve_forever()
    line = report()
    if args.report:
        with open(args.report, "w") as out:
            out.write(line + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
