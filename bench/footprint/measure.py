#!/usr/bin/env python3
"""Flash, static RAM and deepest stack of the engine on Cortex-M, as the difference between a
firmware image with the engine and the same image without it; and the flash of the engine built
with VARTAP_WITHOUT_FLOAT (no VarFloat), the build for the smallest devices.

    measure.py SOURCE_DIR WORK_DIR [--json]

Static RAM: the .data and .bss of the engine's objects. Stack: gcc's -fcallgraph-info=su gives
each function's frame, the image's disassembly its calls and tail calls; the deepest call is the
largest sum of frames along a call path from FeedByte or ProcessPacket (calls through the table's
function pointers belong to the host and are left out).
"""
import json
import os
import re
import subprocess
import sys

TARGETS = {
    "cortex-m4": ["-mcpu=cortex-m4", "-mthumb", "-mfloat-abi=soft"],
    "cortex-m0plus": ["-mcpu=cortex-m0plus", "-mthumb"],
}
CC, SIZE, OBJDUMP = "arm-none-eabi-gcc", "arm-none-eabi-size", "arm-none-eabi-objdump"


def run(command):
    subprocess.run(command, check=True)


def sizes(elf):
    out = subprocess.run([SIZE, "-A", elf], check=True, capture_output=True, text=True).stdout
    section = {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\.\S+)\s+(\d+)", out, re.M)}
    flash = section.get(".text", 0) + section.get(".ARM.exidx", 0) + section.get(".data", 0)
    ram = section.get(".data", 0) + section.get(".bss", 0)
    return flash, ram


def deepest_stack(ci_files, elf):
    """The deepest stack from FeedByte or ProcessPacket. A call (bl) nests the callee's frame
    under the caller's; a tail call (b to another function) replaces the caller's frame."""
    frames = {}
    for path in ci_files:
        for m in re.finditer(r'node: \{ title: "([^"]+)" label: "[^"]*\\n[^"]*\\n(\d+) bytes', open(path).read()):
            # A function local to its file is titled "FILE:SYMBOL"; the disassembly names SYMBOL.
            frames[m.group(1).rsplit(":", 1)[-1]] = int(m.group(2))
    listing = subprocess.run([OBJDUMP, "-d", elf], check=True, capture_output=True, text=True).stdout
    calls, tails, current = {}, {}, None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if header:
            current = header.group(1)
            continue
        branch = re.search(r"\t(bl|b|b\.w|b\.n)\s+[0-9a-f]+ <([^+>]+)>$", line)
        if current and branch and branch.group(2) != current:
            (calls if branch.group(1) == "bl" else tails).setdefault(current, set()).add(branch.group(2))
    memo = {}

    def depth(name, seen=()):
        if name in seen:
            raise SystemExit(f"recursion through {name}")
        if name not in memo:
            nested = [depth(c, seen + (name,)) for c in calls.get(name, ())]
            replaced = [depth(c, seen + (name,)) for c in tails.get(name, ())]
            memo[name] = max(frames.get(name, 0) + max(nested, default=0), max(replaced, default=0))
        return memo[name]

    return max(depth("FeedByte"), depth("ProcessPacket"))


def engine_ram(objects):
    out = subprocess.run([SIZE, *objects], check=True, capture_output=True, text=True).stdout
    return sum(int(row.split()[1]) + int(row.split()[2]) for row in out.splitlines()[1:])


def main():
    source, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    engine = sorted(os.path.join(source, "engine/src", f) for f in os.listdir(os.path.join(source, "engine/src"))
                    if f.endswith(".cpp"))
    firmware = os.path.join(source, "bench/footprint/firmware.c")
    common = ["-Os", "-ffunction-sections", "-fdata-sections", "-I", os.path.join(source, "engine/include")]
    link = ["-T", os.path.join(source, "bench/footprint/firmware.ld"), "-nostartfiles", "--specs=nano.specs",
            "-Wl,--gc-sections"]
    results = {}
    for target, flags in TARGETS.items():
        out = os.path.join(work, target)
        images, objects = {}, {}
        for variant, defines in (("", []), ("-without-float", ["-DVARTAP_WITHOUT_FLOAT"])):
            os.makedirs(out + variant, exist_ok=True)
            objects[variant] = []
            for path in engine:
                obj = os.path.join(out + variant, os.path.basename(path) + ".o")
                run([CC, *flags, *common, *defines, "-std=c++17", "-fno-exceptions", "-fno-rtti", "-x",
                     "c++", "-fcallgraph-info=su", "-c", path, "-o", obj])
                objects[variant].append(obj)
            elf = os.path.join(out + variant, "firmware-with-engine.elf")
            run([CC, *flags, *common, "-std=c11", firmware, *objects[variant], *link, "-o", elf])
            images[variant] = sizes(elf)
        elf = os.path.join(out, "firmware-without-engine.elf")
        run([CC, *flags, *common, "-std=c11", "-DVARTAP_WITHOUT_ENGINE", firmware, *link, "-o", elf])
        without = sizes(elf)
        stack = {}
        for variant in images:
            ci_files = [os.path.join(out + variant, f) for f in os.listdir(out + variant) if f.endswith(".ci")]
            stack[variant] = deepest_stack(ci_files, os.path.join(out + variant, "firmware-with-engine.elf"))
        results[target] = {
            "flash": images[""][0] - without[0],
            "flash_without_float": images["-without-float"][0] - without[0],
            "ram": engine_ram(objects[""]),
            "stack": stack[""],
            "stack_without_float": stack["-without-float"],
        }
    if "--json" in sys.argv:
        print(json.dumps(results))
    else:
        print(f"{'target':<16}{'flash':>8}{'no float':>10}{'static RAM':>12}{'stack':>8}{'no float':>10}")
        for target, r in results.items():
            print(f"{target:<16}{r['flash']:>8}{r['flash_without_float']:>10}{r['ram']:>12}{r['stack']:>8}"
                  f"{r['stack_without_float']:>10}")


if __name__ == "__main__":
    main()
