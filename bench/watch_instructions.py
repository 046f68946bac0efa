#!/usr/bin/env python3
"""Instructions and heap allocations a sample of `vartap watch --fast --csv` costs.

    watch_instructions.py BUILD_DIR

Runs `vartap watch count total level offset --fast --count N --csv FILE` against vartap-host under
valgrind twice, with a short and a long count, so that the start and the end cancel out:
callgrind gives the user-space instructions of the whole program and of each function (inclusive),
memcheck the number of heap allocations. Prints the difference divided by the difference in
samples, for the whole and for the functions of the sample's path."""
import os
import re
import subprocess
import sys
import tempfile

NAMES = ["count", "total", "level", "offset"]
SHORT, LONG = 250, 2250  # rounds
FUNCTIONS = ["vartap::Sampler::Run", "vartap::Sampler::SendRead", "vartap::Sampler::HandleReply",
             "vartap::Sampler::SlotOfTag", "vartap::CsvRecorder::Record", "AppendFixed6",
             "vartap::Sampler::Resolve", "operator new", "malloc"]


def watch(build, port, rounds, csv):
    return [f"{build}/client/vartap", "--udp", f"127.0.0.1:{port}", "watch", *NAMES, "--fast",
            "--count", str(rounds), "--csv", csv]


def callgrind(build, port, rounds, work):
    out = f"{work}/callgrind.{rounds}"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    *watch(build, port, rounds, f"{work}/run.csv")],
                   check=True, capture_output=True)
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                          check=True, capture_output=True, text=True).stdout
    total = int(re.search(r"^([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", text, re.M)
                .group(1).replace(",", ""))
    functions = {}
    # A function's own line names its binary; lines without one are code inlined into it.
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+) \([^)]*\)\s+\S*?:(.*) \[[^\]]*\]$", line)
        if not m:
            continue
        for name in FUNCTIONS:
            if re.match(r"(.*::)?" + re.escape(name) + r"(\(|$)", m.group(2)):
                functions[name] = functions.get(name, 0) + int(m.group(1).replace(",", ""))
    return total, functions


def allocations(build, port, rounds, work):
    done = subprocess.run(["valgrind", *watch(build, port, rounds, f"{work}/run.csv")],
                          check=True, capture_output=True, text=True)
    return int(re.search(r"total heap usage: ([\d,]+) allocs", done.stderr)
               .group(1).replace(",", ""))


def main():
    build = sys.argv[1]
    host = subprocess.Popen([f"{build}/examples/vartap-host", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(host.stdout.readline().split("port ")[1])
        with tempfile.TemporaryDirectory() as work:
            short, long_ = (callgrind(build, port, r, work) for r in (SHORT, LONG))
            allocs = [allocations(build, port, r, work) for r in (SHORT, LONG)]
    finally:
        host.kill()
        host.wait()
    samples = (LONG - SHORT) * len(NAMES)
    print(f"{'per sample (watch --fast --csv, four entries)':<48}{'instructions':>13}")
    print(f"{'the whole program (user space)':<48}{(long_[0] - short[0]) / samples:>13.0f}")
    for name in FUNCTIONS:
        per = (long_[1].get(name, 0) - short[1].get(name, 0)) / samples
        print(f"{'  ' + name:<48}{per:>13.0f}")
    print(f"{'heap allocations per sample':<48}{(allocs[1] - allocs[0]) / samples:>13.2f}")


if __name__ == "__main__":
    main()
