#!/usr/bin/env bash
# The whole test suite once more, built with ThreadSanitizer: the compression
# workers share the file, its bookkeeping and their queue with the host's
# thread, and every suite runs with workers too. Any report fails the step.
#
# Tests labelled python, package or examples run programs that are not built
# here (python3, the shell, the package's consumers) and load the instrumented
# libtrovex.so: they get the runtime preloaded, or its interceptors would come
# after the C library's. Preloaded alone the runtime starts only on its first
# intercepted call, too late for a program that calls setjmp first (bash,
# dash and python3 crash), so a small object that starts it when loaded is
# preloaded behind it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/deps.sh
# The runtime comes with gcc (libtsan2); installed here when missing.
install_missing_packages "${TROVEX_DEMO_PACKAGES[@]}" "${TROVEX_TEST_PACKAGES[@]}" libtsan2
build_dir=${TROVEX_TSAN_BUILD_DIR:-build-tsan}
flags="-fsanitize=thread -fno-omit-frame-pointer"
# -O1 -g1: half the compile time of -O2 -g, with the line numbers the
# sanitizers' reports need; the checks are the same at any level.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_WERROR=ON -DTROVEX_BUILD_TESTS=ON \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
      -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build_dir" -j "$(nproc)"

runtime=$(gcc -print-file-name=libtsan.so)
starter="$build_dir/start-thread-sanitizer.so"
printf '%s\n' 'void __tsan_init(void);' \
    '__attribute__((constructor)) static void start_thread_sanitizer(void) { __tsan_init(); }' |
    gcc -x c -shared -fPIC -fsanitize=thread -o "$starter" -

# The first report ends the test with exit code 66; the second stack of a
# lock-order report shows where the other order was taken. Reports go to
# files of their own, one per process: a host the kill test kills, or a
# child whose exit code a test reads as a result, is counted as well.
reports_dir="$build_dir/thread-sanitizer-reports"
rm -rf "$reports_dir"
mkdir -p "$reports_dir"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$(realpath "$reports_dir")/report"

hosted='^(python|package|examples)$'
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" -LE "$hosted" || status=1
LD_PRELOAD="$(realpath "$runtime"):$(realpath "$starter")" \
    ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" -L "$hosted" || status=1
shopt -s nullglob
report_files=("$reports_dir"/report.*)
reports=0
if [ ${#report_files[@]} -gt 0 ]; then
    cat "${report_files[@]}"
    reports=$(cat "${report_files[@]}" | grep -c -E '(WARNING|ERROR): ThreadSanitizer' || true)
    status=1
fi
echo "thread sanitizer: $reports reports in ${#report_files[@]} processes"
exit $status
