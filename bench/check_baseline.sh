#!/bin/sh
# Fails when the Cortex-M4 flash cost of the engine or the instructions of the int32 Read grow
# more than 10% over the committed baseline (bench/baseline.txt).
#   bench/check_baseline.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1 build=$2
baseline=$source/bench/baseline.txt
sh "$source/bench/instructions.sh" "$build/bench/count_requests" --check "$baseline"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flash=$(python3 "$source/bench/footprint/measure.py" "$source" "$work" --json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["cortex-m4"]["flash"])')
limit_base=$(sed -n 's/^cortex_m4_flash \([0-9]*\)$/\1/p' "$baseline")
limit=$(( limit_base * 110 / 100 ))
if [ "$flash" -gt "$limit" ]; then
    echo "FAIL: the engine takes $flash bytes of Cortex-M4 flash, over $limit (baseline $limit_base + 10%)"
    exit 1
fi
echo "Cortex-M4 flash: $flash bytes, within 10% of the baseline $limit_base"
