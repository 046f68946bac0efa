#!/usr/bin/env python3
"""Samples a second of the package's sampler on loopback, beside the C++ side in the same run.

    measure_sampling.py BUILD_DIR [--seconds S] [--rounds N]

Starts BUILD_DIR/examples/vartap-host, then, in each of N rounds (default 3; the medians are
printed): the package sampling four int entries as fast as the link allows with window 16 and
window 1 over UDP, and over a pseudo-terminal; ``vartap watch --fast`` over the same four entries
when the tool has it; and bench/udp_load, one sender, window 16, as the C++ datagram rate.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import vartap  # noqa: E402
from vartap.pytest_plugin import start_host  # noqa: E402

NAMES = ["count", "level", "offset", "total"]


def package_rate(address: str, window: int, seconds: float) -> float:
    with vartap.connect(address, window=window) as device:
        sampler = device.sample(NAMES, fast=True, duration=seconds)
        for _ in sampler:
            pass
    stats = sampler.stats()
    assert stats.sent == sum(n.samples for n in stats.names), "every Read answered"
    return stats.rate


def tool_rate(tool: pathlib.Path, address: str, seconds: float):
    """`vartap watch --fast` as samples a second, from its --json lines; None without --fast."""
    helped = subprocess.run([str(tool), "watch", "--help"], capture_output=True, text=True).stdout
    if "--fast" not in helped or "--duration" not in helped:
        return None
    started = time.monotonic()
    out = subprocess.run([str(tool), "--udp", address[len("udp://"):], "--json", "watch", "--fast",
                          "--duration", str(seconds), *NAMES], capture_output=True, text=True)
    elapsed = time.monotonic() - started
    values = 0
    for line in out.stdout.splitlines():
        try:
            values += "value" in json.loads(line)
        except ValueError:
            pass
    return values / max(elapsed, seconds)


def load_rate(load: pathlib.Path, address: str) -> float:
    port = address.rsplit(":", 1)[1]
    out = subprocess.run([str(load), port, "1", "200000", "16"], capture_output=True, text=True)
    return float(out.stdout.split()[0])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    host = start_host(str(build / "examples" / "vartap-host"), "udp")
    pty = start_host(str(build / "examples" / "vartap-host"), "pty")
    results: dict = {}
    try:
        for _ in range(args.rounds):
            rows = {
                "python sample, UDP, window 16": package_rate(host.address, 16, args.seconds),
                "python sample, UDP, window 1": package_rate(host.address, 1, args.seconds),
                "python sample, pseudo-terminal": package_rate(pty.address, 1, args.seconds),
                "vartap watch --fast, UDP": tool_rate(build / "client" / "vartap", host.address,
                                                      args.seconds),
                "bench/udp_load, 1 sender, window 16": load_rate(build / "bench" / "udp_load",
                                                                 host.address),
            }
            for name, rate in rows.items():
                results.setdefault(name, []).append(rate)
    finally:
        host.stop()
        pty.stop()
    reference = statistics.median(results["bench/udp_load, 1 sender, window 16"])
    print(f"{'what':40} {'per second':>11} {'ratio':>6}   ({os.cpu_count()} cores, "
          f"medians of {args.rounds} rounds of {args.seconds:g} s)")
    for name, rates in results.items():
        if None in rates:
            print(f"{name:40} {'(not in this build)':>19}")
            continue
        rate = statistics.median(rates)
        print(f"{name:40} {rate:11.0f} {rate / reference:6.2f}")


if __name__ == "__main__":
    main()
