#!/usr/bin/env bash
# The demo: installs what is missing (Debian 12, as root), configures and
# builds the library and the demo, runs it, then shows its file through
# trovex-inspect: the block tree, the first decoded records and a plot.
# The build directory is $TROVEX_BUILD_DIR, else build/ (shared with
# tests/run-all.sh, which configures it the same way).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
install_missing_packages "${TROVEX_DEMO_PACKAGES[@]}"
build_dir=${TROVEX_BUILD_DIR:-build}
# The demo needs no test packages: the tests stay off unless the build
# directory was configured with them (by tests/run-all.sh).
tests=OFF
grep -qs '^TROVEX_BUILD_TESTS:BOOL=ON$' "$build_dir/CMakeCache.txt" && tests=ON
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_WERROR=ON \
    -DTROVEX_BUILD_TESTS=$tests >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target trovex_demo
out="$build_dir/demo"
mkdir -p "$out"
echo
"$build_dir/examples/demo" "$out/demo.mf4"

inspect="$build_dir/tools/trovex-inspect"
[ -x "$inspect" ] || inspect=$(find "$build_dir" -path "$build_dir/tests" -prune -o \
    -name trovex-inspect -type f -perm -u+x -print -quit 2>/dev/null || true)
if [ -z "$inspect" ]; then
    echo
    echo "(trovex-inspect is not built; $out/demo.mf4 is the demo's file)"
    exit 0
fi
echo
echo "== $inspect $out/demo.mf4"
"$inspect" "$out/demo.mf4"
echo
echo "== $inspect --check $out/demo.mf4"
"$inspect" --check "$out/demo.mf4"
echo
echo "== the first records as the file holds them (physical values)"
"$inspect" --csv EngineBench "$out/demo.mf4" -o "$out/demo.csv"
head -n 6 "$out/demo.csv"
"$inspect" --plot EngineSpeed "$out/demo.mf4" -o "$out/demo.svg"
echo
echo "Files: $out/demo.mf4, $out/demo.csv (all records), $out/demo.svg (EngineSpeed over Time)"
