#!/usr/bin/env bash
# The Debian packages of debian/ (libtrovex0, libtrovex-dev, trovex-tools,
# python3-trovex): built with dpkg-buildpackage from a copy of the tree,
# checked by lintian (no error, no warning), installed with apt-get, then used
# as a user of the system install uses them: the consumer project through
# find_package(trovex) with no prefix given, the C11 host and the README's
# example through pkg-config alone, the Python host and the binding's tests
# through the packaged module, trovex-inspect checking their files. All four
# are purged afterwards, leaving nothing behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
started=$SECONDS
source tools/deps.sh
install_missing_packages "${TROVEX_DEMO_PACKAGES[@]}" "${TROVEX_DEBIAN_PACKAGES[@]}" python3-numpy file
fail() { echo "FAIL: $*" >&2; exit 1; }

packages=(libtrovex0 libtrovex-dev trovex-tools python3-trovex)
installed() { dpkg-query -W -f='${db:Status-Abbrev}\n' "$@" 2>/dev/null | grep -q '^.[^n]'; }
for package in "${packages[@]}" trovex; do
    if installed "$package"; then fail "$package is installed already; remove it first"; fi
done
work=$(mktemp -d)
cleanup() {
    local present=()
    for package in "${packages[@]}"; do
        if installed "$package"; then present+=("$package"); fi
    done
    if [ ${#present[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y "${present[@]}" >/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

version=$(sed -n 's/^#define TROVEX_VERSION_STRING "\(.*\)"$/\1/p' interface/trovex.h)
debian_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "${debian_version%-*}" = "$version" ] ||
    fail "debian/changelog is at $debian_version, trovex.h at $version"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# The build, from a copy: dpkg-buildpackage works in the tree and writes the
# packages beside it.
mkdir "$work/src"
git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -x -C "$work/src"
(cd "$work/src" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage"; }
debs=()
for package in "${packages[@]}"; do
    package_arch=$arch
    [ "$package" = python3-trovex ] && package_arch=all
    deb="$work/${package}_${debian_version}_${package_arch}.deb"
    [ -f "$deb" ] || fail "dpkg-buildpackage made no $(basename "$deb")"
    debs+=("$deb")
done

# What each package holds besides its copyright, changelog.Debian.gz and
# lintian overrides.
man_page=()
[ -f docs/man/trovex-inspect.1 ] && man_page=(/usr/share/man/man1/trovex-inspect.1.gz)
expected_contents() {
    case "$1" in
    libtrovex0) printf '%s\n' "/usr/lib/$multiarch/libtrovex.so.0" "/usr/lib/$multiarch/libtrovex.so.$version" ;;
    libtrovex-dev) printf '%s\n' /usr/include/trovex.h /usr/include/trovex.hpp \
        "/usr/lib/$multiarch/cmake/trovex/trovexConfig.cmake" \
        "/usr/lib/$multiarch/cmake/trovex/trovexConfigVersion.cmake" \
        "/usr/lib/$multiarch/cmake/trovex/trovexTargets-none.cmake" \
        "/usr/lib/$multiarch/cmake/trovex/trovexTargets.cmake" \
        "/usr/lib/$multiarch/libtrovex.so" "/usr/lib/$multiarch/pkgconfig/trovex.pc" ;;
    trovex-tools) printf '%s\n' /usr/bin/trovex-inspect "${man_page[@]}" ;;
    python3-trovex) printf '%s\n' /usr/lib/python3/dist-packages/trovex.py ;;
    esac
}
for i in "${!packages[@]}"; do
    package=${packages[$i]}
    contents=$(dpkg-deb -c "${debs[$i]}" | awk '$1 !~ /^d/ {print substr($6, 2)}' |
        grep -v -x -e "/usr/share/doc/$package/copyright" -e "/usr/share/doc/$package/changelog.Debian.gz" \
            -e "/usr/share/lintian/overrides/$package" | sort)
    [ "$contents" = "$(expected_contents "$package" | sort)" ] ||
        fail "$package holds: $(tr '\n' ' ' <<<"$contents")"
    echo "$package: $(dpkg-deb -f "${debs[$i]}" Depends)"
