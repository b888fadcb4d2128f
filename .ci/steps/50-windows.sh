#!/usr/bin/env bash
# trovex for 32- and 64-bit Windows, cross-built with Debian's mingw-w64 and
# tested under wine: for each target libdeflate and GoogleTest are compiled
# from Debian's sources, the library, trovex-inspect.exe, the demo and the
# tests are built with warnings as errors, the unit tests and the checks of
# the DLL (exports, import libraries, ZIP package) run through wine, and the
# kill test kills the Windows host at random moments, with blocks compressed
# on the calling thread and with two worker threads (TROVEX_THREADS reaches
# the programs through wine's environment). Then the demo's file written by
# the 32-bit DLL (and the 64-bit one) without workers must pass the Linux
# build's trovex-inspect --check and the Python reader, and be the Linux
# demo's bytes apart from the clock's time fields; with workers, whose blocks
# land where their timing puts them, it must pass the check and hold the
# same records.
#
# TROVEX_WINDOWS_BUILD_DIR (build-windows) holds the builds, the libraries
# built for the targets, the wine prefix and the packages;
# TROVEX_BUILD_DIR (build) is the Linux build, shared with tests/run-all.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/deps.sh
source tools/windows/deps.sh
source tools/windows/build-deps.sh
install_missing_packages
install_windows_packages

root=${TROVEX_WINDOWS_BUILD_DIR:-build-windows}
mkdir -p "$root"
root=$(cd "$root" && pwd)
linux=${TROVEX_BUILD_DIR:-build}
jobs=$(nproc)
started=$SECONDS

# A wine prefix of the build's own, made once; no display, no downloads of
# wine's Mono or Gecko, no debug channels.
export WINEPREFIX="$root/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w
fi
[ -f "$WINEPREFIX/system.reg" ] || { echo "FAIL: wine could not make its prefix" >&2; exit 1; }
# One wine server for the whole step: a server that ends when its last
# program has ended resets a program that connects in that moment, and the
# tests start hundreds of short programs.
# Its services are started here, apart from any pipe: started by the first
# test program they would keep its output open.
wineserver --persistent
trap 'wineserver --kill' EXIT
wineboot </dev/null >/dev/null 2>&1

# The loader that runs a target's programs. `wine` is the 32-bit loader: it
# hands a 64-bit program on to the 64-bit one, which makes every start
# slower and now and then fails under load ("Application could not be
# started"); Debian's wine64 package has the 64-bit loader, which runs them
# itself.
wine_loader() {
    if [ "$1" = x86_64 ] && [ -x /usr/lib/wine/wine64 ]; then
        echo /usr/lib/wine/wine64
    else
        echo wine
    fi
}

# The Linux tools the checks use.
cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_WERROR=ON -DTROVEX_BUILD_TESTS=ON >/dev/null
cmake --build "$linux" -j "$jobs" --target trovex-inspect trovex_demo trovex_kill_driver >/dev/null
inspect="$linux/tools/trovex-inspect"

