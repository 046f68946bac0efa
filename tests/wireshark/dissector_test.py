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
from harness import Process, checksum, frame  # noqa: E402

ARGS = None
FIELDS = ["vartap.kind", "vartap.tag", "vartap.command.letter", "vartap.index", "vartap.name", "vartap.value",
          "vartap.code", "vartap.type", "vartap.width", "vartap.maxlength", "vartap.rows", "vartap.fingerprint",
          "vartap.error", "vartap.plain", "vartap.checksum.status", "vartap.malformed",
          "vartap.cut", "_ws.col.Info"]
# The fields between the command field and the checksum, by command letter, with the name the
# dissector gives a missing one. A describe (D) without its index describes the table.
ROLES = {"G": [("vartap.index", "index")], "R": [("vartap.name", "name")],
         "W": [("vartap.name", "name"), ("vartap.value", "value")], "D": [("vartap.index", "index")],
         "M": [("vartap.name", "name"), ("vartap.code", "code")], "V": [("vartap.value", "value")],
         "A": [], "E": [("vartap.error", "message")],
         "T": [("vartap.index", "index"), ("vartap.type", "type"), ("vartap.width", "width"),
               ("vartap.maxlength", "maxLength"), ("vartap.code", "code")],
         "S": [("vartap.rows", "rows"), ("vartap.fingerprint", "fingerprint")]}
OPTIONAL = {"D"}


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


def escape(data: bytes) -> str:
    """Device bytes as the Info column must show them: printable UTF-8 as it is; backslash, NUL
    and line feed as \\\\, \\0 and \\n; every other byte (controls, DEL, C1 controls, bytes that
    are not UTF-8) as \\xHH."""
    out, i = [], 0
    while i < len(data):
        for length in (1, 2, 3, 4):
            try:
                char = data[i:i + length].decode("utf-8")
                break
            except UnicodeDecodeError:
                char = None
        if char is None:
            out.append(f"\\x{data[i]:02x}")
            i += 1
            continue
        code = ord(char)
        if char == "\\":
            out.append("\\\\")
        elif code == 0:
            out.append("\\0")
        elif code == 10:
            out.append("\\n")
        elif code < 0x20 or 0x7F <= code <= 0x9F:
            out.extend(f"\\x{b:02x}" for b in data[i:i + length])
        else:
            out.append(char)
        i += length
    return "".join(out)


def expected(packet):
    """What the dissector must show for one packet, worked out from the protocol's rules."""
    if packet in (b"INVALID\n", b"CHECKSUM_ERROR\n"):
        return {"vartap.kind": "reply", "vartap.plain": packet[:-1].decode(), "_ws.col.Info": packet[:-1].decode()}
    ends = packet.endswith(b"\n")
    fields = (packet[:-1] if ends else packet).split(b"\0")
    letter = fields[1][:1].decode("latin-1") if len(fields) >= 2 else ""
    kind = "request" if letter in ("G", "R", "W", "D") and letter else \
        "reply" if letter in ("M", "V", "A", "E", "T", "S") and letter else "unknown"
    want = {"vartap.kind": kind}
    if fields[0].isascii() and fields[0].decode().isprintable():
        want["vartap.tag"] = fields[0].decode()
    problems = []
    if not ends:
        problems.append("no line feed at the end")
    if kind != "reply" and len(fields) > 5:
        problems.append("more than 5 fields")
    if kind == "request" and len(packet) > 43:
        problems.append("longer than 43 bytes")
    if kind == "reply" and len(packet) > 44:
        problems.append("longer than 44 bytes")
    if kind == "unknown":
        problems.append("no command letter")
    info = ""
    if kind != "unknown" and len(fields) >= 3:
        want["vartap.command.letter"] = letter
        covered = len(packet if not ends else packet[:-1]) - len(fields[-1])
        good = read_number(fields[-1]) % 65536 == checksum(packet[:covered])
        want["vartap.checksum.status"] = "good" if good else "bad"
        values = fields[2:-1]
        shown = {}
        for (field, role), value in zip(ROLES[letter], values):
            shown[role] = escape(value)
            if value.isascii() and value.decode().isprintable():
                want[field] = value.decode()
        if len(values) < len(ROLES[letter]) and letter not in OPTIONAL:
            problems.append("no " + ROLES[letter][len(values)][1])
        extra = len(values) - len(ROLES[letter])
        if kind == "reply" and extra > 0:
            problems.append("an extra field" if extra == 1 else f"{extra} extra fields")
        info = {"G": lambda: "Get " + shown.get("index", "?"), "R": lambda: "Read " + shown.get("name", "?"),
                "W": lambda: f"Write {shown.get('name', '?')} = {shown.get('value', '?')}",
                "M": lambda: f"Meta {shown.get('name', '?')} code {shown.get('code', '?')}",
                "V": lambda: "Value " + shown.get("value", ""), "A": lambda: "Ack",
                "D": lambda: "Describe " + shown.get("index", "table"),
                "T": lambda: "Row {} type {} width {} maxLength {} code {}".format(
                    *(shown.get(r, "?") for r in ("index", "type", "width", "maxLength", "code"))),
                "S": lambda: f"Table rows {shown.get('rows', '?')} fingerprint {shown.get('fingerprint', '?')}",
                "E": lambda: "Error: " + shown.get("message", "")}[letter]()
        if not good:
            info += " [bad checksum]"
    elif kind != "unknown":
        problems.append("too few fields")
    if problems:
        want["vartap.malformed"] = ", ".join(problems)
        info = (info + " " if info else "") + f"[malformed: {', '.join(problems)}]"
    want["_ws.col.Info"] = info
    return want


