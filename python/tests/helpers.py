"""Small stand-ins for the tests: a UDP device made of the package's own frames that answers
when told to, and a UDP proxy that drops, duplicates, reorders, delays and damages datagrams with
exact counts of what it did."""
from __future__ import annotations

import random
import select
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

from vartap.frame import build_request, wire_checksum


def structured(tag: bytes, *fields: bytes) -> bytes:
    body = b"\0".join([tag, *fields]) + b"\0"
    return body + str(wire_checksum(body)).encode() + b"\n"


class FakeDevice:
    """Answers each request datagram through ``answer(request) -> replies``; records every
    request. Runs in a thread until closed."""

    def __init__(self, answer: Callable[[bytes], List[bytes]]) -> None:
        self.answer = answer
        self.requests: List[bytes] = []
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.address = f"udp://127.0.0.1:{self.socket.getsockname()[1]}"
        self._closing = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._closing:
            if not select.select([self.socket], [], [], 0.05)[0]:
                continue
            data, peer = self.socket.recvfrom(2048)
            self.requests.append(data)
            for reply in self.answer(data):
                self.socket.sendto(reply, peer)

    def close(self) -> None:
        self._closing = True
        self._thread.join()
        self.socket.close()


def request_fields(request: bytes) -> List[bytes]:
    return request[:-1].split(b"\0")


@dataclass
class Faults:
    """Rates (0 to 1) of each fault, per datagram, with the seed of their draws."""
    seed: int = 1
    drop_request: float = 0.0
    drop_reply: float = 0.0
    duplicate_reply: float = 0.0
    reorder_reply: float = 0.0
    delay_reply: float = 0.0  # held back by `delay` seconds
    delay: float = 0.0
    flip_request: float = 0.0
    flip_reply: float = 0.0


@dataclass
class Counts:
    dropped_requests: int = 0
    dropped_replies: int = 0
    duplicated_replies: int = 0
    reordered_replies: int = 0
    delayed_replies: int = 0
    flipped_requests: int = 0
    flipped_replies: int = 0
    requests: int = 0
    replies: int = 0
    most_in_flight: int = 0


class FaultProxy:
    """A UDP proxy in front of a device at ``target`` (host, port). At most one fault strikes a
    datagram, and the next reply after a damaged request passes untouched. Reordering holds a reply back until the next reply has gone out (or 50 ms)."""

    def __init__(self, target: Tuple[str, int], faults: Faults) -> None:
        self.faults = faults
        self.counts = Counts()
        self.random = random.Random(faults.seed)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.connect(target)
        self.address = f"udp://127.0.0.1:{self.front.getsockname()[1]}"
        self.client: Optional[Tuple[str, int]] = None
        self._held: List[Tuple[float, bytes]] = []  # (send at, datagram)
        self._reordered: Optional[Tuple[float, bytes]] = None
        self._spare = 0  # replies to damaged requests pass untouched, so each fault counts once
        self._closing = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _flip(self, data: bytes, keep_last: bool = False) -> bytes:
        """One byte of ``data`` XORed with a mask of 1 to 255. ``keep_last`` spares a request's
        line feed: the device replaces its last byte with a NUL whatever it is."""
        damaged = bytearray(data)
        damaged[self.random.randrange(len(data) - (1 if keep_last else 0))] ^= \
            self.random.randrange(1, 256)
        return bytes(damaged)

    def _draw(self, rate: float) -> bool:
        return rate > 0 and self.random.random() < rate

    def _to_client(self, data: bytes) -> None:
        assert self.client is not None
        self.front.sendto(data, self.client)

    def _run(self) -> None:
        f, c = self.faults, self.counts
        while not self._closing:
            now = time.monotonic()
            for item in [h for h in self._held if h[0] <= now]:
                self._held.remove(item)
                self._to_client(item[1])
            if self._reordered and self._reordered[0] <= now:
                self._to_client(self._reordered[1])
                self._reordered = None
            ready = select.select([self.front, self.back], [], [], 0.005)[0]
            if self.front in ready:
                data, self.client = self.front.recvfrom(2048)
                c.requests += 1
                if self._draw(f.drop_request):
                    c.dropped_requests += 1
                    continue
                if self._draw(f.flip_request):
                    c.flipped_requests += 1
                    data = self._flip(data, keep_last=True)
                    self._spare += 1
                self.back.send(data)
                c.most_in_flight = max(c.most_in_flight, c.requests - c.dropped_requests
                                       - c.replies)
            if self.back in ready:
                data = self.back.recv(2048)
                c.replies += 1
                if self._spare:
                    self._spare -= 1
                    self._to_client(data)
                elif self._draw(f.drop_reply):
                    c.dropped_replies += 1
                elif self._draw(f.duplicate_reply):
                    c.duplicated_replies += 1
                    self._to_client(data)
                    self._to_client(data)
                elif self._draw(f.delay_reply):
                    c.delayed_replies += 1
                    self._held.append((time.monotonic() + f.delay, data))
                elif self._draw(f.flip_reply):
                    c.flipped_replies += 1
                    self._to_client(self._flip(data))
                elif self._reordered is None and self._draw(f.reorder_reply):
                    c.reordered_replies += 1
                    self._reordered = (time.monotonic() + 0.05, data)
                else:
                    self._to_client(data)
                    if self._reordered:
                        self._to_client(self._reordered[1])
                        self._reordered = None

    def close(self) -> None:
        self._closing = True
        self._thread.join()
        self.front.close()
        self.back.close()


def read_answerer(values: Dict[bytes, bytes]) -> Callable[[bytes], List[bytes]]:
    """Answers Reads of ``values`` as a device does; INVALID for anything else."""
    def answer(request: bytes) -> List[bytes]:
        fields = request_fields(request)
        if len(fields) >= 4 and fields[1] == b"R" and fields[2] in values:
            return [structured(fields[0], b"V", values[fields[2]])]
        return [b"INVALID\n"]
    return answer


__all__ = ["FakeDevice", "FaultProxy", "Faults", "structured", "read_answerer", "build_request"]
