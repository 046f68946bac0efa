#!/bin/sh
# Installs the package as docs/python.md says (a virtual environment, no network, no build
# isolation) from a copy of the source tree, then uses it from outside the tree: the import, and
# the pytest plugin found through its entry point.
#   check_install.sh PYTHON SOURCE_DIR WORK_DIR HOST_PROGRAM
set -eu
python=$1 source=$2 work=$3 host=$4
rm -rf "$work"
mkdir -p "$work"
cp -r "$source" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
"$python" -m venv --system-site-packages "$work/v"
"$work/v/bin/pip" install --quiet --no-build-isolation --no-index "$work/src"
cd "$work"
"$work/v/bin/python" -c 'import vartap, vartap.aio, vartap.pytest_plugin; print(vartap.__file__)' \
    | grep -q "^$work/v/"
cat > test_installed.py <<'PY'
def test_installed(vartap_host):
    assert vartap_host.write("level", 300) == "44"
PY
env -u PYTHONPATH "$work/v/bin/python" -m pytest -q -p no:cacheprovider --vartap-host "$host" \
    test_installed.py
