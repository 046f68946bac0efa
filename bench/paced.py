#!/usr/bin/env python3
"""What paced sampling costs: the CPU of `vartap watch` and `vartap ui` reading one entry of
vartap-host at 1000 rounds a second, beside bench/udp_paced (a loop that sends one Read a period,
polls for its reply and sleeps), and the rate `watch` reaches when asked for more, up to its own
fast rate.

    paced.py BUILD_DIR

The host runs pinned to core 0, the tools to the other cores. CPU is user plus system time of the
tool over its wall time (1.00 is a whole core): for watch and udp_paced from their own resource
usage, for ui from /proc/PID/task/*/schedstat over SECONDS once it samples. Prints one line per measurement."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from statistics import median

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "process"))
from harness import frame  # noqa: E402

SECONDS = 3.0
CORES = os.cpu_count() or 1
PIN = shutil.which("taskset") and CORES >= 4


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
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def floor(build, port, rate):
    """CPU fraction of a core of bench/udp_paced at `rate`."""
    read = frame(b"0A", b"R", b"count").replace(b"\0", b"\\0").replace(b"\n", b"\\n").decode()
    out = subprocess.run(pinned([f"{build}/bench/udp_paced", str(port), str(rate),
                                 str(int(rate * SECONDS)), read], tool_cores()),
                         check=True, capture_output=True, text=True, timeout=60).stdout.split()
    return float(out[0]) / float(out[1])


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
        print(f"{'measurement (one entry)':<44}{'samples/s':>11}{'CPU':>7}{'/floor':>8}")
        least = median(floor(build, port, 1000) for _ in range(3))
        print(f"{'udp_paced at 1000 a second (the floor)':<44}{'1000':>11}{least:>7.3f}")
        rate, cpu = (median(x) for x in zip(*(watch(build, port, "--rate", "1000")
                                              for _ in range(3))))
        print(f"{'watch --rate 1000':<44}{rate:>11.0f}{cpu:>7.3f}{cpu / least:>8.2f}")
        if subprocess.run([f"{build}/client/vartap", "ui", "--help"],
                          capture_output=True).returncode == 0:
            cpu = median(ui(build, port, 1000) for _ in range(3))
            print(f"{'ui --rate 1000':<44}{'':>11}{cpu:>7.3f}{cpu / least:>8.2f}")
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
