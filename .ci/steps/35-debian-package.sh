#!/usr/bin/env bash
# The Debian package: built with CPack, installed with apt-get, then used as a
# user of the system install uses it: the consumer project through
# find_package(trovex) with no prefix given, the C11 host through pkg-config
# alone, the Python host through trovex.py with no PYTHONPATH, and
# trovex-inspect checking their files. The package is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
source tools/deps.sh
install_missing_packages "${TROVEX_DEMO_PACKAGES[@]}" python3 file
fail() { echo "FAIL: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' trovex 2>/dev/null | grep -q "install ok installed"; then
    fail "a trovex package is installed already; remove it first"
fi
work=$(mktemp -d)
cleanup() {
    if dpkg-query -W -f='${Status}' trovex 2>/dev/null | grep -q "install ok installed"; then
        DEBIAN_FRONTEND=noninteractive apt-get remove -y --purge trovex >/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

version=$(sed -n 's/^#define TROVEX_VERSION_STRING "\(.*\)"$/\1/p' interface/trovex.h)
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTROVEX_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work/build"/trovex_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single trovex_*.deb: ${debs[*]}"
deb=${debs[0]}
case "$(basename "$deb")" in "trovex_${version}_$(dpkg --print-architecture).deb") ;;
    *) fail "package file $(basename "$deb")";; esac
depends=$(dpkg-deb -f "$deb" Depends)
grep -q -E '(^|, )libdeflate0( |,|$)' <<<"$depends" || fail "the package does not depend on libdeflate0: $depends"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/include/trovex.h ./usr/include/trovex.hpp ./usr/bin/trovex-inspect \
         "./usr/lib/$multiarch/libtrovex.so.$version" "./usr/lib/$multiarch/pkgconfig/trovex.pc" \
         "./usr/lib/$multiarch/cmake/trovex/trovexConfig.cmake" \
         ./usr/lib/python3/dist-packages/trovex.py ./usr/share/doc/trovex/LICENSE; do
    grep -q -x -F "$f" <<<"$contents" || fail "the package lacks $f"
done
echo "package: $(basename "$deb"), Depends: $depends"

DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install $deb"; }
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PYTHONPATH TROVEX_LIBRARY CMAKE_PREFIX_PATH
mkdir -p "$work/files"

# find_package(trovex) from the system, no prefix given.
cmake -S tests/package/consumer -B "$work/consumer" -DTROVEX_EXPECTED_VERSION="$version" \
    -DTROVEX_TESTS_DIR="$source_dir/tests/package" -DTROVEX_EXAMPLES_DIR="$source_dir/examples" \
    >"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer configure"; }
grep -q "trovex $version from /usr/lib/$multiarch/cmake/trovex" "$work/consumer.log" ||
    fail "find_package did not take the system package: $(grep 'trovex ' "$work/consumer.log")"
cmake --build "$work/consumer" -j "$(nproc)" >"$work/consumer-build.log" 2>&1 ||
    { cat "$work/consumer-build.log"; fail "consumer build"; }
"$work/consumer/host_c11" "$work/files"
"$work/consumer/header_cxx11"
"$work/consumer/header_cxx20"
"$work/consumer/wrapper_test" "$work/files"
"$work/consumer/cpp_host" "$work/files/shaker.mf4" 1200
ldd "$work/consumer/cpp_host" | grep -q -E "libtrovex.so.0 => (/usr)?/lib/$multiarch/libtrovex.so.0" ||
    fail "cpp_host does not load the system library: $(ldd "$work/consumer/cpp_host")"

# pkg-config from the system: no rpath for /usr, the loader finds the library.
libs=$(pkg-config --libs trovex)
case "$libs" in *rpath*) fail "trovex.pc of a /usr install carries an rpath: $libs";; esac
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror tests/package/host_c11.c -o "$work/host_c11" \
    $(pkg-config --cflags --libs trovex)
"$work/host_c11" "$work/files"

# trovex.py from /usr/lib/python3/dist-packages, where Debian's python3 looks
# (called by its path: another python3 may come first on PATH).
/usr/bin/python3 -c 'import trovex; assert trovex.__file__ == "/usr/lib/python3/dist-packages/trovex.py", trovex.__file__'
(cd "$work" && /usr/bin/python3 "$source_dir/examples/host.py" "$work/files/chamber.mf4" --records 1200)

[ "$(trovex-inspect --version)" = "trovex-inspect $version" ] || fail "trovex-inspect --version"
for f in shaker chamber header history; do
    trovex-inspect --check "$work/files/$f.mf4"
done
trovex-inspect --csv Chamber "$work/files/chamber.mf4" -o "$work/chamber.csv"
[ "$(wc -l <"$work/chamber.csv")" -eq 1201 ] || fail "trovex-inspect --csv: not 1200 records"

DEBIAN_FRONTEND=noninteractive apt-get remove -y --purge trovex >/dev/null
[ ! -e /usr/include/trovex.h ] && [ ! -e "/usr/lib/$multiarch/libtrovex.so.0" ] ||
    fail "files of the package are left after its removal"
echo "Debian package: installed, used by find_package, pkg-config, Python and trovex-inspect, removed"
