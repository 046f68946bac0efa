#!/bin/sh
# clang-tidy (the checks in .clang-tidy) and cppcheck over the project's own sources; both must be
# clean. Needs the compile commands of a build: tests/static_analysis.sh BUILD_DIR
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
build=$1
cd "$source"
# The Windows files (*_win32.cpp) have no entry in a Linux build's compile commands: the Windows
# build compiles them with -Werror, and cppcheck reads them.
files=$(ls engine/src/*.cpp server/*.cpp examples/demo_action/*.cpp platform/*.cpp client/src/*.cpp \
    client/export/src/*.cpp client/web/src/*.cpp client/web/src/dashboard/*.cpp client/bridge/src/*.cpp \
    client/tool/*.cpp examples/host/*.cpp examples/minimal.cpp | grep -v '_win32\.cpp$')
# shellcheck disable=SC2086
if ! report=$(clang-tidy --quiet -p "$build" $files 2>&1); then
    echo "$report" | grep -v -E '^[0-9]+ warnings generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter'
    echo "clang-tidy: findings above"
    exit 1
fi
echo "clang-tidy: clean"
cppcheck --std=c++17 --enable=warning,portability,performance --error-exitcode=1 --inline-suppr --quiet \
    -I engine/include -I client/include -I client/export/include -I client/web/include -I client/bridge/include -I platform -I examples/demo_action engine/src platform server client/src client/export/src client/web/src client/bridge/src client/tool examples
echo "cppcheck: clean"
