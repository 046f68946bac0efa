#!/bin/sh
# The portability matrix: builds the engine with its unit tests (which replay the shared wire
# vectors) for each target, runs them natively or under an emulator, and prints one line per
# target. The Cortex-M build is linked into a firmware image, not run.
#   tests/matrix.sh [BUILD_ROOT]      (default build/matrix)
set -u
source=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$source/build/matrix}
jobs=$(nproc)
failed=0

# TARGET DESCRIPTION [CMAKE ARGS...]
target() {
    name=$1 what=$2
    shift 2
    dir=$root/$name
    log=$dir.log
    mkdir -p "$root"
    if cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARTAP_BUILD_PROGRAMS=OFF "$@" > "$log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" >> "$log" 2>&1 &&
        ctest --test-dir "$dir" -j "$jobs" -V > "$dir.ctest" 2>&1; then
        cases=$(sed -n 's/.*\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$dir.ctest" | awk '{n += $1} END {print n + 0}')
        printf '%-22s %-48s %s\n' "$name" "$what" "passed: $cases test cases, wire vectors included"
    else
        printf '%-22s %-48s FAILED (see %s)\n' "$name" "$what" "$log"
        tail -30 "$dir.ctest" 2>/dev/null || tail -30 "$log"
        failed=1
    fi
}

toolchains=$source/cmake/toolchains
target x86_64-gcc "x86-64 Linux, gcc"
target x86_64-clang "x86-64 Linux, clang" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
target i686-linux "32-bit x86 Linux (long and pointers 32-bit)" -DCMAKE_TOOLCHAIN_FILE="$toolchains/i686-linux-gnu.cmake"
target i686-windows "32-bit x86 Windows (mingw-w64), under wine" -DCMAKE_TOOLCHAIN_FILE="$toolchains/mingw-w64-i686.cmake"
target x86_64-windows "64-bit x86 Windows (mingw-w64), under wine" -DCMAKE_TOOLCHAIN_FILE="$toolchains/mingw-w64-x86_64.cmake"
target arm-linux "32-bit ARM Linux (unsigned char), qemu-arm" -DCMAKE_TOOLCHAIN_FILE="$toolchains/arm-linux-gnueabihf.cmake"
target s390x-linux "s390x Linux (big-endian), qemu-s390x" -DCMAKE_TOOLCHAIN_FILE="$toolchains/s390x-linux-gnu.cmake"

if figures=$(python3 "$source/bench/footprint/measure.py" "$source" "$root/cortex-m" 2>&1); then
    printf '%-22s %-48s %s\n' cortex-m "Cortex-M4 and M0+, newlib-nano (linked, not run)" \
        "firmware linked: $(echo "$figures" | awk 'NR>1 {printf "%s %s bytes flash; ", $1, $2}')"
else
    printf '%-22s %-48s FAILED\n%s\n' cortex-m "Cortex-M4 and M0+, newlib-nano" "$figures"
    failed=1
fi
exit $failed
