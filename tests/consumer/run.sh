#!/bin/sh
# How a user consumes vartap, each checked from the outside:
# 1. the installed engine, found by find_package(vartap) and by pkg-config, without the client, and
#    the tools vartap and vartap-host in the prefix's bin/;
# 2. the client library installed behind VARTAP_INSTALL_CLIENT, found by find_package;
# 3. vartap inside a user's build, with add_subdirectory and with FetchContent: nothing of vartap
#    in the user's install tree, no -Werror and no forced position-independent code on the engine;
# 4. a build without Google Benchmark configures, and says in one line what it left out;
# 5. the engine built with VARTAP_WITHOUT_FLOAT: no float code in the library, and the definition
#    reaches the users' rows through find_package and pkg-config, so a float row does not build.
#   run.sh BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR VARTAP_SOURCE_DIR
set -eu
build=$1 work=$2 here=$3 source=$4
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }
# The compiler and linker flags pkg-config gives for the engine installed in PREFIX.
pkgconfig_flags() { PKG_CONFIG_PATH="$1/lib/pkgconfig:$1/lib64/pkgconfig" pkg-config --cflags --libs vartap; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
flags=$(pkgconfig_flags "$work/prefix")
# shellcheck disable=SC2086
cc -o "$work/pkgconfig-consumer" "$here/main.c" $flags
"$work/pkgconfig-consumer"
# shellcheck disable=SC2086
cc -o "$work/pkgconfig-float-row" "$here/float_row.c" $flags
"$work/pkgconfig-float-row" || fail "a float row is not VarFloat"
[ -e "$work/prefix/include/vartap/rows.h" ] || fail "rows.h is not installed"
[ ! -e "$work/prefix/include/vartap/client.h" ] || fail "the client's header is installed without VARTAP_INSTALL_CLIENT"
! ls "$work/prefix"/lib*/libvartap-client.a >/dev/null 2>&1 || fail "the client library is installed without VARTAP_INSTALL_CLIENT"
echo "installed engine found by find_package and pkg-config, without the client"
# The tools land in bin/, so the prefix's bin on PATH is all a user adds (a build with programs).
if [ -e "$build/client/vartap" ]; then
    [ "$(PATH="$work/prefix/bin:$PATH" vartap checksum abcde)" = -14096 ] || fail "vartap is not in bin/"
    PATH="$work/prefix/bin:$PATH" vartap-host --help >/dev/null || fail "vartap-host is not in bin/"
    echo "vartap and vartap-host installed in bin/"
fi

cmake -S "$source" -B "$work/client-build" -DVARTAP_BUILD_PROGRAMS=OFF -DVARTAP_BUILD_TESTS=OFF \
    -DVARTAP_INSTALL_CLIENT=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/client-build" -j 2 >/dev/null
cmake --install "$work/client-build" --prefix "$work/client-prefix" >/dev/null
cmake -S "$here/client" -B "$work/client-consumer" -DCMAKE_PREFIX_PATH="$work/client-prefix" >/dev/null
cmake --build "$work/client-consumer" >/dev/null
"$work/client-consumer/client-consumer"
echo "installed client library found by find_package"

for way in subdirectory fetchcontent; do
    dir=$work/embedded-$way
    cmake -S "$here/embedded" -B "$dir" -DVARTAP_CONSUME=$way -DVARTAP_SOURCE="$source" \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    cmake --build "$dir" >/dev/null
    "$dir/embedded-consumer"
    cmake --install "$dir" --prefix "$dir/prefix" >/dev/null
    installed=$(cd "$dir/prefix" && find . -type f | sort | tr '\n' ' ')
    [ "$installed" = "./bin/embedded-consumer " ] || fail "$way: the user's install tree holds $installed"
    engine=$(grep '"command"' "$dir/compile_commands.json" | grep 'engine/src/') ||
        fail "$way: no compile command of the engine"
    ! echo "$engine" | grep -q -- '-Werror' || fail "$way: vartap's -Werror reaches the user's build"
    ! echo "$engine" | grep -q -- '-fPIC' || fail "$way: the static engine is forced position-independent"
    echo "$way: the engine builds in the user's tree, installs nothing, no -Werror, no -fPIC"
done

out=$(cmake -S "$source" -B "$work/no-benchmark" -DVARTAP_BUILD_TESTS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON 2>&1) || fail "configure without Google Benchmark failed: $out"
echo "$out" | grep -q "Google Benchmark not found: the engine's timing benchmark is left out" ||
    fail "no line says the benchmark is left out"
echo "without Google Benchmark: configured, one line says what is left out"

cmake -S "$source" -B "$work/without-float" -DVARTAP_BUILD_PROGRAMS=OFF -DVARTAP_BUILD_TESTS=OFF \
    -DVARTAP_WITHOUT_FLOAT=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/without-float" >/dev/null
cmake --install "$work/without-float" --prefix "$work/without-float-prefix" >/dev/null
! nm "$work/without-float-prefix"/lib*/libvartap-engine.a | grep -q PutFloat ||
    fail "the engine built with VARTAP_WITHOUT_FLOAT holds the float conversions"
cmake -S "$here" -B "$work/without-float-consumer" -DCMAKE_PREFIX_PATH="$work/without-float-prefix" \
    >/dev/null
cmake --build "$work/without-float-consumer" --target consumer >/dev/null
"$work/without-float-consumer/consumer"
cmake -S "$here" -B "$work/without-float-consumer" -DVARTAP_CONSUMER_FLOAT_ROW=ON >/dev/null
! cmake --build "$work/without-float-consumer" --target float-row >/dev/null 2>&1 ||
    fail "find_package: a float row builds against the engine without floats"
flags=$(pkgconfig_flags "$work/without-float-prefix")
# shellcheck disable=SC2086
! cc -o "$work/without-float-float-row" "$here/float_row.c" $flags 2>/dev/null ||
    fail "pkg-config: a float row builds against the engine without floats"
out=$(cmake -S "$source" -B "$work/without-float-programs" -DVARTAP_WITHOUT_FLOAT=ON 2>&1) &&
    fail "VARTAP_WITHOUT_FLOAT with the programs configured"
echo "$out" | grep -q "VARTAP_WITHOUT_FLOAT builds the engine alone" ||
    fail "no line says VARTAP_WITHOUT_FLOAT builds the engine alone: $out"
echo "VARTAP_WITHOUT_FLOAT: no float code installed, a user's float row refused through find_package and pkg-config"
