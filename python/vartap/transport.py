"""Links to a device: UDP datagrams, or a byte link (a serial line or a pseudo-terminal).

Send and receive are separate steps, so that several requests can be in flight over UDP. A byte
link carries one request at a time: a byte sent while a reply is still coming makes the device
throw that reply away.
"""
from __future__ import annotations

import os
import select
import socket
import time
from typing import Optional, Protocol
from urllib.parse import parse_qs, urlsplit

from .errors import LinkError, NoDevice, UsageError
from .frame import PACKET_SIZE

#: Bytes a byte link collects before it gives up on finding a line feed.
_LINE_LIMIT = 2 * PACKET_SIZE


class Transport(Protocol):
    """What a device needs of a link. Deadlines are :func:`time.monotonic` seconds."""

    #: True for serial lines and pseudo-terminals: one request at a time.
    is_byte_link: bool
    #: ``udp://127.0.0.1:10000`` or ``serial:///dev/pts/3``.
    address: str

    def discard(self) -> None:
        """Throw away whatever is already waiting."""

    def send(self, frame: bytes) -> None:
        """Send one request."""

    def receive(self, deadline: float) -> Optional[bytes]:
        """The next reply before ``deadline``, or None. On a byte link, a reply only partly in at
        the deadline is no reply, and its bytes are discarded before the next request."""

    def close(self) -> None:
        """Release the link."""


class UdpTransport:
    """One datagram a request. The socket is connected, so only the device's datagrams arrive and
    a "port unreachable" from the host shows as :class:`NoDevice`."""

    is_byte_link = False

    def __init__(self, host: str, port: int) -> None:
        try:
            family, kind, proto, _, peer = socket.getaddrinfo(host, port, 0, socket.SOCK_DGRAM)[0]
        except (socket.gaierror, UnicodeError) as error:
            raise UsageError(f"cannot resolve {host}: {error}") from None
        self.address = f"udp://{host}:{port}"
        self._socket = socket.socket(family, kind, proto)
        try:
            self._socket.connect(peer)
        except OSError as error:
            self._socket.close()
            raise LinkError(f"cannot reach {self.address}: {error.strerror}") from None
        self._socket.setblocking(False)

    def fileno(self) -> int:
        return self._socket.fileno()

    def discard(self) -> None:
        while True:
            try:
                self._socket.recv(2048)
            except (BlockingIOError, ConnectionRefusedError):
                return
            except OSError as error:
                raise LinkError(f"cannot receive from {self.address}: {error.strerror}") from None

    def send(self, frame: bytes) -> None:
        try:
            self._socket.send(frame)
        except ConnectionRefusedError:
            raise NoDevice(f"nothing answers at {self.address}") from None
        except OSError as error:
            raise LinkError(f"cannot send to {self.address}: {error.strerror}") from None

    def receive(self, deadline: float) -> Optional[bytes]:
        while True:
            try:
                return self._socket.recv(2048)
            except BlockingIOError:
                pass
            except ConnectionRefusedError:
                raise NoDevice(f"nothing answers at {self.address}") from None
            except OSError as error:
                raise LinkError(f"cannot receive from {self.address}: {error.strerror}") from None
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self._socket], [], [], left)
            if not ready:
                return None

    def close(self) -> None:
        self._socket.close()


class SerialTransport:
    """A serial line or pseudo-terminal in raw 8N1 mode, through pyserial."""

    is_byte_link = True

    def __init__(self, path: str, baud: int = 115200) -> None:
        try:
            import serial  # type: ignore[import-not-found]
        except ImportError:
            raise UsageError("serial links need pyserial (Debian: apt-get install python3-serial; "
                             "otherwise pip install pyserial)") from None
        self.address = f"serial://{path}"
        try:
            self._port = serial.Serial(path, baudrate=baud, timeout=0)
        except (serial.SerialException, ValueError, OSError) as error:
            raise LinkError(f"cannot open {path}: {error}") from None
        self._fd = self._port.fileno()
        self._pending = b""

    def fileno(self) -> int:
        return self._fd

    def _read_ready(self, timeout: float) -> bytes:
        try:
            ready, _, _ = select.select([self._fd], [], [], max(timeout, 0))
            if not ready:
                return b""
            chunk = os.read(self._fd, 256)
        except OSError as error:
            raise LinkError(f"cannot read {self.address}: {error.strerror}") from None
        if not chunk:
            raise LinkError(f"{self.address} was closed")
        return chunk

    def discard(self) -> None:
        self._pending = b""
        while self._read_ready(0):
            pass

    def send(self, frame: bytes) -> None:
        view = memoryview(frame)
        try:
            while view:
                _, writable, _ = select.select([], [self._fd], [], 5)
                if not writable:
                    raise LinkError(f"cannot write to {self.address}: it does not take bytes")
                view = view[os.write(self._fd, view):]
        except OSError as error:
            raise LinkError(f"cannot write to {self.address}: {error.strerror}") from None

    def receive(self, deadline: float) -> Optional[bytes]:
        while True:
            end = self._pending.find(b"\n")
            if end >= 0:
                line, self._pending = self._pending[:end + 1], self._pending[end + 1:]
                return line
            if len(self._pending) > _LINE_LIMIT:
                line, self._pending = self._pending, b""
                return line
            left = deadline - time.monotonic()
            if left <= 0:
                self._pending = b""
                return None
            self._pending += self._read_ready(left)

    def close(self) -> None:
        self._port.close()


def open_link(url: str) -> Transport:
    """Opens ``udp://HOST:PORT`` (port 10000 when left out) or
    ``serial:///dev/ttyUSB0?baud=115200`` (115200 baud when left out)."""
    parts = urlsplit(url)
    if parts.scheme == "udp":
        if not parts.hostname:
            raise UsageError(f"{url}: a UDP address needs a host, as in udp://127.0.0.1:10000")
        try:
            port = parts.port if parts.port is not None else 10000
        except ValueError:
            raise UsageError(f"{url}: the port must be a number from 0 to 65535") from None
        return UdpTransport(parts.hostname, port)
    if parts.scheme == "serial":
        path = parts.netloc + parts.path
        if not path:
            raise UsageError(f"{url}: a serial address needs a device, as in serial:///dev/ttyUSB0")
        query = parse_qs(parts.query)
        unknown = set(query) - {"baud"}
        if unknown:
            raise UsageError(f"{url}: unknown option {sorted(unknown)[0]} (only baud=N)")
        try:
            baud = int(query.get("baud", ["115200"])[-1])
        except ValueError:
            raise UsageError(f"{url}: baud must be a number") from None
        return SerialTransport(path, baud)
    raise UsageError(f"{url}: use udp://HOST:PORT or serial:///dev/DEVICE?baud=N")
