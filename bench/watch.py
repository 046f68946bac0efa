#!/usr/bin/env python3
"""Samples a second of `vartap watch --fast` of four int entries against vartap-host on loopback,
beside bench/udp_load's datagram rate against the same host in the same rounds (the same four Reads,
window 16, one sender); then watch with --window 1, and watch over a pseudo-terminal.

    watch.py BUILD_DIR

Each round measures udp_load and watch in turns whose order swaps from round to round; the ratio
is the median of the rounds' own ratios. Prints one line per measurement."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from statistics import median

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "process"))
from harness import frame  # noqa: E402

NAMES = ["count", "total", "level", "offset"]
ROUNDS, SECONDS, DATAGRAMS = 7, 2.0, 300000
CORES = os.cpu_count() or 1
PIN = shutil.which("taskset") and CORES >= 4


def pinned(command, cores):
    return ["taskset", "-c", cores, *command] if PIN else command


def start_host(build, *args):
    host = subprocess.Popen(pinned([f"{build}/examples/vartap-host", *args], "0"),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return host, host.stdout.readline()


def watch_rate(build, link, *args):
    with tempfile.TemporaryDirectory() as work:
        out = subprocess.run(pinned([f"{build}/client/vartap", *link, "--json", "watch", *NAMES,
                                     "--fast", "--duration", str(SECONDS), "--csv",
                                     f"{work}/run.csv", *args], f"1-{CORES - 1}"),
                             check=True, capture_output=True, text=True, timeout=120).stdout
    summary = json.loads(out)
    if summary["lost"]:
        print(f"  (watch lost {summary['lost']} of {summary['sent']})")
    return summary["rate"]


def load_rate(build, port):
    # The same Reads as watch sends, with a two-character tag like its own.
    payloads = [frame(b"0A", b"R", n.encode()).replace(b"\0", b"\\0").replace(b"\n", b"\\n").decode()
                for n in NAMES]
    out = subprocess.run(pinned([f"{build}/bench/udp_load", str(port), "1", str(DATAGRAMS), "16",
                                 *payloads], f"1-{CORES - 1}"),
                         check=True, capture_output=True, text=True, timeout=120).stdout.split()
    return float(out[0])


def main():
    build = sys.argv[1]
    host, line = start_host(build, "--port", "0")
    try:
        port = int(line.split("port ")[1])
        link = ["--udp", f"127.0.0.1:{port}"]
        rounds = []
        for number in range(ROUNDS):
            measured = {}
            for label in (("load", "watch") if number % 2 == 0 else ("watch", "load")):
                measured[label] = load_rate(build, port) if label == "load" else watch_rate(build, link)
            rounds.append((measured["watch"], measured["load"]))
        window1 = median(watch_rate(build, link, "--window", "1") for _ in range(3))
    finally:
        host.kill()
        host.wait()
    host, line = start_host(build, "--pty")
    try:
        pty = line.rsplit(" ", 1)[1].strip()
        serial = median(watch_rate(build, ["--serial", pty]) for _ in range(3))
    finally:
        host.kill()
        host.wait()
    ratio = median(w / l for w, l in rounds)
    print(f"{'measurement':<44}{'samples/s':>11}{'ratio':>7}")
    print(f"{'udp_load, the same four Reads, window 16':<44}{median(l for _, l in rounds):>11.0f}")
    print(f"{'watch --fast, window 16 (to a CSV file)':<44}{median(w for w, _ in rounds):>11.0f}{ratio:>7.2f}")
    low, high = min(w / l for w, l in rounds), max(w / l for w, l in rounds)
    spread = f"  (the rounds' own ratios: {low:.2f} to {high:.2f})"
    print(spread)
    print(f"{'watch --fast --window 1':<44}{window1:>11.0f}")
    print(f"{'watch --fast over a pseudo-terminal':<44}{serial:>11.0f}")


if __name__ == "__main__":
    main()
