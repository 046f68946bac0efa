#!/bin/sh
# Instructions per request of ProcessPacket, and per collecting byte of FeedByte, counted by
# callgrind: a run of COUNT requests minus the same loop without the engine, divided by COUNT.
#   bench/instructions.sh COUNT_REQUESTS_BINARY
# bench/check_baseline.sh holds the int32 Read to the committed baseline.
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
for kind in read_int32 read_string get write checksum_error invalid read_float write_float describe feed; do
    full=$(instructions "$kind")
    empty=$(instructions "$kind" empty)
    # A run that callgrind did not count must fail, not read as 0 instructions.
    if [ -z "$full" ] || [ -z "$empty" ]; then
        echo "instructions.sh: callgrind gave no count for $kind" >&2
        exit 1
    fi
    if [ "$kind" = feed ]; then
        per=$(awk -v d=$((full - empty)) -v n=$((count * 11)) 'BEGIN { printf "%.1f", d / n }')
        printf '%-16s %12s\n' "FeedByte/byte" "$per"
    else
        per=$(( (full - empty) / count ))
        printf '%-16s %12s\n' "$kind" "$per"
    fi
done
