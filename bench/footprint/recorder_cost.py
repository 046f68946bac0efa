#!/usr/bin/env python3
"""Instructions per VartapRecorderSample call on a Cortex-M4 in each state, and the recorder's
flash, from a run of recorder_cost.c under qemu-system-arm -M mps2-an386 with one instruction a
translated block, so that the execution trace lists every instruction executed.

    recorder_cost.py SOURCE_DIR WORK_DIR [--json]

Flash: the recorder's sections kept in the linked image, which calls every function of
vartap/recorder.h (code, constants and the rows' names).
"""
import json
import os
import re
import subprocess
import sys

FLAGS = ["-mcpu=cortex-m4", "-mthumb", "-mfloat-abi=soft", "-Os", "-ffunction-sections", "-fdata-sections"]
CALLS = 64


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def main():
    source, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    include = ["-I", os.path.join(source, "engine/include")]
    recorder_o = os.path.join(work, "recorder.o")
    run(["arm-none-eabi-gcc", *FLAGS, *include, "-std=c++17", "-fno-exceptions", "-fno-rtti", "-x", "c++",
         "-c", os.path.join(source, "engine/src/recorder.cpp"), "-o", recorder_o])
    elf, map_file = os.path.join(work, "recorder-cost.elf"), os.path.join(work, "recorder-cost.map")
    run(["arm-none-eabi-gcc", *FLAGS, *include, "-std=c11", os.path.join(source, "bench/footprint/recorder_cost.c"),
         recorder_o, "-T", os.path.join(source, "examples/firmware/mps2-an385.ld"), "-nostartfiles",
         "--specs=nano.specs", "-Wl,--gc-sections", f"-Wl,-Map={map_file}", "-o", elf])

    text = open(map_file).read()
    kept = text[text.index("Linker script and memory map"):]
    flash = sum(int(m.group(1), 16) for m in re.finditer(
        r"^ \.(?:text|rodata)\S*\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+\S*recorder\.o", kept, re.M))

    # Address ranges of the recorder's functions in the image.
    symbols = run(["arm-none-eabi-nm", "-S", "--defined-only", recorder_o]).stdout
    names = {line.split()[3] for line in symbols.splitlines() if len(line.split()) == 4 and line.split()[2] in "tT"}
    ranges = []
    for line in run(["arm-none-eabi-nm", "-S", elf]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] in names:
            start = int(parts[0], 16) & ~1
            ranges.append((start, start + int(parts[1], 16)))
    mark = next(int(l.split()[0], 16) & ~1 for l in run(["arm-none-eabi-nm", elf]).stdout.splitlines()
                if l.split()[-1] == "Mark")

    trace = os.path.join(work, "trace.log")
    subprocess.run(["qemu-system-arm", "-M", "mps2-an386", "-nographic", "-monitor", "none", "-semihosting",
                    "-singlestep", "-d", "exec,nochain", "-D", trace, "-kernel", elf],
                   check=True, capture_output=True, timeout=120)
    order = ["idle", "armed/1", "triggered/1", "armed/4", "triggered/4", "armed/8", "triggered/8"]
    # Each Mark starts a segment; every second one is a scenario, in the order main() runs them.
    segments, current = [], None
    for line in open(trace):
        m = re.match(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
        if not m:
            continue
        pc = int(m.group(1), 16)
        if pc == mark:
            current = [0]
            segments.append(current)
        elif current is not None and any(a <= pc < b for a, b in ranges):
            current[0] += 1
    figures = {name: segments[2 * i][0] / CALLS for i, name in enumerate(order)}
    results = {"flash": flash, "instructions": figures}
    if "--json" in sys.argv:
        print(json.dumps(results))
    else:
        print(f"recorder flash on cortex-m4: {flash} bytes")
        print(f"{'VartapRecorderSample':<24}{'instructions a call':>20}")
        for name, value in figures.items():
            print(f"{name:<24}{value:>20.1f}")


if __name__ == "__main__":
    main()
