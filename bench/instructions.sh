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
done
