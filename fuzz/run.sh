#!/bin/sh
# Runs every fuzz target for SECONDS (default 60) at once, from the committed seeds, and fails on
# any finding. New inputs go to a scratch corpus, so the seeds stay as committed.
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -eu
build=$1 seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=""
for target in fuzz_process fuzz_channel fuzz_reply; do
    mkdir -p "$work/$target"
    # A byte stream longer than a few requests finds nothing new, and costs speed.
    limit=""
    [ "$target" = fuzz_channel ] && limit=-max_len=512
    "$build/fuzz/$target" $limit -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$target-" \
        "$work/$target" "$here/corpus/${target#fuzz_}" > "$work/$target.log" 2>&1 &
    pids="$pids $!:$target"
done
status=0
for entry in $pids; do
    pid=${entry%%:*} target=${entry#*:}
    if wait "$pid"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        echo "$target: no finding in $seconds s, $runs executions"
    else
        echo "$target: FINDING"; tail -40 "$work/$target.log"
        for crash in "$work/$target-"*; do [ -e "$crash" ] && od -c "$crash" | head -5; done
        status=1
    fi
done
exit $status
