#!/usr/bin/env python3
"""Datagrams per second of vartap-server and vartap-host beside a minimal receive-and-send loop,
from 1 and from 8 senders, on loopback, in one run. Run it in a private network namespace (the
demo server's port is fixed): tests/netns-run.sh python3 bench/throughput.py BUILD_DIR

Prints one line per server and sender count: name senders datagrams/s ratio-to-baseline lost."""
import subprocess
import sys
import time

import os
import shutil
from statistics import median

COUNT, WINDOW, ROUNDS = 200000, 16, 11
# The server on one core and the senders on others, where the machine has them: less noise.
CORES = os.cpu_count() or 1
PIN = shutil.which("taskset") and CORES >= 4


def serve(command):
    if PIN:
        command = ["taskset", "-c", "0", *command]
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    return server


def load(build, port, senders, payload=None):
    command = [f"{build}/bench/udp_load", str(port), str(senders), str(COUNT), str(WINDOW)]
    if PIN:
        command = ["taskset", "-c", f"1-{CORES - 1}", *command]
    out = subprocess.run(command + ([payload] if payload else []), check=True, capture_output=True,
                         text=True, timeout=120).stdout.split()
    return float(out[0]), int(out[2])


def main():
    build = sys.argv[1]
    runs = [
        # name, server command, port, baseline command
        ("vartap-server", [f"{build}/server/vartap-server"], 10000, [f"{build}/bench/udp_baseline", "10001", "empty"]),
        ("vartap-host", [f"{build}/examples/vartap-host", "--port", "10002"], 10002,
         [f"{build}/bench/udp_baseline", "10003", "echo"]),
    ]
    results = []
    for name, command, port, baseline in runs:
        for senders in (1, 8):
            # Each round measures both, in turns that swap order from round to round; the ratio is
            # the median of the rounds' own ratios, so a disturbance that lasts a round or two
            # leaves it alone.
            rounds = []
            pair = (("baseline", baseline, port + 1), (name, command, port))
            for round_number in range(ROUNDS):
                measured = {}
                for label, cmd, p in pair if round_number % 2 == 0 else reversed(pair):
                    server = serve(cmd)
                    try:
                        measured[label] = load(build, p, senders)
                    finally:
                        server.kill()
                        server.wait()
                rounds.append((measured[name], measured["baseline"]))
            ratio = median([own[0] / base[0] for own, base in rounds])
            rate = median([own[0] for own, _ in rounds])
            base = median([base[0] for _, base in rounds])
            lost = max(own[1] for own, _ in rounds)
            results.append((name, senders, rate, ratio, lost, base))
    print(f"{'server':<15}{'senders':>8}{'datagrams/s':>13}{'baseline/s':>12}{'ratio':>7}{'lost':>6}")
    for name, senders, rate, ratio, lost, base in results:
        print(f"{name:<15}{senders:>8}{rate:>13.0f}{base:>12.0f}{ratio:>7.2f}{lost:>6}")


if __name__ == "__main__":
    main()
