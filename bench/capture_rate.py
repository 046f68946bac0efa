#!/usr/bin/env python3
"""Download rates of `vartap capture` from `vartap-host --recorder`, as ratios to what the link
carries, in one run:

    capture_rate.py BUILD_DIR [--rounds N]

UDP: the chunk Reads a second of the download (window 16) against the Reads a second of
`vartap watch --fast` of one plain entry (window 16) on the same host; the median of N rounds
(default 5). Pseudo-terminal: the download's samples a second and the bytes a second it moves
(requests and replies), against the 11,520 bytes a second each way of a 115,200-baud line (8N1); a
pseudo-terminal has no baud rate of its own. Prints one JSON object.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile

CHUNK = 18
FRAME = 8  # tick (int32) and wave (int16), padded to 8


def start(host, *args):
    process = subprocess.Popen([host, "--recorder", *args], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if "port " in line:
        port = re.search(r"port (\d+)", line).group(1)
        return process, ["--udp", f"127.0.0.1:{port}"]
    return process, ["--serial", re.search(r"(/dev/\S+)", line).group(1)]


def capture(tool, link, samples, work):
    done = subprocess.run([tool, *link, "--json", "capture", "--edge", "now", "--samples", str(samples),
                           "--csv", os.path.join(work, "capture.csv")], capture_output=True, text=True,
                          timeout=600, check=True)
    return json.loads(done.stdout)


def watch_rate(tool, link, work):
    path = os.path.join(work, "watch.csv")
    subprocess.run([tool, *link, "watch", "--fast", "rec.state", "--duration", "2", "--csv", path],
                   capture_output=True, timeout=60, check=True)
    with open(path) as f:
        rows = [line for line in f if line[:1].isdigit()]
    return len(rows) / 2.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    tool = os.path.join(args.build, "client", "vartap")
    host = os.path.join(args.build, "examples", "vartap-host")
    result = {}
    with tempfile.TemporaryDirectory() as work:
        process, link = start(host, "--port", "0")
        try:
            ratios, chunk_rates, sample_rates, read_rates = [], [], [], []
            for _ in range(args.rounds):
                summary = capture(tool, link, 32768, work)
                chunks = summary["samples"] * FRAME / CHUNK
                chunk_rate = chunks / summary["download_s"]
                read_rate = watch_rate(tool, link, work)
                ratios.append(chunk_rate / read_rate)
                chunk_rates.append(chunk_rate)
                read_rates.append(read_rate)
                sample_rates.append(summary["samples"] / summary["download_s"])
            result["udp"] = {"samples_per_s": round(statistics.median(sample_rates)),
                             "chunk_reads_per_s": round(statistics.median(chunk_rates)),
                             "watch_reads_per_s": round(statistics.median(read_rates)),
                             "ratio": round(statistics.median(ratios), 2),
                             "ratios": [round(r, 2) for r in ratios]}
        finally:
            process.kill()
            process.wait()
        process, link = start(host, "--pty")
        try:
            summary = capture(tool, link, 4000, work)
            chunks = summary["samples"] * FRAME / CHUNK
            # A chunk Read: request t\0R\0rec.data\0CHECKSUM\n, reply t\0V\0k:24 characters\0CHECKSUM\n.
            request, reply = 1 + 1 + 1 + 1 + 8 + 1 + 6 + 1, 1 + 1 + 1 + 1 + 5 + 24 + 1 + 6 + 1
            per_s = chunks / summary["download_s"]
            result["pty"] = {"samples_per_s": round(summary["samples"] / summary["download_s"]),
                             "chunk_reads_per_s": round(per_s),
                             "line_bytes_per_s_each_way": round(per_s * (request + reply) / 2),
                             "at_115200_baud_samples_per_s": round(11520 / (request + reply) * CHUNK / FRAME),
                             "ratio_to_115200_baud": round(per_s * (request + reply) / 11520, 2)}
        finally:
            process.kill()
            process.wait()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
