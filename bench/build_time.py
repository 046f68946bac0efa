#!/usr/bin/env python3
"""Clean builds of two revisions of the tree, in alternating rounds of one run.

    python3 bench/build_time.py SOURCE_DIR [--against REV] [--rounds N] [--jobs N]

Each revision (REV, default main, and the working tree's HEAD) is exported with `git archive` into
a fresh directory, so every build is a clean clone's. A round builds each once, in an order that
swaps from round to round: `cmake --preset default` then `cmake --build --preset default` (the
whole build, `make build`), and, from another fresh copy, what `make run` builds before it starts
the server (the configure step and the target vartap-server). Wall time and the CPU time of every
process of the build are printed for each, with the medians and HEAD's ratio to REV's.
Not part of `make bench`: a round takes about two minutes.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def export(source, rev, into):
    os.makedirs(into)
    archive = subprocess.run(["git", "-C", source, "archive", rev], check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)


def timed(commands, cwd):
    """Wall and CPU seconds (user + system of every child) of running `commands` in turn."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    for command in commands:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"build_time: {' '.join(command)} failed in {cwd}:\n{done.stderr[-2000:]}")
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("source")
    parser.add_argument("--against", default="main")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    revs = {"REV": args.against, "HEAD": "HEAD"}
    labels = {name: subprocess.run(["git", "-C", args.source, "rev-parse", "--short", rev],
                                   check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
              for name, rev in revs.items()}
    jobs = ["-j", str(args.jobs)]
    kinds = {
        "full build": [["cmake", "--preset", "default"],
                       ["cmake", "--build", "--preset", "default"] + jobs],
        "make run's build": [["cmake", "--preset", "default"],
                             ["cmake", "--build", "--preset", "default", "--target",
                              "vartap-server"] + jobs],
    }
    results = {(name, kind): [] for name in revs for kind in kinds}
    work = tempfile.mkdtemp(prefix="vartap-build-time-")
    try:
        for round_ in range(args.rounds):
            order = list(revs) if round_ % 2 == 0 else list(reversed(revs))
            for kind, commands in kinds.items():
                for name in order:
                    tree = os.path.join(work, f"{name}-{round_}-{len(results[(name, kind)])}")
                    export(args.source, revs[name], tree)
                    wall, cpu = timed(commands, tree)
                    results[(name, kind)].append((wall, cpu))
                    print(f"round {round_ + 1}: {kind:17} {name} ({labels[name]}): "
                          f"{wall:6.1f} s wall, {cpu:6.1f} s CPU", flush=True)
                    shutil.rmtree(tree)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"\nclean builds, -j {args.jobs}, {os.cpu_count()} cores, medians of {args.rounds} rounds")
    print(f"{'what':18}{'tree':>14}{'wall s':>9}{'CPU s':>9}{'wall ratio':>12}")
    for kind in kinds:
        base = statistics.median(w for w, _ in results[("REV", kind)])
        for name in revs:
            wall = statistics.median(w for w, _ in results[(name, kind)])
            cpu = statistics.median(c for _, c in results[(name, kind)])
            print(f"{kind:18}{name + ' ' + labels[name]:>14}{wall:9.1f}{cpu:9.1f}"
                  f"{wall / base:12.2f}")


if __name__ == "__main__":
    main()