HEADERS = 14 + 20 + 8  # Ethernet, IPv4 and UDP in front of each payload


def write_pcap(packets, path, snap=65535):
    """Each (source port, destination port, payload[, bytes of the payload kept]) as an
    Ethernet/IPv4/UDP frame on 127.0.0.1; a frame is cut where a capture with that snap length
    would cut it."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, snap, 1))
        for i, (src, dst, payload, *keep) in enumerate(packets):
            udp = struct.pack("!HHHH", src, dst, 8 + len(payload), 0) + payload
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i & 0xFFFF, 0, 64, 17, 0,
                             b"\x7f\0\0\1", b"\x7f\0\0\1")
            frame = b"\0" * 12 + b"\x08\x00" + ip + udp
            kept = frame[:HEADERS + keep[0]] if keep else frame
            f.write(struct.pack("<IIII", i, 0, len(kept), len(frame)) + kept)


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


def dissect_packets(packets):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "packets.pcap")
        write_pcap(packets, path)
        status, rows, errors = dissect(path)
        summary = subprocess.run(["tshark", "-n", "-r", path, "-X", "lua_script:" + os.path.join(
            ARGS.source, "tools", "wireshark", "vartap.lua")], capture_output=True, timeout=120).stdout
    assert status == 0 and errors == [] and len(rows) == len(packets), (status, errors, rows)
    return rows, summary


def value_reply_of(size):
    """A V reply of exactly `size` bytes (the checksum's text is 1 to 6 characters long)."""
    replies = (frame(b"1", b"V", fill * n) for fill in (b"v", b"w", b"x", b"y") for n in range(size))
    return next(reply for reply in replies if len(reply) == size)


class Regressions(unittest.TestCase):
    def test_info_column_escapes_device_bytes(self):
        # Once, an E message's ESC ] 0 ; ... BEL ESC [ 2 J reached the terminal raw (retitling and
        # clearing it), and a line feed inside a value split one summary line into two.
        texts = [(b"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"), (b"two\nlines", "two\\nlines"),
                 (b"back\\slash", "back\\\\slash"), ("h\u00e9llo \u2713".encode(), "h\u00e9llo \u2713"),
                 (b"\xff\xfe\xc3(", "\\xff\\xfe\\xc3("), (b"c1\xc2\x85!", "c1\\xc2\\x85!"),
                 (b"del\x7f\r\t", "del\\x7f\\x0d\\x09")]
        packets, infos = [], []
        for raw, shown in texts:
            packets += [(10000, 40000, frame(b"1", b"E", raw)), (10000, 40000, frame(b"2", b"V", raw)),
                        (40000, 10000, frame(b"3", b"R", raw)), (40000, 10000, frame(b"4", b"W", b"x", raw)),
                        (10000, 40000, frame(b"5", b"M", raw, b"1"))]
            infos += ["Error: " + shown, "Value " + shown, "Read " + shown, "Write x = " + shown,
                      f"Meta {shown} code 1"]
        rows, summary = dissect_packets(packets)
        for row, info, (_, _, packet) in zip(rows, infos, packets):
            with self.subTest(packet=packet):
                self.assertEqual(row["_ws.col.Info"], info)
                self.assertEqual(row["vartap.malformed"], "")
                self.assertEqual(row["_ws.col.Info"], expected(packet)["_ws.col.Info"])
        lines = summary.split(b"\n")[:-1]
        self.assertEqual(len(lines), len(packets), "one summary line per packet")
        self.assertFalse([b for b in summary if b < 0x20 and b != 10 or b == 0x7F], "no control byte reaches the terminal")
        self.assertIn(b"Error: \\x1b]0;owned\\x07\\x1b[2J", lines[0])

    # (what is wrong, the datagram with a checksum that verifies, the dissector's reason)
    SHAPES = [
        ("V reply of 45 bytes", value_reply_of(45), "longer than 44 bytes"),
        ("R without a name", frame(b"1", b"R"), "no name"),
        ("W without a value", frame(b"1", b"W", b"count"), "no value"),
        ("M without a code", frame(b"1", b"M", b"count"), "no code"),
        ("E with an extra field", frame(b"1", b"E", b"Index out of range", b"more"), "an extra field"),
        ("V with an extra field", frame(b"1", b"V", b"5", b"6"), "an extra field"),
        ("A with two extra fields", frame(b"1", b"A", b"5", b"6"), "2 extra fields"),
        ("G without an index", frame(b"1", b"G"), "no index"),
        ("a W with no name either", frame(b"1", b"W"), "no name"),
        ("V reply of 44 bytes", value_reply_of(44), ""),
        ("a request may carry a field more", frame(b"1", b"R", b"count", b"more"), ""),
        ("an empty value is a value", frame(b"1", b"W", b"label", b""), ""),
        ("an E reply", frame(b"1", b"E", b"Read-only entry"), ""),
    ]

    def test_malformed_shapes_are_marked(self):
        rows, _ = dissect_packets([(10000, 40000, packet) for _, packet, _ in self.SHAPES])
        for (what, packet, reason), row in zip(self.SHAPES, rows):
            with self.subTest(what):
                self.assertEqual(row["vartap.malformed"], reason)
                self.assertEqual(row["vartap.checksum.status"], "good")
                self.assertEqual(row["_ws.col.Info"].endswith(f"[malformed: {reason}]"), bool(reason), row["_ws.col.Info"])
        self.assertEqual(rows[-1]["_ws.col.Info"], "Error: Read-only entry")

    def test_datagram_cut_by_the_snap_length_says_so(self):
        # Once, a datagram cut short by the capture was reported as "bad checksum".
        read = frame(b"1", b"R", b"count")
        value = frame(b"1", b"V", b"12345")
        long_request = frame(b"1", b"W", b"label", b"w" * 30)
        packets = [(40000, 10000, read, len(read) - 3), (40000, 10000, read, 5),
                   (10000, 40000, value, len(value) - 1), (40000, 10000, long_request, 12),
                   (10000, 40000, b"INVALID\n", 4), (40000, 10000, read, 1)]
        rows, _ = dissect_packets(packets)
        wants = [("Read count", ""), ("Read ?", ""), ("Value 12345", ""),
                 ("Write label = ?", "longer than 43 bytes"), ("", ""), ("", "")]
        for (_, _, packet, kept), row, (info, malformed) in zip(packets, rows, wants):
            with self.subTest(packet=packet, kept=kept):
                self.assertEqual(row["vartap.cut"], f"{kept} of {len(packet)} bytes")
                note = f"cut short by the capture: {kept} of {len(packet)} bytes"
                self.assertEqual(row["vartap.malformed"], malformed)
                self.assertNotIn("checksum", row["_ws.col.Info"])
                self.assertIn(row["vartap.checksum.status"], ("unchecked", ""))
                shown = " ".join(part for part in (info, f"[malformed: {malformed}]" if malformed else "", f"[{note}]") if part)
                self.assertEqual(row["_ws.col.Info"], shown)
        self.assertEqual(rows[0]["vartap.name"], "count")
        self.assertEqual(rows[0]["vartap.checksum.status"], "unchecked")


@unittest.skipUnless(os.geteuid() == 0, "a live capture needs root")
class LiveCapture(unittest.TestCase):
    def test_list_read_write_with_vartap_host(self):
        port = 10000 + os.getpid() % 20000
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "live.pcapng")
            capture = Process(["dumpcap", "-q", "-i", "lo", "-f", f"udp port {port}", "-w", path])
            self.addCleanup(capture.stop)
            # dumpcap writes the file's header once it captures; a fixed pause missed the first
            # packets on a loaded machine.
            deadline = time.monotonic() + 60
            while not (os.path.exists(path) and os.path.getsize(path) > 0) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            host = Process([ARGS.host, "--port", str(port)])
            self.addCleanup(host.stop)
            host.read_until(b"\n", timeout=10)
            link = ["--udp", f"127.0.0.1:{port}", "--tag", "5"]
            for args in (["list"], ["read", "count"], ["write", "count", "7"]):
                subprocess.run([ARGS.client, *link, *args], check=True, capture_output=True, timeout=20)
            refused = subprocess.run([ARGS.client, *link, "write", "--raw", "version", "4"], capture_output=True, timeout=20)
            self.assertEqual(refused.returncode, 1, refused)
            time.sleep(1)
            capture.proc.send_signal(2)
            capture.wait(timeout=10)
            _, rows, errors = dissect(path)
        infos = [row["_ws.col.Info"] for row in rows]
        self.assertEqual(errors, [])
        for info in ("Get 0", "Meta flag code 1", "Get 8", "Meta version code 0", "Get 9",
                     "Error: Index out of range", "Read count", "Value 42", "Write count = 7", "Ack",
                     "Write version = 4", "Error: Read-only entry"):
            self.assertIn(info, infos)
        self.assertEqual([row["vartap.malformed"] for row in rows if row["vartap.malformed"]], [])
        self.assertEqual({row["vartap.checksum.status"] for row in rows}, {"good"})


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--source", required=True)
    parser.add_argument("--client")
    parser.add_argument("--host")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
