#!/usr/bin/env bash
# Fuzzes the library's block loader, trovex-inspect (every mode) and the
# exported functions called in any order, each for TROVEX_FUZZ_SECONDS (60),
# from seeds the library writes. A crash, a
# sanitizer report, a timeout or running out of memory fails the step; the
# input that caused it is kept in the target's artifacts folder and belongs
# in a regression test.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${TROVEX_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${TROVEX_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTROVEX_BUILD_TESTS=ON -DTROVEX_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target trovex_fuzz_seeds trovex_fuzz_load_blocks \
    trovex_fuzz_inspect_check trovex_fuzz_api_calls

work="$build_dir/fuzz/run"
rm -rf "$work"
mkdir -p "$work/seeds"
"$build_dir/tests/reliability/trovex_fuzz_seeds" "$work/seeds"

status=0
for target in load_blocks inspect_check api_calls; do
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    seeds="$work/seeds"
    [ "$target" = api_calls ] && seeds="$work/seeds/calls"
    set +e
    "$build_dir/fuzz/trovex_fuzz_$target" -max_total_time="$seconds" -dict=fuzz/mdf4.dict -max_len=65536 \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
        "$work/$target/corpus" "$seeds" >"$work/$target.log" 2>&1
    result=$?
    set -e
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$target.log")
    corpus=$(find "$work/$target/corpus" -type f | wc -l)
    if [ "$result" -eq 0 ]; then
        echo "fuzz $target: ${runs:-?} executions in $seconds s (${rate:-?}/s), corpus $corpus inputs, no crash"
    else
        echo "fuzz $target: FAILED (exit $result) after ${runs:-?} executions; artifacts in $work/$target/artifacts"
        grep -E -A30 '^==[0-9]+==ERROR|runtime error|^SUMMARY|deadly signal|out-of-memory|timeout' "$work/$target.log" | head -60
        status=1
    fi
done
exit $status
