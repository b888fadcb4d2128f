#!/usr/bin/env bash
# Valgrind memcheck on the demo and on what runs with it (trovex-inspect
# printing, checking, CSV and plot of the demo's file, and the C++ host): no
# invalid access, no uninitialised value used, no leak. The demo (C, through
# libtrovex.so) must free every byte; the C++ programs may keep the stream
# buffers libstdc++ makes for sync_with_stdio(false) until exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${TROVEX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target trovex_demo trovex-inspect trovex_cpp_host
work="$build_dir/valgrind"
rm -rf "$work"
mkdir -p "$work"

status=0
run() {
    local name=$1 kinds=$2
    shift 2
    if valgrind --tool=memcheck --leak-check=full --show-leak-kinds="$kinds" --errors-for-leak-kinds="$kinds" \
                --track-origins=yes --error-exitcode=99 --log-file="$work/$name.log" "$@" >"$work/$name.out"; then
        echo "valgrind $name: $(grep -E 'ERROR SUMMARY' "$work/$name.log" | sed 's/^==[0-9]*== //');" \
             "$(grep -E 'total heap usage' "$work/$name.log" | sed 's/^==[0-9]*== *//')"
    else
        echo "valgrind $name: FAILED"
        cat "$work/$name.log"
        status=1
    fi
}

inspect="$build_dir/tools/trovex-inspect"
leaks=definite,indirect,possible
run demo all "$build_dir/examples/demo" "$work/demo.mf4"
run inspect-print $leaks "$inspect" "$work/demo.mf4"
run inspect-check $leaks "$inspect" --check "$work/demo.mf4"
run inspect-csv $leaks "$inspect" --csv EngineBench "$work/demo.mf4" -o "$work/demo.csv"
run inspect-plot $leaks "$inspect" --plot EngineSpeed "$work/demo.mf4" -o "$work/demo.svg"
run cpp-host $leaks "$build_dir/examples/cpp_host" "$work/cpp_host.mf4"
exit $status
