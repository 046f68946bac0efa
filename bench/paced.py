#!/usr/bin/env python3
"""What paced sampling costs: the CPU of `vartap watch` and `vartap ui` reading one entry of
vartap-host at 1000 rounds a second, and the rate `watch` reaches when asked for more, up to its
own fast rate.

    paced.py BUILD_DIR

The host runs pinned to core 0, the tools to the other cores. CPU is user plus system time of the
tool over its wall time (1.00 is a whole core): for watch from its own resource usage, for ui from
/proc/PID/stat over SECONDS once it samples. Prints one line per measurement."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from statistics import median

SECONDS = 3.0
CORES = os.cpu_count() or 1
PIN = shutil.which("taskset") and CORES >= 4
TICK = os.sysconf("SC_CLK_TCK")


def pinned(command, cores):
    return ["taskset", "-c", cores, *command] if PIN else command


def tool_cores():
    return f"1-{CORES - 1}"


def watch(build, port, *pace):
    """(samples a second, CPU fraction of a core) of one watch of `count`."""
    command = pinned([f"{build}/client/vartap", "--udp", f"127.0.0.1:{port}", "--json", "watch",
                      "count", *pace, "--duration", str(SECONDS), "--csv", os.devnull],
                     tool_cores())
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if child.returncode != 0:
        sys.exit(f"paced: watch {' '.join(pace)} ended with status {child.returncode}")
    return json.loads(out)["rate"], (usage.ru_utime + usage.ru_stime) / wall


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def ui(build, port, rate):
    """CPU fraction of a core of `vartap ui` watching `count` at `rate`."""
    command = pinned([f"{build}/client/vartap", "--udp", f"127.0.0.1:{port}", "ui", "--listen",
                      "127.0.0.1:0", "--rate", str(rate), "--watch", "count"], tool_cores())
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        child.stdout.readline()  # the dashboard is up
        time.sleep(0.5)          # and sampling
        before, start = cpu_seconds(child.pid), time.monotonic()
        time.sleep(SECONDS)
        return (cpu_seconds(child.pid) - before) / (time.monotonic() - start)
    finally:
        child.send_signal(signal.SIGINT)
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    build = sys.argv[1]
    host = subprocess.Popen(pinned([f"{build}/examples/vartap-host", "--port", "0"], "0"),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(host.stdout.readline().split("port ")[1])
        print(f"{'measurement (one entry)':<44}{'samples/s':>11}{'CPU':>7}")
        rate, cpu = (median(x) for x in zip(*(watch(build, port, "--rate", "1000")
                                              for _ in range(3))))
        print(f"{'watch --rate 1000':<44}{rate:>11.0f}{cpu:>7.3f}")
        if subprocess.run([f"{build}/client/vartap", "ui", "--help"],
                          capture_output=True).returncode == 0:
            cpu = median(ui(build, port, 1000) for _ in range(3))
            print(f"{'ui --rate 1000':<44}{'':>11}{cpu:>7.3f}")
        fast, fast_cpu = watch(build, port, "--fast")
        for asked in (10000, 50000, 100000):
            rate, cpu = watch(build, port, "--rate", str(asked))
            print(f"{f'watch --rate {asked}':<44}{rate:>11.0f}{cpu:>7.3f}"
                  f"  ({rate / asked:.2f} of the rate asked, {rate / fast:.2f} of --fast)")
        print(f"{'watch --fast':<44}{fast:>11.0f}{fast_cpu:>7.3f}")
    finally:
        host.kill()
        host.wait()


if __name__ == "__main__":
    main()
