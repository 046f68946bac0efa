#!/bin/sh
# Instructions per request of ProcessPacket, and per collecting byte of FeedByte, counted by
# callgrind: a run of COUNT requests minus the same loop without the engine, divided by COUNT.
#   bench/instructions.sh COUNT_REQUESTS_BINARY [--check BASELINE]
# With --check, fails when the int32 Read costs more than 10% over the baseline file's figure.
set -eu
binary=$1
count=2000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

instructions() { # KIND [empty]
    valgrind --tool=callgrind --callgrind-out-file="$work/out" "$binary" "$1" "$count" ${2:-} 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

printf '%-16s %12s\n' "request" "instructions"
for kind in read_int32 read_string get write checksum_error invalid feed; do
    full=$(instructions "$kind")
    empty=$(instructions "$kind" empty)
    if [ "$kind" = feed ]; then
        per=$(awk -v d=$((full - empty)) -v n=$((count * 11)) 'BEGIN { printf "%.1f", d / n }')
        printf '%-16s %12s\n' "FeedByte/byte" "$per"
    else
        per=$(( (full - empty) / count ))
        printf '%-16s %12s\n' "$kind" "$per"
    fi
    echo "$kind $per" >> "$work/figures"
done

if [ "${2:-}" = --check ]; then
    baseline=$(sed -n 's/^read_int32_instructions \([0-9]*\)$/\1/p' "$3")
    measured=$(sed -n 's/^read_int32 \([0-9]*\)$/\1/p' "$work/figures")
    limit=$(( baseline * 110 / 100 ))
    if [ "$measured" -gt "$limit" ]; then
        echo "FAIL: the int32 Read takes $measured instructions, over $limit (baseline $baseline + 10%)"
        exit 1
    fi
    echo "int32 Read: $measured instructions, within 10% of the baseline $baseline"
fi
