#!/usr/bin/env python3
"""One `vartap bridge` in front of a fleet of vartap-host instances on loopback, every value
published at every sample (keep-alive = the sampling interval), and a subscriber that takes each
value's receipt time: the bridge's CPU, publish latency (the sample's time to the subscriber's
receipt, median and 99th percentile), and what was dropped.

    bridge_fleet.py --client vartap --host vartap-host [--devices 100 200] [--rate 10] [--seconds 10]
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ENTRIES = ["count", "flag", "level", "offset"]


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run(args, devices, work):
    procs = []
    try:
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n")
        procs.append(subprocess.Popen([args.broker, "-c", conf], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        host_ports = [free_port(socket.SOCK_DGRAM) for _ in range(devices)]
        for host_port in host_ports:
            procs.append(subprocess.Popen([args.host, "--port", str(host_port)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        config = {
            "broker": {"host": "127.0.0.1", "port": port, "client_id": "fleet"},
            # Below the sampling interval, so that every sample is published.
            "keepalive_s": 0.8 / args.rate,
            "counters_s": 1,
            "devices": [{"name": f"d{i}", "address": f"udp://127.0.0.1:{p}", "entries": ENTRIES,
                         "rate": args.rate, "timeout_ms": 500}
                        for i, p in enumerate(host_ports)],
        }
        config_path = os.path.join(work, "bridge.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        out_path = os.path.join(work, "sub.txt")
        sub_out = open(out_path, "w")
        sub = subprocess.Popen([args.sub, "-h", "127.0.0.1", "-p", str(port), "-t",
                                "vartap/+/values/+", "-t", "vartap/+/counters", "-F", "%U %t %p"],
                               stdout=sub_out, stderr=subprocess.DEVNULL)
        procs.append(sub)
        time.sleep(0.3)
        bridge = subprocess.Popen([args.client, "bridge", "--config", config_path],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(bridge)
        time.sleep(args.warmup)
        start_cpu, start = cpu_seconds(bridge.pid), time.time()
        time.sleep(args.seconds)
        cpu, wall, rss = cpu_seconds(bridge.pid) - start_cpu, time.time() - start, rss_kib(bridge.pid)
        bridge.send_signal(signal.SIGINT)
        bridge.wait(timeout=30)
        time.sleep(0.3)
        sub.terminate()
        sub.wait()
        sub_out.close()
        latencies, first, counters = [], {}, {}
        with open(out_path) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) != 3:
                    continue
                received = float(parts[0])
                if received < start or received > start + wall:
                    continue
                if parts[1].endswith("/counters"):
                    first.setdefault(parts[1], json.loads(parts[2]))
                    counters[parts[1]] = json.loads(parts[2])
                    continue
                sampled = datetime.datetime.strptime(json.loads(parts[2])["time"],
                                                     "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                    tzinfo=datetime.timezone.utc).timestamp()
                latencies.append(received - sampled)
        latencies.sort()
        # Within the window: values sampled before the bridge first connected are not counted.
        dropped = sum(c["dropped"] - first[t]["dropped"] for t, c in counters.items())
        timeouts = sum(c["timeouts"] - first[t]["timeouts"] for t, c in counters.items())
        expected = devices * len(ENTRIES) * args.rate * wall
        return {
            "devices": devices, "values_per_s": len(latencies) / wall,
            "expected_per_s": expected / wall, "cpu": cpu / wall,
            "median_ms": 1000 * statistics.median(latencies) if latencies else float("nan"),
            "p99_ms": 1000 * latencies[int(0.99 * (len(latencies) - 1))] if latencies else float("nan"),
            "dropped": dropped, "timeouts": timeouts, "rss_mib": rss / 1024,
        }
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--broker", default=shutil.which("mosquitto") or "/usr/sbin/mosquitto")
    parser.add_argument("--sub", default=shutil.which("mosquitto_sub") or "mosquitto_sub")
    parser.add_argument("--devices", type=int, nargs="+", default=[100])
    parser.add_argument("--rate", type=float, default=10)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--warmup", type=float, default=3)
    args = parser.parse_args()
    print(f"{'devices':>8}{'values/s':>10}{'of':>8}{'CPU':>7}{'median ms':>11}{'p99 ms':>8}"
          f"{'dropped':>9}{'timeouts':>9}{'RSS MiB':>9}")
    for devices in args.devices:
        with tempfile.TemporaryDirectory() as work:
            r = run(args, devices, work)
        print(f"{r['devices']:>8}{r['values_per_s']:>10.0f}{r['expected_per_s']:>8.0f}"
              f"{r['cpu']:>7.2f}{r['median_ms']:>11.2f}{r['p99_ms']:>8.2f}{r['dropped']:>9}"
              f"{r['timeouts']:>9}{r['rss_mib']:>9.1f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
