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
rm -rf "$work/src/build" "$work/src"/*.egg-info "$work/src/backend/__pycache__"
"$python" -m venv --system-site-packages "$work/v"
"$work/v/bin/pip" install --quiet --no-build-isolation --no-index "$work/src"
cd "$work"
"$work/v/bin/python" -c 'import vartap, vartap.aio, vartap.pytest_plugin; print(vartap.__file__)' \
    | grep -q "^$work/v/"
cat > test_installed.py <<'PY'
def test_installed(vartap_host):
    assert vartap_host.write("level", -7) == "-7"
PY
env -u PYTHONPATH "$work/v/bin/python" -m pytest -q -p no:cacheprovider --vartap-host "$host" \
    test_installed.py

# A bare environment (no system packages) has setuptools but no wheel, where setuptools alone
# fails with "invalid command 'bdist_wheel'": the package's backend builds the wheel itself.
"$python" -m venv "$work/bare"
if ! "$work/bare/bin/python" -c 'import wheel' 2>/dev/null; then
    "$work/bare/bin/pip" install --quiet --no-build-isolation --no-index "$work/src"
    "$work/bare/bin/python" -c 'import vartap, vartap.aio; print(vartap.__file__)' \
        | grep -q "^$work/bare/"
    "$work/bare/bin/python" -c 'from importlib.metadata import entry_points
assert [e.value for e in entry_points(group="pytest11") if e.name == "vartap"] == ["vartap.pytest_plugin"]'
fi
