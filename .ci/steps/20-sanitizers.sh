#!/usr/bin/env bash
# The whole test suite a second time, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the step.
#
# Tests run by a Python interpreter load the instrumented libtrovex.so into
# an uninstrumented process: they get the sanitizer runtimes preloaded and no
# leak check (the interpreter's own allocations at exit are not ours).
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${TROVEX_ASAN_BUILD_DIR:-build-asan}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# -O1 -g1: half the compile time of -O2 -g, with the line numbers the
# sanitizers' reports need; the checks are the same at any level.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_WERROR=ON -DTROVEX_BUILD_TESTS=ON \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
      -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build_dir" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=exitcode=23

# Tests whose command is a Python interpreter.
python_tests=$(ctest --test-dir "$build_dir" --show-only=json-v1 | python3 -c '
import json, os, sys
tests = json.load(sys.stdin).get("tests", [])
names = [t["name"] for t in tests
         if t.get("command") and os.path.basename(t["command"][0]).startswith("python")]
print("|".join("^" + n.replace(".", "\\.") + "$" for n in names))
')

status=0
logs=()
if [ -n "$python_tests" ]; then
    ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" -E "$python_tests" \
        --output-log "$build_dir/sanitized-tests.log" || status=1
    preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
    LD_PRELOAD="$preload" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
        ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" -R "$python_tests" \
        --output-log "$build_dir/sanitized-python-tests.log" || status=1
    logs=("$build_dir/sanitized-tests.log" "$build_dir/sanitized-python-tests.log")
else
    ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --output-log "$build_dir/sanitized-tests.log" || status=1
    logs=("$build_dir/sanitized-tests.log")
fi
reports=$(cat "${logs[@]}" | grep -c -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' || true)
echo "sanitizers: $reports reports (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer)"
[ "$reports" -eq 0 ] || status=1
exit $status
