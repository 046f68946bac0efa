#!/bin/sh
# Checks the built vartap-server.exe: a 32-bit x86 Windows console program, linked statically
# (no DLL beyond those Windows ships), carrying the icon in four sizes and the asInvoker manifest.
set -eu
exe=$1 objdump=$2
fail() { echo "FAIL: $*"; exit 1; }

headers=$($objdump -p "$exe")
echo "$headers" | grep -q 'file format pei-i386' || fail "not a PE32 i386 image"
echo "$headers" | grep -q '(Windows CUI)' || fail "not a console program"
dlls=$(echo "$headers" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[ "$dlls" = "kernel32.dll msvcrt.dll ws2_32.dll " ] || fail "imports other DLLs: $dlls"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wrestool -x -t14 "$exe" > "$work/icon.ico" || fail "no group icon"
sizes=$(icotool -l "$work/icon.ico" | sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' | tr '\n' ' ')
[ "$sizes" = "16x16 32x32 48x48 256x256 " ] || fail "icon sizes are: $sizes"
wrestool -x --raw -t24 "$exe" | grep -q 'requestedExecutionLevel level="asInvoker"' || fail "no asInvoker manifest"
echo "PE32 i386 console program; imports: $dlls; icon: $sizes; manifest: asInvoker"
