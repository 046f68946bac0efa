#!/usr/bin/env python3
"""Tests of the Wireshark dissector (tools/wireshark/vartap.lua) with tshark: every request and
reply of the shared wire vectors, written into a capture, must dissect to the fields the vector
implies; and, as root, a live capture of vartap talking to vartap-host on loopback.

    dissector_test.py --source DIR [--client PATH --host PATH] [unittest args]
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "process"))
from harness import Process, checksum  # noqa: E402

ARGS = None
FIELDS = ["vartap.kind", "vartap.tag", "vartap.command.letter", "vartap.index", "vartap.name", "vartap.value",
          "vartap.code", "vartap.error", "vartap.plain", "vartap.checksum.status", "vartap.malformed",
          "_ws.col.Info"]


def unescape(token):
    if token == "-":
        return b""
    out, i = bytearray(), 0
    simple = {"0": 0, "n": 10, "r": 13, "t": 9, "s": 32, "\\": 92}
    while i < len(token):
        if token[i] == "\\" and i + 1 < len(token):
            if token[i + 1] in simple:
                out.append(simple[token[i + 1]])
                i += 2
                continue
            if token[i + 1] == "x":
                out.append(int(token[i + 2:i + 4], 16))
                i += 4
                continue
        out += token[i].encode("latin-1")
        i += 1
    return bytes(out)


def vectors(path):
    cases, current = [], None
    for line in open(path, encoding="latin-1"):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "case":
            current = {"name": words[1]}
            cases.append(current)
        elif current is not None and words[0] in ("request", "reply"):
            current[words[0]] = unescape(words[1])
    return cases




def read_number(text):
    text = text.lstrip(b" \t\n\v\f\r")
    sign = -1 if text[:1] == b"-" else 1
    if text[:1] in (b"-", b"+"):
        text = text[1:]
    digits = b""
    for c in text:
        if not 48 <= c <= 57:
            break
        digits += bytes([c])
    value = sign * int(digits) if digits else 0
    return max(-2147483648, min(2147483647, value))


def expected(packet):
    """What the dissector must show for one packet, worked out from the protocol's rules."""
    if packet in (b"INVALID\n", b"CHECKSUM_ERROR\n"):
        return {"vartap.kind": "reply", "vartap.plain": packet[:-1].decode()}
    ends = packet.endswith(b"\n")
    fields = (packet[:-1] if ends else packet).split(b"\0")
    letter = fields[1][:1].decode("latin-1") if len(fields) >= 2 else ""
    kind = "request" if letter in ("G", "R", "W") and letter else "reply" if letter in ("M", "V", "A", "E") and letter else "unknown"
    want = {"vartap.kind": kind}
    if fields[0].isascii() and fields[0].decode().isprintable():
        want["vartap.tag"] = fields[0].decode()
    problems = []
    if not ends:
        problems.append("no line feed at the end")
    if len(fields) > 5:
        problems.append("more than 5 fields")
    if kind == "request" and len(packet) > 43:
        problems.append("longer than 43 bytes")
    if kind == "unknown":
        problems.append("no command letter")
    if kind != "unknown" and len(fields) >= 3:
        want["vartap.command.letter"] = letter
        covered = len(packet if not ends else packet[:-1]) - len(fields[-1])
        good = read_number(fields[-1]) % 65536 == checksum(packet[:covered])
        want["vartap.checksum.status"] = "good" if good else "bad"
        values = [f.decode("latin-1") for f in fields[2:-1]]
        names = {"G": ["vartap.index"], "R": ["vartap.name"], "W": ["vartap.name", "vartap.value"],
                 "M": ["vartap.name", "vartap.code"], "V": ["vartap.value"], "A": [], "E": ["vartap.error"]}[letter]
        for field, value in zip(names, values):
            if value.isprintable():
                want[field] = value
    elif kind != "unknown":
        problems.append("too few fields")
    if problems:
        want["vartap.malformed"] = ", ".join(problems)
    return want


