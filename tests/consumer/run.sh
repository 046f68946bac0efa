#!/bin/sh
# Installs the built engine into a scratch prefix, then builds and runs a small C program against it,
# once with find_package(vartap) and once with pkg-config.
set -eu
build=$1 work=$2 source=$3
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
flags=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib64/pkgconfig" pkg-config --cflags --libs vartap)
# shellcheck disable=SC2086
cc -o "$work/pkgconfig-consumer" "$source/main.c" $flags
"$work/pkgconfig-consumer"
echo "installed package found by find_package and pkg-config"
