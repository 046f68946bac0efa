#!/usr/bin/env python3
"""The exporter at scale, against the floor of a minimal event-driven loop (bench/export_floor):
for each size in --sizes, one `vartap export` with a config of that many vartap-host instances of
4 entries each, and export_floor over the same hosts, in alternating rounds: a /metrics scrape,
then one floor round doing the same Reads. Prints for each size the median scrape time (what the
scraper waits for the whole answer), CPU per device (every thread of the exporter, from
/proc/PID/task/*/schedstat; the floor's process CPU time), both for the floor and their ratio,
and the exporter's resident memory (VmRSS) with the memory per device between sizes.

    export_scale.py BUILD_DIR [--sizes 100,500,1000] [--rounds 30]

With --dead it measures, at the first size, what one dead device costs the others instead: once
a second for --rounds seconds with every device answering, with one stopped (SIGSTOP: its Reads
time out) and with one gone (its port answers ICMP port unreachable); exits 1 when the dead one
changes the others' scrape duration by as much as its timeout.
"""
import argparse
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ENTRIES = ["flag", "level", "offset", "count"]


def start(command, **kwargs):
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=kwargs.pop("stdin", subprocess.DEVNULL), text=True, **kwargs)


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


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def fetch(address, path):
    """The body of GET `path` from HOST:PORT, read to the end over a plain socket (so the client's
    own cost stays small beside the exporter's)."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {address}\r\nConnection: close\r\n\r\n".encode())
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    answer = b"".join(chunks)
    return answer[answer.index(b"\r\n\r\n") + 4:].decode()


def write_config(ports, timeout_ms):
    config = {"timeout_ms": timeout_ms,
              "devices": [{"name": f"dev{i:04d}", "address": f"udp://127.0.0.1:{port}",
                           "entries": ENTRIES} for i, port in enumerate(ports)]}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(config, f)
        return f.name


def start_exporter(build, config_path, procs):
    exporter = start([f"{build}/client/vartap", "export", "--listen", "127.0.0.1:0",
                      "--config", config_path])
    procs.append(exporter)
    url = re.search(r"listening on (\S+)", exporter.stdout.readline()).group(1)
    return exporter, url[len("http://"):]


def compare(args, ports, procs):
    print(f"{len(ENTRIES)} entries a device, {args.rounds} alternating rounds a size, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    print(f"{'devices':>8}{'scrape':>11}{'floor':>11}{'ratio':>7}{'CPU/device':>12}"
          f"{'floor':>10}{'ratio':>7}{'RSS':>10}{'KiB/device':>12}")
    rss_by_size = {}
    worst = 0
    for size in args.sizes:
        config_path = write_config(ports[:size], 1000)
        exporter, address = start_exporter(args.build, config_path, procs)
        floor = start([f"{args.build}/bench/export_floor", *ENTRIES, "--",
                       *map(str, ports[:size])], stdin=subprocess.PIPE)
        procs.append(floor)
        walls, cpus, floor_walls, floor_cpus = [], [], [], []
        for round_ in range(args.rounds + 2):
            cpu = cpu_seconds(exporter.pid)
            began = time.monotonic()
            text = fetch(address, "/metrics")
            wall = time.monotonic() - began
            cpu = cpu_seconds(exporter.pid) - cpu
            ups = re.findall(r"^vartap_up\{[^}]*\} (\d)$", text, re.M)
            if ups.count("1") != size:
                print(f"{size} devices: {ups.count('1')} were up")
                return 1
            floor.stdin.write("round\n")
            floor.stdin.flush()
            floor_wall, floor_cpu, replies = floor.stdout.readline().split()
            if int(replies) != size * len(ENTRIES):
                print(f"{size} devices: the floor had {replies} replies")
                return 1
            if round_ >= 2:  # the first two warm up both
                walls.append(wall)
                cpus.append(cpu / size)
                floor_walls.append(float(floor_wall))
                floor_cpus.append(float(floor_cpu) / size)
            time.sleep(0.05)
        rss_by_size[size] = rss_kib(exporter.pid)
        floor.stdin.close()
        floor.wait()
        exporter.send_signal(signal.SIGINT)
        exporter.wait()
        os.unlink(config_path)
        wall, floor_wall = statistics.median(walls), statistics.median(floor_walls)
        cpu, floor_cpu = statistics.median(cpus), statistics.median(floor_cpus)
        sizes = sorted(rss_by_size)
        per_device = ""
        if len(sizes) > 1:
            slope = (rss_by_size[sizes[-1]] - rss_by_size[sizes[0]]) / (sizes[-1] - sizes[0])
            per_device = f"{slope:.1f}"
        worst = max(worst, wall / floor_wall, cpu / floor_cpu)
        print(f"{size:>8}{wall * 1e3:>8.2f} ms{floor_wall * 1e3:>8.2f} ms{wall / floor_wall:>7.2f}"
              f"{cpu * 1e6:>9.1f} us{floor_cpu * 1e6:>7.1f} us{cpu / floor_cpu:>7.2f}"
              f"{rss_by_size[size] / 1024:>7.1f} MiB{per_device:>12}")
    print(f"the largest ratio: {worst:.2f} (scrape time or CPU a device, exporter over floor)")
    return 0


def dead_phase(address, pid, seconds, skip):
    """Scrapes once a second: (scrape durations, CPU per scrape, the others' durations, their
    vartap_up values)."""
    durations, others, ups = [], [], []
    cpu_start = cpu_seconds(pid)
    next_at = time.monotonic()
    for _ in range(seconds):
        time.sleep(max(0, next_at - time.monotonic()))
        next_at += 1
        began = time.monotonic()
        text = fetch(address, "/metrics")
        durations.append(time.monotonic() - began)
        for device, value in re.findall(r'vartap_scrape_duration_seconds\{device="([^"]+)"\} (\S+)', text):
            if device != skip:
                others.append(float(value))
        for device, value in re.findall(r'vartap_up\{device="([^"]+)"\} (\S+)', text):
            if device != skip:
                ups.append(value)
    return durations, (cpu_seconds(pid) - cpu_start) / seconds, others, ups


def dead(args, hosts, ports, procs):
    size = args.sizes[0]
    timeout_ms = 1000
    config_path = write_config(ports[:size], timeout_ms)
    exporter, address = start_exporter(args.build, config_path, procs)
    print(f"{size} devices x {len(ENTRIES)} entries, /metrics every second for {args.rounds} s, "
          f"device timeout {timeout_ms} ms, {os.cpu_count()} cores")
    print(f"{'devices':<16}{'scrape median':>15}{'p99':>12}{'max':>12}{'CPU/scrape':>12}"
          f"{'others median':>15}{'others max':>12}")
    results = {}
    victim = "dev0000"
    for name in ("all answering", "one stopped", "one gone"):
        if name == "one stopped":
            hosts[0].send_signal(signal.SIGSTOP)
        if name == "one gone":
            hosts[0].send_signal(signal.SIGKILL)
            hosts[0].wait()
        dead_phase(address, exporter.pid, 2, victim)  # settle
        durations, cpu, others, ups = dead_phase(address, exporter.pid, args.rounds, victim)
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
    print(f"the others' longest scrape: {base * 1e3:.2f} ms with every device answering, "
          f"{worst * 1e3:.2f} ms with one dead (change {abs(worst - base) * 1e3:.2f} ms, "
          f"limit {timeout_ms} ms)")
    return 0 if abs(worst - base) < timeout_ms / 1e3 else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", default="100,500,1000",
                        type=lambda text: [int(n) for n in text.split(",")])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--dead", action="store_true")
    args = parser.parse_args()
    # A thousand hosts and their pipes need more descriptors than the usual 1,024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 8192)), hard))
    procs = []
    try:
        hosts, ports = [], []
        for _ in range(max(args.sizes)):
            host = start([f"{args.build}/examples/vartap-host", "--port", "0"])
            procs.append(host)
            hosts.append(host)
            ports.append(int(re.search(r"port (\d+)", host.stdout.readline()).group(1)))
        return dead(args, hosts, ports, procs) if args.dead else compare(args, ports, procs)
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    sys.exit(main())
