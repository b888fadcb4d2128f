#!/usr/bin/env bash
# The Python wheel: built from the tree with its own library (libdeflate and
# the C++ runtime linked in, so it needs the C library alone), installed
# offline with pip into a new venv of Debian's python3 (NumPy from Debian
# through the system site packages), then used there: the binding's tests
# write NumPy arrays and other buffers and read each file back with the
# independent reader, examples/host.py writes through the existing calls.
# Where python3 on PATH is another Python (pyenv, say), the wheel goes into a
# venv of that one too. Uninstalled at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
started=$SECONDS
source tools/deps.sh
install_missing_packages "${TROVEX_DEMO_PACKAGES[@]}" python3 python3-venv python3-numpy
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH PYTHONPATH TROVEX_LIBRARY
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INDEX=1 PYTHONDONTWRITEBYTECODE=1

version=$(sed -n 's/^#define TROVEX_VERSION_STRING "\(.*\)"$/\1/p' interface/trovex.h)
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTROVEX_STATIC_RUNTIME=ON \
    -DTROVEX_BUILD_TOOLS=OFF -DTROVEX_BUILD_TESTS=OFF -DPython3_EXECUTABLE=/usr/bin/python3 \
    >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j "$(nproc)" --target wheel >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "building the wheel"; }
platform=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
wheel="$work/build/trovex-$version-py3-none-$platform.whl"
[ -f "$wheel" ] || fail "no $(basename "$wheel")"

# The wheel's library needs the C library alone and exports the ten functions.
library="$work/build/wheel/libtrovex.so.0"
needed=$(objdump -p "$library" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ')
beyond_libc=$(tr ' ' '\n' <<<"$needed" | grep -v -x -E 'libc\.so\.6|ld-linux[-a-z0-9_]*\.so\.[0-9]|' || true)
[ -z "$beyond_libc" ] || fail "the wheel's library needs more than the C library: $needed"
[ "$(nm -D --defined-only "$library" | awk '{print $NF}' | wc -l)" = 10 ] || fail "the wheel's library exports more than ten names"
contents=$(/usr/bin/python3 -m zipfile -l "$wheel" | awk 'NR > 1 {print $1}' | sort | tr '\n' ' ')
expected="trovex-$version.dist-info/LICENSE trovex-$version.dist-info/METADATA trovex-$version.dist-info/RECORD"
expected+=" trovex-$version.dist-info/WHEEL trovex-$version.dist-info/top_level.txt trovex/__init__.py trovex/libtrovex.so.0 "
[ "$contents" = "$expected" ] || fail "the wheel holds: $contents"
echo "wheel: $(basename "$wheel"), $(stat -c %s "$wheel") bytes; its library needs $needed"

# installs the wheel into a new venv of the Python $1 ($2: venv options)
# and checks that the venv's trovex is the wheel's, with the library beside it.
install_into_venv() {
    local python=$1 venv=$2
    shift 2
    "$python" -m venv "$@" "$venv" >/dev/null || fail "$python -m venv"
    "$venv/bin/python" -m pip install --no-cache-dir "$wheel" >"$work/pip.log" 2>&1 ||
        { cat "$work/pip.log"; fail "pip install into the venv of $python"; }
    (cd "$work" && "$venv/bin/python" -c 'import os, sys, trovex
package = os.path.dirname(trovex.__file__)
assert package.startswith(sys.prefix + os.sep), trovex.__file__
assert trovex.find_library() == os.path.join(package, "libtrovex.so.0"), trovex.find_library()
print(f"{sys.executable} ({sys.version.split()[0]}): trovex from {package}")')
}

install_into_venv /usr/bin/python3 "$work/venv" --system-site-packages
(cd "$work" && TROVEX_WHEEL_TEST=1 "$work/venv/bin/python" "$source_dir/tests/python/test_binding.py") \
    >"$work/binding.log" 2>&1 || { cat "$work/binding.log"; fail "the binding's tests with the wheel"; }
grep -q "skipped" "$work/binding.log" && { cat "$work/binding.log"; fail "a test of the wheel was skipped"; }
tail -n 1 "$work/binding.log"
(cd "$work" && "$work/venv/bin/python" "$source_dir/examples/host.py" "$work/chamber.mf4" --records 1200)
"$work/venv/bin/python" tests/package/check_mdf.py "$work/chamber.mf4" --records 1200 --channels 5
"$work/venv/bin/python" -m pip uninstall -y trovex >/dev/null
[ ! -e "$(ls -d "$work"/venv/lib/python3*/site-packages)/trovex" ] || fail "pip uninstall left the package"

other=$(command -v python3)
if [ "$(realpath "$other")" != "$(realpath /usr/bin/python3)" ] &&
    "$other" -c 'import sys, venv; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    install_into_venv "$other" "$work/other-venv"
    (cd "$work" && "$work/other-venv/bin/python" "$source_dir/examples/host.py" "$work/other.mf4" --records 300)
    "$work/other-venv/bin/python" tests/package/check_mdf.py "$work/other.mf4" --records 300 --channels 5
fi
echo "Python wheel: built, installed offline into a new venv, NumPy arrays written and read back ($((SECONDS - started)) s)"
