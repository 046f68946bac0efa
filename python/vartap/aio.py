"""The same device for asyncio programs that talk to many devices at once.

Over UDP each request is its own datagram with its own tag, so many requests (to one device or
to many) can be in flight at once. A byte link carries one request at a time: its requests run
one after another in a worker thread.

>>> import asyncio, vartap.aio
>>> async def counts(urls):
...     devices = [await vartap.aio.connect(u) for u in urls]
...     return await asyncio.gather(*(d.read_int("count") for d in devices))
>>> asyncio.run(counts(["udp://127.0.0.1:10000", "udp://127.0.0.1:10001"]))  # doctest: +SKIP
[42, 42]
"""
from __future__ import annotations

import asyncio
import string
import os
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, TypeVar, Union

from .description import Description, value_of
from .device import (Described, Device, Entry, Steps, Value, connect as connect_sync, describe,
                     describing, finding, listing, raise_for, to_bytes, to_text, writing)
from .errors import LinkError, NoDevice, Timeout, UsageError
from .frame import Reply, ReplyKind, build_request, parse_reply, reply_tag
from .tags import sampler_tags
from .transport import parse_address
from .untagged import UNTAGGED_REPLIES, UntaggedErrors

if TYPE_CHECKING:
    from .profile import Profile

T = TypeVar("T")


class _Datagrams(asyncio.DatagramProtocol):
    """Hands each datagram to the request waiting for its tag.

    INVALID and CHECKSUM_ERROR carry no tag: one goes to a request only when that is certain, as
    :class:`vartap.untagged.UntaggedErrors` tells (the sampler's bookkeeping). One that may have
    been the answer of a request that ended without any is dropped (its request then timed out,
    or got its answer on a resend)."""

    def __init__(self) -> None:
        self.waiting: Dict[bytes, "asyncio.Queue[bytes]"] = {}
        self.failure: Optional[Exception] = None
        self._untagged = UntaggedErrors()

    def datagram_received(self, data: bytes, addr: object) -> None:
        tag = reply_tag(data)
        if tag is None:
            if data in UNTAGGED_REPLIES and self.waiting:
                self._untagged.arrived(data, 0.0, self.waiting)
                self._settle()
            return
        queue = self.waiting.get(tag)
        if queue is not None:
            queue.put_nowait(data)
            if parse_reply(data, tag, b"").kind in (ReplyKind.META, ReplyKind.VALUE,
                                                    ReplyKind.ACK, ReplyKind.ERROR):
                self.finished(tag, True)

    def finished(self, tag: bytes, answered: bool) -> None:
        """Request ``tag`` ended; without an answer, an error that may have been its is dropped."""
        if self._untagged:
            self._untagged.ended(tag, answered)
            self._settle()

    def _settle(self) -> None:
        while self._untagged:
            settled = self._untagged.settle()
            if not settled.assigned and not settled.unmatched:
                return
            for tag, data, _ in settled.assigned:
                self._untagged.ended(tag, True)
                if tag in self.waiting:
                    self.waiting[tag].put_nowait(data)

    def error_received(self, exc: Exception) -> None:
        self.failure = exc
        for queue in self.waiting.values():
            queue.put_nowait(b"")