def write_pcap(packets, path):
    """Each (source port, destination port, payload) as an Ethernet/IPv4/UDP frame on 127.0.0.1."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, (src, dst, payload) in enumerate(packets):
            udp = struct.pack("!HHHH", src, dst, 8 + len(payload), 0) + payload
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i & 0xFFFF, 0, 64, 17, 0,
                             b"\x7f\0\0\1", b"\x7f\0\0\1")
            frame = b"\0" * 12 + b"\x08\x00" + ip + udp
            f.write(struct.pack("<IIII", i, 0, len(frame), len(frame)) + frame)


def dissect(path, *extra):
    lua = os.path.join(ARGS.source, "tools", "wireshark", "vartap.lua")
    command = ["tshark", "-n", "-r", path, "-X", f"lua_script:{lua}", *extra, "-T", "json"]
    for field in FIELDS:
        command += ["-e", field]
    done = subprocess.run(command, capture_output=True, timeout=120)
    stderr = done.stderr.decode("utf-8", "replace")
    errors = [line for line in stderr.splitlines() if "Running as user" not in line and line.strip()]
    packets = json.loads(done.stdout.decode("utf-8", "replace") or "[]")
    rows = []
    for packet in packets:
        layers = packet["_source"]["layers"]
        rows.append({field: (layers.get(field) or [""])[0] for field in FIELDS})
    return done.returncode, rows, errors


class VectorCapture(unittest.TestCase):
    def test_every_vector_dissects_to_its_fields(self):
        packets, wants, names = [], [], []
        for case in vectors(os.path.join(ARGS.source, "tests", "vectors", "wire.txt")):
            if case["request"]:  # an empty datagram carries nothing to dissect
                packets.append((40000, 10000, case["request"]))
                wants.append(expected(case["request"]))
                names.append(case["name"] + " request")
            packets.append((10000, 40000, case["reply"]))
            wants.append(expected(case["reply"]))
            names.append(case["name"] + " reply")
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "vectors.pcap")
            write_pcap(packets, path)
            status, rows, errors = dissect(path)
        self.assertEqual(status, 0)
        self.assertEqual(errors, [], "no Lua error")
        self.assertEqual(len(rows), len(packets))
        statuses = set()
        for name, want, row in zip(names, wants, rows):
            with self.subTest(name):
                for field, value in want.items():
                    self.assertEqual(row[field], value, field)
                for field in ("vartap.malformed", "vartap.plain"):
                    if field not in want:
                        self.assertEqual(row[field], "", field)
                statuses.add(row["vartap.checksum.status"])
        self.assertEqual(statuses, {"good", "bad", ""}, "good and bad checksums are both in the vectors")

    def test_any_bytes_on_any_port_never_throw(self):
        # Random and cut-down datagrams, on the vartap port and elsewhere (the heuristic).
        import random
        rng = random.Random(7)
        packets = []
        for case in vectors(os.path.join(ARGS.source, "tests", "vectors", "wire.txt"))[:40]:
            for cut in range(1, len(case["reply"]) + 1, 3):
                packets.append((10000, 40000, case["reply"][:cut]))
        for _ in range(300):
            payload = bytes(rng.choice(b"\0\n\xffGRWMVAE0123456789-x") for _ in range(rng.randint(1, 70)))
            packets.append((rng.choice([10000, 20000]), 40000, payload))
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "noise.pcap")
            write_pcap(packets, path)
            status, rows, errors = dissect(path)
        self.assertEqual(status, 0)
        self.assertEqual(errors, [])
        self.assertEqual(len(rows), len(packets))
        for row in rows[:len(rows) - 300]:
            self.assertNotIn("Lua Error", row["_ws.col.Info"])

    def test_heuristic_finds_vartap_on_other_ports(self):
        read = b"1\0R\0A\0" b"62148\n"
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "other.pcap")
            write_pcap([(41000, 41001, read), (41000, 41001, b"1\0R\0A\0" b"62147\n")], path)
            _, rows, _ = dissect(path)
        self.assertEqual(rows[0]["_ws.col.Info"], "Read A")
        self.assertEqual(rows[1]["vartap.kind"], "", "a bad checksum is not taken for vartap on another port")


@unittest.skipUnless(os.geteuid() == 0, "a live capture needs root")
class LiveCapture(unittest.TestCase):
    def test_list_read_write_with_vartap_host(self):
        port = 10000 + os.getpid() % 20000
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "live.pcapng")
            capture = Process(["dumpcap", "-q", "-i", "lo", "-f", f"udp port {port}", "-w", path])
            self.addCleanup(capture.stop)
            time.sleep(1.5)
            host = Process([ARGS.host, "--port", str(port)])
            self.addCleanup(host.stop)
            host.read_until(b"\n", timeout=10)
            link = ["--udp", f"127.0.0.1:{port}", "--tag", "5"]
            for args in (["list"], ["read", "count"], ["write", "count", "7"]):
                subprocess.run([ARGS.client, *link, *args], check=True, capture_output=True, timeout=20)
            time.sleep(1)
            capture.proc.send_signal(2)
            capture.wait(timeout=10)
            _, rows, errors = dissect(path)
        infos = [row["_ws.col.Info"] for row in rows]
        self.assertEqual(errors, [])
        for info in ("Get 0", "Meta flag code 1", "Get 8", "Error: Index out of range", "Read count",
                     "Value 42", "Write count = 7", "Ack"):
            self.assertIn(info, infos)
        self.assertEqual({row["vartap.checksum.status"] for row in rows}, {"good"})


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--source", required=True)
    parser.add_argument("--client")
    parser.add_argument("--host")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
