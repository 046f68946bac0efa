#!/bin/sh
# Checks a built Windows program: a console program of the expected architecture (pei-i386 or
# pei-x86-64), linked statically (no DLL beyond those Windows ships), carrying the icon in four
# sizes and an asInvoker manifest for that architecture.
#   check_windows_exe.sh EXE OBJDUMP FORMAT
set -eu
exe=$1 objdump=$2 format=$3
fail() { echo "FAIL: $exe: $*"; exit 1; }
case $format in
pei-i386) arch=x86 ;;
pei-x86-64) arch=amd64 ;;
*) fail "unknown format $format" ;;
esac

headers=$($objdump -p "$exe")
echo "$headers" | grep -q "file format $format\$" || fail "not a $format image"
echo "$headers" | grep -q '(Windows CUI)' || fail "not a console program"
dlls=$(echo "$headers" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[ "$dlls" = "kernel32.dll msvcrt.dll ws2_32.dll " ] || fail "imports other DLLs: $dlls"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wrestool -x -t14 "$exe" > "$work/icon.ico" || fail "no group icon"
sizes=$(icotool -l "$work/icon.ico" | sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' | tr '\n' ' ')
[ "$sizes" = "16x16 32x32 48x48 256x256 " ] || fail "icon sizes are: $sizes"
wrestool -x --raw -t24 "$exe" > "$work/manifest"
grep -q 'requestedExecutionLevel level="asInvoker"' "$work/manifest" || fail "no asInvoker manifest"
grep -q "processorArchitecture=\"$arch\"" "$work/manifest" || fail "the manifest is not for $arch"
echo "$format console program; imports: $dlls; icon: $sizes; manifest: asInvoker, $arch"
