"""Helpers of the process tests: a program under test (started with its output captured, read
without blocking, always ended), and the wire checksum worked out independently of the engine."""
import os
import select
import signal
import subprocess
import time


class Process:
    """Runs `command`; `stop` is run after it ends. With text_mode_crlf, a Windows program's
    text-mode line ends read as plain line feeds."""

    def __init__(self, command, stop=None, text_mode_crlf=False, **kwargs):
        self.stop_command = stop
        self.crlf = text_mode_crlf
        self.output = b""
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True, **kwargs)

    def _read(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], max(timeout, 0))
        if not ready:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        self.output += chunk
        if self.crlf:
            self.output = self.output.replace(b"\r\n", b"\n")
        return bool(chunk)

    def read_until(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or (not self._read(left) and self.proc.poll() is not None):
                raise AssertionError(f"no {text!r} within {timeout} s; output: {self.output!r}")
        return self.output

    def read_for(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read(deadline - time.monotonic())

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._read(0.1)
        while self._read(0.05):
            pass
        return self.proc.wait(timeout=max(deadline - time.monotonic(), 1))

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc.stdout.close()
        if self.stop_command:
            subprocess.run(self.stop_command, check=False)


def checksum(data: bytes) -> int:
    """The wire checksum, unsigned: Fletcher-16 over signed bytes, folded every 20 bytes."""
    first = second = 0xFF
    for start in range(0, len(data), 20):
        for b in data[start:start + 20]:
            first = (first + (b - 256 if b >= 128 else b)) & 0xFFFF
            second = (second + first) & 0xFFFF
        first = (first & 0xFF) + (first >> 8)
        second = (second & 0xFF) + (second >> 8)
    first = (first & 0xFF) + (first >> 8)
    second = (second & 0xFF) + (second >> 8)
    return second << 8 | first


def signed_checksum(data: bytes) -> int:
    """The checksum as replies write it: signed 16-bit."""
    value = checksum(data)
    return value - 65536 if value >= 0x8000 else value


def frame(*fields: bytes) -> bytes:
    """Fields, each ended by NUL, then the signed checksum and a line feed."""
    body = b"".join(f + b"\0" for f in fields)
    return body + str(signed_checksum(body)).encode() + b"\n"
