#!/usr/bin/env python3
"""Every measurement of the project in one run, printed as one table (make bench).

    run_all.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import platform
import subprocess
import sys
import tempfile


def engine_times(build):
    out = subprocess.run([f"{build}/bench/engine_bench", "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    times = {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}
    rows = [("ComputeChecksum, %s bytes" % n, times[f"Checksum/{n}"], None) for n in (6, 43, 4096)]
    for name in ("read_int32", "read_string", "get", "write", "checksum_error", "invalid"):
        rows.append((f"ProcessPacket, {name}", times[f"Process/{name}"], times[f"Floor/{name}"]))
    rows.append(("FeedByte, whole int32 Read", times["FeedRead"], times["Floor/read_int32"]))
    rows.append(("NextReplyByte, its reply", times["DrainReply"], None))
    return rows


def main():
    source, build = sys.argv[1], sys.argv[2]
    print(f"vartap measurements: {platform.node()}, {os.cpu_count()} cores, {cpu_model()}")
    print("\nEngine timings (Google Benchmark; the floor is the checksums and the reply copy alone)")
    if os.path.exists(f"{build}/bench/engine_bench"):
        print(f"{'':<34}{'ns':>9}{'floor ns':>10}{'ratio':>7}")
        for name, ns, floor in engine_times(build):
            print(f"{name:<34}{ns:>9.1f}" + (f"{floor:>10.1f}{ns / floor:>7.2f}" if floor else ""))
    else:
        print("left out: Google Benchmark was not found when the build was configured")
    print("\nInstructions (callgrind, x86-64 gcc -O2, with the call and a loop around it)")
    subprocess.run(["sh", f"{source}/bench/instructions.sh", f"{build}/bench/count_requests"], check=True)
    print("\nFootprint on a microcontroller (arm-none-eabi-gcc -Os, newlib-nano, --gc-sections; bytes)")
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([sys.executable, f"{source}/bench/footprint/measure.py", source, work], check=True)
    print("\nUDP throughput on loopback (medians of 11 paired rounds of 200000 datagrams, window 16)")
    subprocess.run(["sh", f"{source}/tests/netns-run.sh", sys.executable, f"{source}/bench/throughput.py", build],
                   check=True)
    print(f"\nSampling with vartap watch on loopback (medians of 7 paired rounds of 2 s; four int entries)")
    subprocess.run([sys.executable, f"{source}/bench/watch.py", build], check=True)
    print("\nThe Python sampler beside vartap watch --fast --csv (medians of 5 rounds of 2 s)")
    subprocess.run([package_python(build), f"{source}/python/measure_sampling.py", build], check=True)
    print("\nWhat a sample of watch --fast --csv costs in user space (callgrind and memcheck, four entries)")
    subprocess.run([sys.executable, f"{source}/bench/watch_instructions.py", build], check=True)
    print("\nPaced sampling (CPU of a core over the run; the host on core 0, the tools on the others)")
    subprocess.run([sys.executable, f"{source}/bench/paced.py", build], check=True)


def package_python(build):
    """The python3 the build runs the package's tests with (VARTAP_PYTEST_PYTHON): Debian's, with
    pyserial for the pseudo-terminal row, where another python3 comes first on PATH."""
    try:
        for line in open(f"{build}/CMakeCache.txt"):
            if line.startswith("VARTAP_PYTEST_PYTHON:"):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return sys.executable


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    main()
