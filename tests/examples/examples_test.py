#!/usr/bin/env python3
"""The self-contained examples, built out of the tree against the installed package the way a user
builds them, then talked to with the real `vartap` tool:

    examples_test.py --source DIR --build DIR --client VARTAP --work DIR CLASS

CUdpHostTest: examples/c-udp-host over UDP. CSerialHostTest: examples/c-serial-host on a new
pseudo-terminal. FirmwareTest: examples/firmware, built with arm-none-eabi-gcc against the engine
installed for Cortex-M3, booted under qemu-system-arm -M mps2-an385 with its UART on a
pseudo-terminal. Each checks Get, Read and Write of every kind, a read-only entry refused, and
(on the byte links) bursts of requests with line noise between them.
"""
import argparse
import json
import os
import random
import re
import select
import shutil
import subprocess
import sys
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from capture_check import check_rising_capture  # noqa: E402

ARGS = None
TIMEOUT = 60


def run(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")
    return done


def install_engine(prefix, toolchain=None):
    """The package as a user installs it: from the tree's build, or built for the toolchain."""
    if toolchain is None:
        run(["cmake", "--install", ARGS.build, "--prefix", prefix])
        return
    build = os.path.join(ARGS.work, "engine-m3")
    run(["cmake", "-S", ARGS.source, "-B", build, "--toolchain", toolchain, "-DCMAKE_BUILD_TYPE=MinSizeRel",
         "-DVARTAP_BUILD_PROGRAMS=OFF", "-DVARTAP_BUILD_TESTS=OFF"])
    run(["cmake", "--build", build])
    run(["cmake", "--install", build, "--prefix", prefix])


def build_example(name, prefix, *extra):
    build = os.path.join(ARGS.work, name)
    run(["cmake", "-S", os.path.join(ARGS.source, "examples", name), "-B", build,
         f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON", *extra])
    run(["cmake", "--build", build])
    return build


def checksum(data):
    first = second = 0xFF
    for start in range(0, max(len(data), 1), 20):
        for byte in data[start:start + 20]:
            first = (first + (byte - 256 if byte >= 128 else byte)) & 0xFFFF
            second = (second + first) & 0xFFFF
        first, second = (first & 0xFF) + (first >> 8), (second & 0xFF) + (second >> 8)
    first, second = (first & 0xFF) + (first >> 8), (second & 0xFF) + (second >> 8)
    return second << 8 | first


def frame(fields):
    return fields + str(checksum(fields)).encode() + b"\n"


def footprint(image, map_file):
    """The image's sections, and the bytes of them that come from the engine's library (from the
    link map, after the discarded sections)."""
    sizes = run(["arm-none-eabi-size", "-A", image]).stdout
    section = {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\.\S+)\s+(\d+)", sizes, re.M)}
    text = open(map_file).read()
    kept = text[text.index("Linker script and memory map"):]
    engine = sum(int(m.group(1), 16) for m in re.finditer(
        r"^ \.(?:text|rodata|data|bss)\S*\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+\S*libvartap-engine\.a", kept, re.M))
    flash = section.get(".text", 0) + section.get(".data", 0)
    ram = section.get(".data", 0) + section.get(".bss", 0)
    return f"firmware image: flash {flash} bytes, RAM {ram} bytes (static); the engine's part of it {engine} bytes"


class DeviceChecks:
    """What every example host must do; a class sets `link` (the tool's options) and the names of
    its text function and read-only counter."""
    link = []
    text_row, text_value, counter_row = None, None, None
    more_rows = []  # after the rows every example has
    strict_rows = []  # between those and more_rows

    def vartap(self, *args):
        return subprocess.run([ARGS.client, *self.link, "--timeout", "2000", *args], capture_output=True,
                              text=True, timeout=TIMEOUT)

    def read(self, *names):
        done = self.vartap("--json", "read", *names)
        self.assertEqual(done.returncode, 0, done.stderr)
        return {row["name"]: row["value"] for row in map(json.loads, done.stdout.splitlines())}

    def write(self, name, value):
        # What the device itself stores and refuses: sent as typed, unchecked by the tool (the
        # tool's own checks are client_host_test's), and read by the test.
        return self.vartap("write", "--raw", "--no-read-back", name, value)

    def test_list_names_every_row(self):
        done = self.vartap("--json", "list")
        self.assertEqual(done.returncode, 0, done.stderr)
        names = [json.loads(line)["name"] for line in done.stdout.splitlines()]
        self.assertEqual(names, ["enabled", "trim", "offset", "count", "label", "reset", self.text_row,
                                 self.counter_row, "version", *self.strict_rows, *self.more_rows])

    def test_list_says_each_kind_and_save_reads_no_function(self):
        done = self.vartap("--json", "list")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {row["name"]: row for row in map(json.loads, done.stdout.splitlines())}
        for name, kind, access in [("enabled", "variable", "rw"), ("label", "variable", "rw"),
                                   ("reset", "function", "call"), (self.text_row, "text function", "call"),
                                   ("version", "read-only variable", "r"),
                                   (self.counter_row, "read-only variable", "r")]:
            with self.subTest(name=name):
                self.assertEqual((rows[name]["kind"], rows[name]["access"]), (kind, access))
        self.assertEqual(rows["enabled"]["type"], "bool")
        self.assertEqual(self.write("count", "9").returncode, 0)
        done = self.vartap("save", "*")
        self.assertEqual(done.returncode, 0, done.stderr)
        saved = [entry["name"] for entry in json.loads(done.stdout)["entries"]]
        self.assertNotIn("reset", saved)
        self.assertNotIn(self.text_row, saved)
        self.assertIn("count", saved)
        self.assertIn("reset", done.stderr, "save says which functions it left out")
        self.assertEqual(self.read("count")["count"], "9", "save '*' ran reset")

    def test_every_kind_reads_back_what_was_written(self):
        cases = [("enabled", "False", "False"), ("enabled", "1", "True"), ("trim", "-2", "-2"),
                 ("trim", "300", "44"), ("offset", "-2", "-2"), ("offset", "70000", "4464"),
                 ("count", "-2147483648", "-2147483648"), ("count", "5", "5"), ("label", "hi there", "hi there"),
                 ("label", "sixteen chars ok", "sixteen chars ok")]
        for name, written, read_back in cases:
            with self.subTest(name=name, written=written):
                before = self.read("enabled", "trim", "offset", "count", "label")
                done = self.write(name, written)
                self.assertEqual(done.returncode, 0, done.stderr)
                after = self.read("enabled", "trim", "offset", "count", "label")
                self.assertEqual(after[name], read_back)
                for other in before:
                    if other != name:
                        self.assertEqual(after[other], before[other], f"{other} changed by a Write of {name}")
        done = self.write("label", "seventeen chars!!")
        self.assertEqual(done.returncode, 1)
        self.assertIn("String size overflow", done.stderr)
        self.assertEqual(self.read("label")["label"], "sixteen chars ok")

    def test_functions_run_on_read_only(self):
        self.assertEqual(self.write("count", "9").returncode, 0)
        self.assertEqual(self.write("reset", "x").returncode, 0, "a Write of an action is acknowledged")
        self.assertEqual(self.read("count")["count"], "9", "and does not run it")
        self.assertEqual(self.read("reset", "count"), {"reset": "void", "count": "0"})
        if self.text_value is not None:  # the firmware's changes; FirmwareTest checks it
            self.assertEqual(self.read(self.text_row)[self.text_row], self.text_value)

    def test_read_only_entries_refuse_writes(self):
        for name in ("version", self.counter_row):
            with self.subTest(name=name):
                before = self.read(name)[name]
                done = self.write(name, "1")
                self.assertEqual(done.returncode, 1)
                self.assertIn("Read-only entry", done.stderr)
                if name == "version":
                    self.assertEqual(self.read(name)[name], before)
        self.assertTrue(self.read("version")["version"].startswith(("c-", "fw-")))


class ByteLinkChecks(DeviceChecks):
    """Noise on the line between requests, on a pseudo-terminal the test holds open and raw."""
    path = None

    def open_line(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def read_lines(self, count, seconds=20):
        data, deadline = b"", time.time() + seconds
        while data.count(b"\n") < count and time.time() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                data += os.read(self.fd, 4096)
        return data

    @staticmethod
    def noise(rng):
        return bytes(rng.choice([b for b in range(256) if b != 10]) for _ in range(rng.randint(1, 100))) + b"\n"

    def test_tool_between_lines_of_noise(self):
        rng = random.Random(12)
        self.assertEqual(self.write("count", "7").returncode, 0)
        for round_ in range(8):
            with self.subTest(round=round_):
                os.write(self.fd, self.noise(rng))
                reply = self.read_lines(1)
                self.assertTrue(reply.endswith(b"\n"), reply)
                self.assertEqual(self.read("count", "trim", "offset", "label", "version")["count"], "7")
                self.assertEqual(self.write("trim", str(round_)).returncode, 0)
                self.assertEqual(self.read("trim")["trim"], str(round_))

    def test_back_to_back_burst_with_noise(self):
        self.assertEqual(self.write("count", "31").returncode, 0)
        rng = random.Random(34)
        burst, tags = b"", []
        for i in range(40):
            tag = b"%d" % i
            tags.append(tag)
            burst += self.noise(rng) + frame(tag + b"\0R\0count\0")
        os.write(self.fd, burst)
        lines = self.read_lines(80, seconds=60).split(b"\n")[:-1]
        replies = [line for line in lines if b"\0V\0" in line]
        self.assertEqual(len(lines), 80, "one reply for each noise line and each request")
        self.assertEqual([reply.split(b"\0")[0] for reply in replies], tags)
        for reply in replies:
            fields = reply.split(b"\0")
            self.assertEqual(fields[2], b"31")
            body = reply[:reply.rindex(b"\0") + 1]
            self.assertEqual(int(fields[-1]) & 0xFFFF, checksum(body))


class CUdpHostTest(DeviceChecks, unittest.TestCase):
    text_row, text_value, counter_row = "greeting", "hello from C", "requests"

    @classmethod
    def setUpClass(cls):
        prefix = os.path.join(ARGS.work, "prefix")
        install_engine(prefix)
        build = build_example("c-udp-host", prefix)
        cls.host = subprocess.Popen([os.path.join(build, "c-udp-host"), "0"], stdout=subprocess.PIPE, text=True)
        line = cls.host.stdout.readline()
        port = re.search(r"port (\d+)", line).group(1)
        cls.link = ["--udp", f"127.0.0.1:{port}"]

    @classmethod
    def tearDownClass(cls):
        cls.host.kill()
        cls.host.wait()


class CSerialHostTest(ByteLinkChecks, unittest.TestCase):
    text_row, text_value, counter_row = "greeting", "hello from C", "bytes"

    @classmethod
    def setUpClass(cls):
        prefix = os.path.join(ARGS.work, "prefix")
        install_engine(prefix)
        build = build_example("c-serial-host", prefix)
        cls.host = subprocess.Popen([os.path.join(build, "c-serial-host"), "--pty"], stdout=subprocess.PIPE,
                                    text=True)
        cls.path = re.search(r"(/dev/\S+)", cls.host.stdout.readline()).group(1)
        cls.link = ["--serial", cls.path]

    def setUp(self):
        self.open_line()

    def tearDown(self):
        os.close(self.fd)

    @classmethod
    def tearDownClass(cls):
        cls.host.kill()
        cls.host.wait()


class FirmwareTest(ByteLinkChecks, unittest.TestCase):
    text_row, text_value, counter_row = "received", None, "resets"
    more_rows = ["tick", "wave", "rec.arm", "rec.state", "rec.id", "rec.left", "rec.length", "rec.trigger",
                 "rec.edge", "rec.level", "rec.pre", "rec.samples", "rec.capacity", "rec.period", "rec.types",
                 "rec.at", "rec.data", "rec.ch0", "rec.ch1"]
    strict_rows = ["gain", "mode", "position"]

    @classmethod
    def setUpClass(cls):
        # The relative --toolchain paths of the commands in examples/firmware/CMakeLists.txt.
        prefix = os.path.join(ARGS.work, "prefix-m3")
        install_engine(prefix, "examples/firmware/cortex-m3.cmake")
        build = build_example("firmware", prefix, "--toolchain", "cortex-m3.cmake", "-DCMAKE_BUILD_TYPE=MinSizeRel")
        cls.image = os.path.join(build, "vartap-firmware.elf")
        print(footprint(cls.image, os.path.join(build, "vartap-firmware.map")), file=sys.stderr)
        cls.qemu = subprocess.Popen(["qemu-system-arm", "-M", "mps2-an385", "-nographic", "-monitor", "none",
                                     "-serial", "pty", "-kernel", cls.image],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = cls.qemu.stdout.readline()
        cls.path = re.search(r"(/dev/pts/\d+)", line).group(1)
        cls.link = ["--serial", cls.path]

    def setUp(self):
        # Held open and raw for the whole test, so the terminal never echoes the firmware's replies
        # back to it as requests between two runs of the tool.
        self.open_line()

    def tearDown(self):
        os.close(self.fd)

    @classmethod
    def tearDownClass(cls):
        cls.qemu.kill()
        cls.qemu.wait()

    def test_capture_on_a_rising_edge_is_exact(self):
        # The signal is stepped and sampled in the 1 kHz SysTick interrupt.
        for level, pre, samples in ((50, 10, 300), (-50, 1, 40)):
            with self.subTest(level=level):
                done = self.vartap("capture", "--trigger", "wave", "--level", str(level), "--pre", str(pre),
                                   "--samples", str(samples))
                self.assertEqual(done.returncode, 0, done.stderr)
                check_rising_capture(self, done.stdout, level, pre, samples, 1000000)
                self.assertEqual(self.read("rec.types", "rec.period"), {"rec.types": "4,3", "rec.period": "1000000"})

    def test_strict_rows_read_back_exactly_and_refuse_what_they_cannot_hold(self):
        cases = [("gain", "0.1", "0.1"), ("gain", "-1.5e-7", "-1.5e-7"), ("gain", "16777217", "16777216"),
                 ("mode", "255", "255"), ("position", "-9223372036854775808", "-9223372036854775808")]
        for name, written, read_back in cases:
            with self.subTest(name=name, written=written):
                self.assertEqual(self.write(name, written).returncode, 0)
                self.assertEqual(self.read(name)[name], read_back)
        for name, written, message in [("mode", "300", "Out of range"), ("gain", "1e999", "Out of range"),
                                       ("gain", "0x10", "Not a number"), ("position", "0.5", "Not a number")]:
            with self.subTest(name=name, written=written):
                before = self.read(name)[name]
                done = self.write(name, written)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertEqual(self.read(name)[name], before)

    def test_describe_gives_each_row_and_the_table(self):
        os.write(self.fd, frame(b"d\0D\0"))
        fields = self.read_lines(1).split(b"\0")
        rows = 9 + len(self.strict_rows) + len(self.more_rows)
        self.assertEqual(fields[:3], [b"d", b"S", b"%d" % rows])
        for index, described in [(0, [b"1", b"1", b"0", b"1"]), (4, [b"8", b"17", b"16", b"1"]),
                                 (8, [b"136", b"7", b"6", b"0"]), (9, [b"16", b"4", b"0", b"1"]),
                                 (10, [b"11", b"1", b"0", b"1"]), (11, [b"14", b"8", b"0", b"1"])]:
            with self.subTest(index=index):
                os.write(self.fd, frame(b"d\0D\0%d\0" % index))
                fields = self.read_lines(1).split(b"\0")
                self.assertEqual(fields[:3], [b"d", b"T", b"%d" % index])
                self.assertEqual(fields[3:7], described)

    def test_received_counts_the_bytes(self):
        # Raw requests, so that their exact lengths are known: the count at the second Read is the
        # first's plus that Read's own bytes.
        values = []
        for tag in (b"a", b"bcd"):
            request = frame(tag + b"\0R\0received\0")
            os.write(self.fd, request)
            reply = self.read_lines(1)
            fields = reply.split(b"\0")
            self.assertEqual(fields[:2], [tag, b"V"], reply)
            values.append((int(fields[2]), len(request)))
        self.assertEqual(values[1][0] - values[0][0], values[1][1])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
