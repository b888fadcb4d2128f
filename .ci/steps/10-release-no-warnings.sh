#!/usr/bin/env bash
# The Release build the README documents, from scratch, prints no warning
# (the optimiser's -Warray-bounds and -Wrestrict included). It is configured
# without -Werror, as a user builds it, so the check reads the output.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/deps.sh
install_missing_packages "${TROVEX_DEMO_PACKAGES[@]}"
build_dir=$(mktemp -d)
trap 'rm -rf "$build_dir"' EXIT
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTROVEX_BUILD_TESTS=OFF >"$build_dir/configure.log" 2>&1 ||
    { cat "$build_dir/configure.log"; echo "FAIL: configure" >&2; exit 1; }
cmake --build "$build_dir" -j "$(nproc)" >"$build_dir/build.log" 2>&1 ||
    { cat "$build_dir/build.log"; echo "FAIL: the Release build" >&2; exit 1; }
if grep -q -i -E "warning" "$build_dir/configure.log" "$build_dir/build.log"; then
    grep -i -E -B3 -A3 "warning" "$build_dir/configure.log" "$build_dir/build.log" >&2
    echo "FAIL: the Release build prints warnings" >&2
    exit 1
fi
echo "Release build: no warning ($(grep -c "Building" "$build_dir/build.log") files compiled)"