class AsyncDevice(Described):
    """A device whose requests are coroutines; the methods match :class:`vartap.Device`
    (the same description, checks and read-backs)."""

    def __init__(self, address: str, timeout: float, retries: int,
                 profile: Union[None, str, "os.PathLike[str]", "Profile"] = None) -> None:
        self._keep_described(profile)
        self.address = address
        self.timeout = timeout
        self.retries = retries
        self._transport: Optional[asyncio.DatagramTransport] = None
        self._protocol: Optional[_Datagrams] = None
        self._sync: Optional[Device] = None
        self._lock = asyncio.Lock()
        self._tags = sampler_tags()
        self._next = 0
        #: The bytes of the last reply taken.
        self.last_reply = b""

    async def _open(self) -> None:
        where = parse_address(self.address)
        if where.kind == "udp":
            loop = asyncio.get_running_loop()
            try:
                self._transport, self._protocol = await loop.create_datagram_endpoint(
                    _Datagrams, remote_addr=(where.host, where.port))
            except OSError as error:
                raise LinkError(f"cannot reach {where}: {error}") from None
            self.address = str(where)
        else:
            self._sync = await asyncio.to_thread(connect_sync, where, timeout=self.timeout,
                                                 retries=self.retries)

    async def close(self) -> None:
        """Closes the link."""
        if self._transport is not None:
            self._transport.close()
        if self._sync is not None:
            self._sync.close()

    async def __aenter__(self) -> "AsyncDevice":
        return self

    async def __aexit__(self, *_: object) -> None:
        await self.close()

    def _new_tag(self) -> bytes:
        assert self._protocol is not None
        while True:
            tag = self._tags[self._next]
            self._next = (self._next + 1) % len(self._tags)
            if tag not in self._protocol.waiting:
                return tag

    async def exchange(self, fields: Sequence[bytes]) -> Reply:
        """Sends ``fields`` and returns the parsed reply of any kind; Timeout when none came."""
        if self._sync is not None:
            async with self._lock:
                reply = await asyncio.to_thread(self._sync.exchange, list(fields))
                self.last_reply = self._sync.last_reply
                return reply
        assert self._protocol is not None and self._transport is not None
        tag = self._new_tag()
        frame = build_request(tag, fields)
        queue: "asyncio.Queue[bytes]" = asyncio.Queue()
        self._protocol.waiting[tag] = queue
        loop = asyncio.get_running_loop()
        answered = False
        try:
            for _ in range(self.retries + 1):
                self._transport.sendto(frame)
                deadline = loop.time() + self.timeout
                while True:
                    left = deadline - loop.time()
                    if left <= 0:
                        break
                    try:
                        data = await asyncio.wait_for(queue.get(), left)
                    except asyncio.TimeoutError:
                        break
                    if self._protocol.failure is not None:
                        failure, self._protocol.failure = self._protocol.failure, None
                        if isinstance(failure, ConnectionRefusedError):
                            raise NoDevice(f"nothing answers at {self.address}")
                        raise LinkError(f"{self.address}: {failure}")
                    reply = parse_reply(data, tag, fields[0])
                    if reply.kind is not ReplyKind.FOREIGN_TAG:
                        self.last_reply = data
                        answered = True
                        return reply
        finally:
            del self._protocol.waiting[tag]
            self._protocol.finished(tag, answered)
        raise Timeout(f"no reply to {describe(fields)} from {self.address}")

    async def _checked(self, fields: Sequence[bytes]) -> Reply:
        reply = await self.exchange(fields)
        return raise_for(reply, describe(fields), self.last_reply)

    async def _run(self, steps: "Steps[T]") -> T:
        fields = next(steps)
        while True:
            reply = await self.exchange(fields)
            try:
                fields = steps.send((reply, self.last_reply))
            except StopIteration as done:
                return done.value

    async def listed(self) -> List[Entry]:
        """Every entry by Get 0, 1, 2, ... (see :func:`vartap.device.listing`), kind "unknown"."""
        return await self._run(listing())

    async def describe(self) -> Description:
        """See :meth:`vartap.Device.describe`."""
        return await self._run(describing(self))

    async def entries(self) -> List[Entry]:
        """Every entry with what the device says of it (see :meth:`vartap.Device.describe`)."""
        return list((await self.describe()).entries)

    async def entry(self, name: Union[str, bytes]) -> Optional[Entry]:
        return await self._run(finding(self, name))

    async def read_bytes(self, name: Union[str, bytes]) -> bytes:
        return (await self._checked([b"R", to_bytes(name)])).text

    async def read(self, name: Union[str, bytes]) -> str:
        return to_text(await self.read_bytes(name))

    async def read_int(self, name: Union[str, bytes]) -> int:
        text = await self.read(name)
        digits = text[1:] if text.startswith("-") else text
        if not digits or not all(c in string.digits for c in digits):
            raise UsageError(f"{name!s} holds {text!r}, not a number")
        return int(text)

    async def read_bool(self, name: Union[str, bytes]) -> bool:
        text = await self.read(name)
        if text not in ("True", "False"):
            raise UsageError(f"{name!s} holds {text!r}, not True or False")
        return text == "True"

    async def call(self, name: Union[str, bytes]) -> str:
        return await self.read(name)

    async def read_value(self, name: Union[str, bytes]) -> Union[str, int, float, bool]:
        found = await self.entry(name)
        return value_of(found.type_code if found else 0, await self.read_bytes(name))

    async def write(self, name: Union[str, bytes], value: Value, verify: Optional[bool] = None,
                    *, raw: bool = False) -> Optional[str]:
        """Checked before sending and read back as :meth:`vartap.Device.write` does."""
        return await self._run(writing(self, name, value, verify, raw, b"xx"))


async def connect(url: str, *, timeout: float = 1.0, retries: int = 2,
                  profile: Union[None, str, "os.PathLike[str]", "Profile"] = None) -> AsyncDevice:
    """An :class:`AsyncDevice` at ``udp://HOST:PORT`` or ``serial:///dev/...?baud=N``, with the
    profile ``profile`` when given."""
    device = AsyncDevice(url, timeout, retries, profile)
    await device._open()
    return device
