#!/usr/bin/env bash
# Installs the Debian packages that vartap's builds and tests need and that are missing; quick when
# nothing is. `make run`, `make test` and .ci/run call it.
#   tools/install-deps.sh            what `make run` and `make test` need
#   tools/install-deps.sh ci         and the cross compilers, wine, fuzzers and linters of .ci/run
# Set VARTAP_NO_INSTALL=1 to only say what is missing.
set -euo pipefail

# The build and the tests. The optional parts (browser tests, the exporter's Prometheus test,
# the firmware under qemu, the dissector's tests) are left out by the build when missing.
base=(build-essential cmake make ninja-build pkg-config git python3 iproute2 util-linux
      googletest libgtest-dev libgmock-dev libbenchmark-dev clang-format valgrind
      libcli11-dev nlohmann-json3-dev libcpp-httplib-dev
      python3-pytest python3-serial python3-venv python3-setuptools python3-wheel tshark
      gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm
      chromium prometheus libmosquitto-dev mosquitto mosquitto-clients)
# .ci/run's further suites: the Windows build under wine, fuzzing, static analysis, the matrix.
ci=(g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
    wine wine32 wine64 icoutils librsvg2-bin
    clang-tidy cppcheck clang libclang-rt-14-dev
    g++-i686-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu qemu-user)

wanted=("${base[@]}")
if [ "${1:-}" = ci ]; then
    wanted+=("${ci[@]}")
fi
# Node.js and npm may come from elsewhere than Debian; only a machine without them gets Debian's.
command -v npm >/dev/null 2>&1 || wanted+=(nodejs npm)

missing=()
installed=$(dpkg-query -W -f='${binary:Package} ${Status}\n' 2>/dev/null | sed -n 's/:[a-z0-9]*\( \)/\1/; s/ install ok installed$//p')
for package in "${wanted[@]}"; do
    grep -qx -- "$package" <<<"$installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: missing ${missing[*]}"
if [ "${VARTAP_NO_INSTALL:-0}" = 1 ]; then
    exit 0
fi
sudo=()
if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "install-deps: not root and no sudo; install them by hand" >&2; exit 1; }
    sudo=(sudo)
fi
for package in "${missing[@]}"; do
    if [ "$package" = wine32 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo[@]}" dpkg --add-architecture i386
    fi
done
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
