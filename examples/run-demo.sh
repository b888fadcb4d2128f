#!/usr/bin/env bash
# The demo: installs what is missing (Debian 12, as root), configures and
# builds the library, trovex-inspect and the demo, runs the demo, then shows
# that its file is sound, its first records as trovex-inspect reads them
# back, and where the plot is, in about 30 lines. With --full it also shows
# the demo's channels and block tree and trovex-inspect's full print.
# The build directory is $TROVEX_BUILD_DIR, else build/ (shared with
# tests/run-all.sh, which configures it the same way).
#
# Usage: bash examples/run-demo.sh [--full]
set -euo pipefail
cd "$(dirname "$0")/.."
full=
case "${1:-}" in
    "") ;;
    --full) full=--full ;;
    *) echo "usage: bash examples/run-demo.sh [--full]" >&2; exit 2 ;;
esac
source tools/deps.sh
install_missing_packages "${TROVEX_DEMO_PACKAGES[@]}"
build_dir=${TROVEX_BUILD_DIR:-build}
out="$build_dir/demo"
mkdir -p "$out"
log="$out/build.log"
# The demo needs no test packages: the tests stay off unless the build
# directory was configured with them (by tests/run-all.sh).
tests=OFF
grep -qs '^TROVEX_BUILD_TESTS:BOOL=ON$' "$build_dir/CMakeCache.txt" && tests=ON
echo "== Building trovex, trovex-inspect and the demo in $build_dir (log: $log)"
if ! { cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_WERROR=ON \
           -DTROVEX_BUILD_TESTS=$tests &&
       cmake --build "$build_dir" -j "$(nproc)" --target trovex_demo; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL: the build; the whole log is $log" >&2
    exit 1
fi

echo
echo "== The demo writes an engine test bench run (examples/demo.c)"
"$build_dir/examples/demo" $full "$out/demo.mf4"

inspect="$build_dir/tools/trovex-inspect"
if [ ! -x "$inspect" ]; then
    echo
    echo "(trovex-inspect is not built; $out/demo.mf4 is the demo's file)"
    exit 0
fi
echo
echo "== Is the file sound? trovex-inspect --check"
"$inspect" --check "$out/demo.mf4"
echo
echo "== The first records as trovex-inspect reads them back (6 of 11 columns)"
"$inspect" --csv EngineBench "$out/demo.mf4" -o "$out/demo.csv"
head -n 4 "$out/demo.csv" | cut -d, -f1-6
echo "   all 5000 records: $out/demo.csv"
"$inspect" --plot EngineSpeed "$out/demo.mf4" -o "$out/demo.svg"
echo
echo "== A plot of EngineSpeed over Time: $out/demo.svg"
if [ -n "$full" ]; then
    echo
    echo "== $inspect $out/demo.mf4"
    "$inspect" "$out/demo.mf4"
else
    echo
    echo "The file in full: bash examples/run-demo.sh --full   (or $inspect $out/demo.mf4)"
fi
