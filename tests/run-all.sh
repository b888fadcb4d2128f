#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds the library, its tools
# and tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
install_missing_packages "${TROVEX_DEMO_PACKAGES[@]}" "${TROVEX_TEST_PACKAGES[@]}"
build_dir=${TROVEX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_WERROR=ON -DTROVEX_BUILD_TESTS=ON
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