done

# lintian, on everything the build made. Until the man page of trovex-inspect
# is in the tree, its absence is the one finding let through.
suppressed=()
if [ ${#man_page[@]} -eq 0 ]; then
    suppressed=(--suppress-tags no-manual-page)
    echo "lintian: docs/man/trovex-inspect.1 is not in the tree yet: no-manual-page suppressed"
fi
changes="$work/trovex_${debian_version}_${arch}.changes"
# Shown with the overrides, judged by the lines of errors (E:) and warnings (W:).
lintian --fail-on none --show-overrides "${suppressed[@]}" "$changes" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian did not run"; }
grep -v -x 'running with root privileges is not recommended!' "$work/lintian.log" || true
errors=$(grep -c '^E: ' "$work/lintian.log" || true)
warnings=$(grep -c '^W: ' "$work/lintian.log" || true)
echo "lintian: $errors errors, $warnings warnings, $(grep -c '^O: ' "$work/lintian.log" || true) overridden"
[ "$errors" = 0 ] && [ "$warnings" = 0 ] || fail "lintian found errors or warnings"

DEBIAN_FRONTEND=noninteractive apt-get install -y "${debs[@]}" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install of the four packages"; }
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PYTHONPATH TROVEX_LIBRARY CMAKE_PREFIX_PATH
# The cache is read whole first: grep -q stops at its match, and with pipefail
# a cache still being printed would fail the pipe (SIGPIPE) after all.
loader_cache=$(ldconfig -p)
grep -q -E "libtrovex.so.0 .*=> (/usr)?/lib/$multiarch/libtrovex.so.0$" <<<"$loader_cache" ||
    fail "the loader's cache does not know libtrovex.so.0 after the install"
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
case "$libs" in *rpath*) fail "trovex.pc of the package carries an rpath: $libs";; esac
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror tests/package/host_c11.c -o "$work/host_c11" \
    $(pkg-config --cflags --libs trovex)
"$work/host_c11" "$work/files"
bash tests/package/package_test.sh readme_example /usr "$work/readme" "lib/$multiarch" cc

# The module of python3-trovex, where Debian's python3 looks, loading the
# system library (called by its path: another python3 may come first on PATH).
/usr/bin/python3 -c 'import trovex
assert trovex.__file__ == "/usr/lib/python3/dist-packages/trovex.py", trovex.__file__
assert trovex.Library().path == "libtrovex.so.0", trovex.Library().path'
(cd "$work" && /usr/bin/python3 "$source_dir/examples/host.py" "$work/files/chamber.mf4" --records 1200)
(cd "$work" && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$source_dir/tests/python/test_binding.py") \
    >"$work/binding.log" 2>&1 || { cat "$work/binding.log"; fail "the binding's tests with python3-trovex"; }
tail -n 1 "$work/binding.log"

[ "$(trovex-inspect --version)" = "trovex-inspect $version" ] || fail "trovex-inspect --version"
for f in shaker chamber header history; do
    trovex-inspect --check "$work/files/$f.mf4"
done
trovex-inspect --csv Chamber "$work/files/chamber.mf4" -o "$work/chamber.csv"
[ "$(wc -l <"$work/chamber.csv")" -eq 1201 ] || fail "trovex-inspect --csv: not 1200 records"
if [ ${#man_page[@]} -gt 0 ]; then
    [ "$(man -w trovex-inspect)" = "${man_page[0]}" ] || fail "man finds no page of trovex-inspect"
fi

files=$(dpkg -L "${packages[@]}" | sort -u)
DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >/dev/null
for package in "${packages[@]}"; do
    if installed "$package"; then fail "$package is left after the purge"; fi
done
while read -r f; do
    [ -d "$f" ] || [ ! -e "$f" ] || fail "$f is left after the purge"
done <<<"$files"
loader_cache=$(ldconfig -p)
if grep -q libtrovex <<<"$loader_cache"; then fail "the loader's cache still lists libtrovex after the purge"; fi
echo "Debian packages: built, lintian-clean, installed, used by find_package, pkg-config, Python and trovex-inspect, purged ($((SECONDS - started)) s)"
