#!/usr/bin/env python3
"""The package's sampler beside `vartap watch --fast --csv`, against the same vartap-host on
loopback, in one run.

    measure_sampling.py BUILD_DIR [--seconds S] [--rounds N]

Starts BUILD_DIR/examples/vartap-host once and, in each of N rounds (default 5), samples four int
entries as fast as the link allows with window 16 each way: the tool, the package writing the CSV
file as `watch` does, and the package only iterating the samples, in turns whose order reverses
from round to round. Each ratio printed is the median of the rounds' own ratios to the tool. Then, once each: the package with window 1, and over a
pseudo-terminal. Standard library only (no pytest needed).
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import vartap  # noqa: E402

NAMES = ["count", "level", "offset", "total"]


# The host on one core and the peers (the tool, this process) on the others, where the machine
# has them, as bench/watch.py does: less noise.
PIN = hasattr(os, "sched_setaffinity") and (os.cpu_count() or 1) >= 4


def start_host(program: pathlib.Path, *args: str):
    host = subprocess.Popen([str(program), *args], stdout=subprocess.PIPE,
                            preexec_fn=(lambda: os.sched_setaffinity(0, {0})) if PIN else None,
                            stderr=subprocess.DEVNULL, text=True)
    line = host.stdout.readline() if host.stdout else ""
    if "port " in line:
        return host, f"udp://127.0.0.1:{int(line.split('port ')[1])}"
    return host, f"serial://{line.rsplit(' ', 1)[1].strip()}"


def package_rate(address: str, window: int, seconds: float, work: str,
                 write: bool = True) -> float:
    with vartap.connect(address, window=window) as device:
        if write:
            stats = device.record(NAMES, os.path.join(work, "package.csv"), fast=True,
                                  duration=seconds)
        else:
            sampler = device.sample(NAMES, fast=True, duration=seconds)
            for _ in sampler:
                pass
            stats = sampler.stats()
    lost = stats.sent - sum(n.samples for n in stats.names)
    if lost:
        print(f"  (the package lost {lost} of {stats.sent})")
    return stats.rate


def tool_rate(tool: pathlib.Path, address: str, seconds: float, work: str) -> float:
    out = subprocess.run([str(tool), "--udp", address[len("udp://"):], "--json", "watch", *NAMES,
                          "--fast", "--duration", str(seconds), "--csv",
                          os.path.join(work, "watch.csv")],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    return float(json.loads(out)["rate"])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if PIN:
        os.sched_setaffinity(0, set(range(1, os.cpu_count() or 1)))  # the tool inherits it
    build = pathlib.Path(args.build)
    program = build / "examples" / "vartap-host"
    tool = build / "client" / "vartap"
    rounds = []
    with tempfile.TemporaryDirectory() as work:
        host, address = start_host(program, "--port", "0")
        try:
            for number in range(args.rounds):
                turns = {
                    "tool": lambda: tool_rate(tool, address, args.seconds, work),
                    "record": lambda: package_rate(address, 16, args.seconds, work),
                    "iterate": lambda: package_rate(address, 16, args.seconds, work, False),
                }
                order = list(turns) if number % 2 == 0 else list(reversed(turns))
                measured = {label: turns[label]() for label in order}
                rounds.append((measured["record"], measured["iterate"], measured["tool"]))
            window1 = package_rate(address, 1, args.seconds, work)
        finally:
            host.kill()
            host.wait()
        host, address = start_host(program, "--pty")
        try:
            serial: object = package_rate(address, 1, args.seconds, work)
        except vartap.UsageError:  # serial links need pyserial
            serial = None
        finally:
            host.kill()
            host.wait()
    tool_median = statistics.median(t for _, _, t in rounds)
    print(f"{'what':44} {'samples/s':>10} {'ratio':>6}   ({os.cpu_count()} cores, "
          f"{args.rounds} rounds of {args.seconds:g} s)")
    print(f"{'vartap watch --fast --csv, UDP, window 16':44} {tool_median:10.0f}")
    for what, column in (("package record(fast=True), UDP, window 16", 0),
                         ("package sample(fast=True), UDP, window 16", 1)):
        ratios = [r[column] / r[2] for r in rounds]
        print(f"{what:44} {statistics.median(r[column] for r in rounds):10.0f} "
              f"{statistics.median(ratios):6.2f}")
        print(f"  (the rounds' own ratios: {min(ratios):.2f} to {max(ratios):.2f})")
    print(f"{'package record(fast=True), UDP, window 1':44} {window1:10.0f}")
    if serial is None:
        print(f"{'package record(fast=True), pseudo-terminal':44} (left out: no pyserial)")
    else:
        print(f"{'package record(fast=True), pseudo-terminal':44} {serial:10.0f}")


if __name__ == "__main__":
    main()
