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
from dataclasses import dataclass
from typing import Optional, Protocol, Tuple, Union

from .errors import LinkError, NoDevice, UsageError
from .frame import PACKET_SIZE, escape_text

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
        self.address = str(Address("udp", host, port))
        self._socket = socket.socket(family, kind, proto)
        try:
            self._socket.connect(peer)
        except OSError as error:
            self._socket.close()
            raise LinkError(f"cannot reach {self.address}: {error.strerror}") from None
        self._socket.setblocking(False)
        self._empty = False  # the last receive found nothing waiting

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
        # Once a receive found the socket empty, the next one waits for it first (a receive that
        # finds nothing costs an exception as well as the system call).
        sock = self._socket
        while True:
            if self._empty:
                left = deadline - time.monotonic()
                if not select.select([sock], [], [], left if left > 0 else 0)[0]:
                    return None
            try:
                data = sock.recv(2048)
            except BlockingIOError:
                self._empty = True
                if deadline <= time.monotonic():
                    return None
                continue
            except ConnectionRefusedError:
                raise NoDevice(f"nothing answers at {self.address}") from None
            except OSError as error:
                raise LinkError(f"cannot receive from {self.address}: {error.strerror}") from None
            self._empty = False
            return data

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


DEFAULT_PORT = 10000
DEFAULT_BAUD = 115200
#: The speeds a serial line can be set to.
BAUDS = (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600)


@dataclass(frozen=True)
class Address:
    """Where a device is: ``kind`` "udp" (``host`` without brackets, ``port``) or "serial"
    (``path``, absolute, and ``baud``). ``str()`` gives the canonical text, which
    :func:`parse_address` reads back as the same Address."""
    kind: str
    host: str = "127.0.0.1"
    port: int = DEFAULT_PORT
    path: str = ""
    baud: int = DEFAULT_BAUD

    def __str__(self) -> str:
        if self.kind == "serial":
            return f"serial://{self.path}" + (f"?baud={self.baud}" if self.baud != DEFAULT_BAUD
                                              else "")
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"udp://{host}:{self.port}"


def _shown(text: str) -> str:
    return escape_text(text.encode("utf-8", "surrogateescape"))


def _number(text: str, longest: int) -> int:
    return int(text) if text and len(text) <= longest and text.isascii() and text.isdigit() \
        else -1


def parse_host_port(text: str, what: str, lowest_port: int = 1,
                    bare_ipv6: bool = False) -> Tuple[str, Optional[int]]:
    """HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; with ``bare_ipv6``, text with two or more colons
    and no brackets is an IPv6 address without a port. A PORT is decimal digits from
    ``lowest_port`` to 65535. ``what`` starts every message. Raises :class:`UsageError`."""
    port_text: Optional[str] = None
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            raise UsageError(f"{what}: no ']' after the IPv6 address")
        host, rest = text[1:close], text[close + 1:]
        if rest:
            if not rest.startswith(":"):
                raise UsageError(f"{what}: expected ':PORT' after ']'")
            port_text = rest[1:]
        if not host or ":" not in host or host.strip("0123456789abcdefABCDEF:.%"):
            raise UsageError(f"{what}: '{_shown(host)}' is not an IPv6 address")
    else:
        if text.count(":") >= 2:
            if not bare_ipv6:
                raise UsageError(f"{what}: an IPv6 address goes in brackets, as "
                                 f"[::1]:{DEFAULT_PORT}")
            host = text  # a bare IPv6 address: no port can follow it
        elif ":" in text:
            host, port_text = text.split(":", 1)
        else:
            host = text
        if not host or any(c in host for c in "/?#@[] \t\r\n"):
            raise UsageError(f"{what}: '{_shown(host)}' is not a host name or address")
    if port_text is None:
        return host, None
    port = _number(port_text, 5)
    if not lowest_port <= port <= 65535:
        raise UsageError(f"{what}: the port must be a number from {lowest_port} to 65535, not "
                         f"'{_shown(port_text)}'")
    return host, port


def parse_address(text: str) -> Address:
    """The one address grammar, as the C++ library and the tools read it:

    - ``udp://HOST[:PORT]``: HOST a name, an IPv4 address or [an IPv6 address]; PORT 10000
    - ``serial://PATH[?baud=N]``: PATH absolute (``serial:///dev/ttyUSB0``); N a standard rate,
      115200 when left out
    - ``HOST[:PORT]`` (or a bare IPv6 address): the short form of a UDP address, as ``--udp``
      takes it

    Raises :class:`UsageError` naming the text and what is wrong with it."""
    what = f"address '{_shown(text)}'"
    if text.startswith("udp://"):
        host, port = parse_host_port(text[len("udp://"):], what)
        return Address("udp", host, DEFAULT_PORT if port is None else port)
    if text.startswith("serial://"):
        path, query, options = text[len("serial://"):].partition("?")
        baud = DEFAULT_BAUD
        if query:
            if not options.startswith("baud="):
                raise UsageError(f"{what}: the only option of a serial address is ?baud=N")
            baud = _number(options[len("baud="):], 7)
            if baud not in BAUDS:
                raise UsageError(f"{what}: the baud rate '{_shown(options[len('baud='):])}' is "
                                 "not one the line can be set to (use a standard rate from 1200 "
                                 "to 921600)")
        if not path.startswith("/"):
            raise UsageError(f"{what}: a serial address is serial:// and an absolute path, as "
                             "serial:///dev/ttyUSB0")
        if any(c in path for c in "?#\n"):
            raise UsageError(f"{what}: the path holds '?', '#' or a line feed")
        return Address("serial", path=path, baud=baud)
    if "://" in text:
        raise UsageError(f"{what}: use udp://HOST:PORT or serial:///dev/PATH?baud=N")
    host, port = parse_host_port(text, what, bare_ipv6=True)
    return Address("udp", host, DEFAULT_PORT if port is None else port)


def open_link(address: Union[str, Address]) -> Transport:
    """Opens the link to ``address`` (see :func:`parse_address`)."""
    where = parse_address(address) if isinstance(address, str) else address
    if where.kind == "serial":
        return SerialTransport(where.path, where.baud)
    return UdpTransport(where.host, where.port)
