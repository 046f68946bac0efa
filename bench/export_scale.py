#!/usr/bin/env python3
"""The exporter at scale: DEVICES vartap-host instances with 4 entries each, one `vartap export`
in front of them, /metrics scraped every second. Prints the scrape duration (what the scraper
waits), the exporter's CPU time per scrape (every thread of it, from /proc/PID/task/*/schedstat),
and each device's own vartap_scrape_duration_seconds, first with every device answering, then with
one of them stopped (SIGSTOP: it takes requests and never answers, so its Reads time out) and
then with one of them gone (its port answers ICMP port unreachable). Exits 1 when the dead device
changes the others' scrape duration by as much as its timeout.

    export_scale.py BUILD_DIR [--devices 100] [--seconds 30] [--timeout-ms 1000]
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ENTRIES = ["flag", "level", "offset", "count"]


def start(command):
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, text=True)


def cpu_seconds(pid):
    """CPU time of every thread of `pid`, in seconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def phase(url, pid, seconds, skip):
    """Scrapes once a second for `seconds`: (scrape durations, CPU per scrape, per-device
    durations of the devices other than `skip`, their vartap_up values)."""
    durations, others, ups = [], [], []
    cpu_start = cpu_seconds(pid)
    next_at = time.monotonic()
    for _ in range(seconds):
        time.sleep(max(0, next_at - time.monotonic()))
        next_at += 1
        began = time.monotonic()
        with urllib.request.urlopen(url + "/metrics", timeout=30) as answer:
            text = answer.read().decode()
        durations.append(time.monotonic() - began)
        for device, value in re.findall(r'vartap_scrape_duration_seconds\{device="([^"]+)"\} (\S+)', text):
            if device != skip:
                others.append(float(value))
        for device, value in re.findall(r'vartap_up\{device="([^"]+)"\} (\S+)', text):
            if device != skip:
                ups.append(value)
    return durations, (cpu_seconds(pid) - cpu_start) / seconds, others, ups


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--timeout-ms", type=int, default=1000)
    args = parser.parse_args()
    procs = []
    try:
        hosts, ports = [], []
        for _ in range(args.devices):
            host = start([f"{args.build}/examples/vartap-host", "--port", "0"])
            procs.append(host)
            hosts.append(host)
            ports.append(int(re.search(r"port (\d+)", host.stdout.readline()).group(1)))
        config = {"timeout_ms": args.timeout_ms,
                  "devices": [{"name": f"dev{i:03d}", "address": f"udp://127.0.0.1:{port}",
                               "entries": ENTRIES} for i, port in enumerate(ports)]}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(config, f)
            config_path = f.name
        exporter = start([f"{args.build}/client/vartap", "export", "--listen", "127.0.0.1:0",
                          "--config", config_path])
        procs.append(exporter)
        url = re.search(r"listening on (\S+)", exporter.stdout.readline()).group(1)

        print(f"{args.devices} devices x {len(ENTRIES)} entries, /metrics every second for "
              f"{args.seconds} s, device timeout {args.timeout_ms} ms, {os.cpu_count()} cores")
        print(f"{'devices':<16}{'scrape median':>15}{'p99':>12}{'max':>12}{'CPU/scrape':>12}"
              f"{'others median':>15}{'others max':>12}")
        results = {}
        victim = "dev000"
        for name in ("all answering", "one stopped", "one gone"):
            if name == "one stopped":
                hosts[0].send_signal(signal.SIGSTOP)
            if name == "one gone":
                hosts[0].send_signal(signal.SIGKILL)
                hosts[0].wait()
            phase(url, exporter.pid, 2, victim)  # settle
            durations, cpu, others, ups = phase(url, exporter.pid, args.seconds, victim)
            results[name] = others
            if set(ups) != {"1"}:
                print(f"{name}: some other device was down: {sorted(set(ups))}")
                return 1
            print(f"{name:<16}{statistics.median(durations) * 1e3:>12.2f} ms"
                  f"{percentile(durations, 99) * 1e3:>9.2f} ms{max(durations) * 1e3:>9.2f} ms"
                  f"{cpu * 1e3:>9.2f} ms{statistics.median(others) * 1e3:>12.3f} ms"
                  f"{max(others) * 1e3:>9.2f} ms")
        os.unlink(config_path)
        base = max(results["all answering"])
        worst = max(max(results["one stopped"]), max(results["one gone"]))
        limit = args.timeout_ms / 1e3
        print(f"the others' longest scrape: {base * 1e3:.2f} ms with every device answering, "
              f"{worst * 1e3:.2f} ms with one dead (change {abs(worst - base) * 1e3:.2f} ms, "
              f"limit {args.timeout_ms} ms)")
        return 0 if abs(worst - base) < limit else 1
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    sys.exit(main())