status=0
mkdir -p "$root/packages" "$root/demo" "$root/logs"
for arch in i686 x86_64; do
    triple=$arch-w64-mingw32
    build="$root/$arch"
    loader=$(wine_loader "$arch")
    build_windows_deps "$triple" "$root/deps/$arch" "$root/work"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-$arch.cmake" \
          -DTROVEX_WINDOWS_DEPS="$root/deps/$arch" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DTROVEX_WERROR=ON -DTROVEX_BUILD_TESTS=ON -DCMAKE_CROSSCOMPILING_EMULATOR="$loader" >/dev/null
    cmake --build "$build" -j "$jobs" >"$root/logs/build-$arch.log" 2>&1 || {
        tail -n 60 "$root/logs/build-$arch.log"
        echo "FAIL: the $arch build" >&2
        exit 1
    }
    if ctest --test-dir "$build" -j "$jobs" --output-on-failure >"$root/logs/ctest-$arch.log" 2>&1; then
        echo "$arch: $(grep -E 'tests passed' "$root/logs/ctest-$arch.log")"
    else
        grep -vE '^\s+[0-9a-f]{8}' "$root/logs/ctest-$arch.log" | tail -n 80
        echo "FAIL: $arch tests under wine" >&2
        status=1
    fi
    grep -hE '^(trovex\.dll|exports|lib|trovex\.lib|trovex-[0-9.]+-win)' "$build"/Testing/Temporary/LastTest.log |
        sed "s/^/$arch: /" | sort -u || true
    (cd "$build" && cpack -G ZIP -B "$root/packages" >/dev/null) || { echo "FAIL: cpack for $arch" >&2; status=1; }

    for threads in 0 2; do
        kills="kills-$arch-threads$threads"
        rm -rf "$root/$kills"
        if TROVEX_THREADS=$threads "$linux/tests/reliability/trovex_kill_driver" --host "$build/bin/trovex_kill_host.exe" \
                --wine "$loader" --dir "$root/$kills" --kills 100 --inspect "$inspect" >"$root/logs/$kills.log" 2>&1; then
            echo "$arch kill test, $threads workers: $(grep -E '^kills survived' "$root/logs/$kills.log")"
        else
            cat "$root/logs/$kills.log"
            echo "FAIL: $arch kill test under wine with $threads workers" >&2
            status=1
        fi
        TROVEX_THREADS=$threads TROVEX_GRACE_MS=0 "$loader" "$build/bin/demo.exe" "$root/demo/$arch-threads$threads.mf4" \
            >"$root/logs/demo-$arch-threads$threads.log" 2>&1 ||
            { cat "$root/logs/demo-$arch-threads$threads.log"; echo "FAIL: the $arch demo, $threads workers" >&2; status=1; }
    done
done

# The demo's file from the 32-bit DLL (and the 64-bit one), without workers
# and with two, against the Linux demo's with the same setting: the layout
# depends on the calls and the setting alone, not on the workers' timing.
# trovex-inspect.exe exports the same CSV as the Linux inspector.
TROVEX_THREADS=0 TROVEX_GRACE_MS=0 "$linux/examples/demo" "$root/demo/linux.mf4" >/dev/null
TROVEX_THREADS=2 TROVEX_GRACE_MS=0 "$linux/examples/demo" "$root/demo/linux-threads2.mf4" >/dev/null
"$inspect" --csv EngineBench "$root/demo/linux.mf4" -o "$root/demo/linux.csv"
for arch in i686 x86_64; do
    loader=$(wine_loader "$arch")
    file="$root/demo/$arch-threads0.mf4" log="$root/logs/check-$arch.log"
    if "$inspect" --check "$file" >"$log" 2>&1 &&
       python3 tests/windows/same_file.py "$file" "$root/demo/linux.mf4" >>"$log" 2>&1 &&
       "$loader" "$root/$arch/bin/trovex-inspect.exe" --csv EngineBench "$file" -o "$root/demo/$arch-threads0.csv" &&
       cmp "$root/demo/$arch-threads0.csv" "$root/demo/linux.csv" >>"$log" 2>&1; then
        echo "$arch demo: $(head -n1 "$log"); $(tail -n1 "$log") as the Linux demo's; trovex-inspect.exe --csv as on Linux"
    else
        cat "$log"
        echo "FAIL: the $arch demo's file" >&2
        status=1
    fi
    file="$root/demo/$arch-threads2.mf4" log="$root/logs/check-$arch-threads2.log"
    if "$inspect" --check "$file" >"$log" 2>&1 &&
       python3 tests/windows/same_file.py "$file" "$root/demo/linux-threads2.mf4" >>"$log" 2>&1 &&
       "$loader" "$root/$arch/bin/trovex-inspect.exe" --csv EngineBench "$file" -o "$root/demo/$arch-threads2.csv" &&
       cmp "$root/demo/$arch-threads2.csv" "$root/demo/linux.csv" >>"$log" 2>&1; then
        echo "$arch demo, 2 workers: $(head -n1 "$log"); $(tail -n1 "$log") as the Linux demo's with 2 workers"
    else
        cat "$log"
        echo "FAIL: the $arch demo's file with 2 workers" >&2
        status=1
    fi
done
echo "packages: $(cd "$root/packages" && ls trovex-*.zip | tr '\n' ' ')"
echo "windows: $((SECONDS - started)) s"
exit $status
