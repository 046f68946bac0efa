#!/bin/sh
# Fails when the Cortex-M4 flash cost or deepest stack of the engine (as built, and without floats)
# or the instructions of the int32 Read grow more than 10% over the committed baseline
# (bench/baseline.txt).
#   bench/check_baseline.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1 build=$2
baseline=$source/bench/baseline.txt

within() { # KEY MEASURED WHAT UNIT: fails when MEASURED is over the baseline's KEY + 10%
    [ -n "$2" ] || { echo "FAIL: no figure measured for $1"; exit 1; }
    base=$(sed -n "s/^$1 \([0-9]*\)\$/\1/p" "$baseline")
    limit=$(( base * 110 / 100 ))
    if [ "$2" -gt "$limit" ]; then
        echo "FAIL: $3 takes $2 $4, over $limit (baseline $base + 10%)"
        exit 1
    fi
    echo "$3: $2 $4, within 10% of the baseline $base"
}

counts=$(sh "$source/bench/instructions.sh" "$build/bench/count_requests")
echo "$counts"
within read_int32_instructions "$(echo "$counts" | sed -n 's/^read_int32  *\([0-9]*\)$/\1/p')" \
    "the int32 Read" instructions

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
m4=$(python3 "$source/bench/footprint/measure.py" "$source" "$work" --json |
    python3 -c 'import json, sys; m4 = json.load(sys.stdin)["cortex-m4"]; print(m4["flash"], m4["flash_without_float"], m4["stack"], m4["stack_without_float"])')
# shellcheck disable=SC2086 # four numbers, split on purpose
set -- $m4
within cortex_m4_flash "$1" "Cortex-M4 flash of the engine" bytes
within cortex_m4_flash_without_float "$2" \
    "Cortex-M4 flash of the engine built with VARTAP_WITHOUT_FLOAT" bytes
within cortex_m4_stack "$3" "Cortex-M4 deepest stack of the engine" bytes
within cortex_m4_stack_without_float "$4" \
    "Cortex-M4 deepest stack of the engine built with VARTAP_WITHOUT_FLOAT" bytes

# The recorder (vartap/recorder.h): its flash and a sample's instructions, armed with 8 channels,
# on a Cortex-M4 under qemu (bench/footprint/recorder_cost.py).
recorder=$(python3 "$source/bench/footprint/recorder_cost.py" "$source" "$work/recorder" --json)
within recorder_flash "$(echo "$recorder" | python3 -c 'import json, sys; print(json.load(sys.stdin)["flash"])')" \
    "Cortex-M4 flash of the recorder" bytes
within recorder_armed8_instructions \
    "$(echo "$recorder" | python3 -c 'import json, sys; print(int(json.load(sys.stdin)["instructions"]["armed/8"]))')" \
    "VartapRecorderSample armed with 8 channels" instructions
