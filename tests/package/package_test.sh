#!/usr/bin/env bash
# The installed package as a user gets it. Called by ctest, one mode per test:
#   install     BUILD PREFIX LIBDIR PYDIR       cmake --install into a fresh PREFIX
#   find_package PREFIX WORK VERSION GENERATOR  consumer project through find_package(trovex)
#   pkg_config  PREFIX WORK LIBDIR CC           the C11 host through pkg-config alone (no rpath
#                                               of its own, no LD_LIBRARY_PATH)
#   python      PREFIX WORK PYDIR               trovex.py of the installed tree, moved
#   exports     PREFIX LIBDIR                   nm -D: exactly the ten functions
#   version     PREFIX LIBDIR VERSION           one version everywhere
#   readme_example PREFIX WORK LIBDIR CC        the README's C example, built and run
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

exported_functions="CloseMDF4 CreateCG CreateCN CreateDG CreateFH CreateHD CreateMDF4 SaveMDF4 SetCGCycleCount WriteData"

mode=$1
shift
case "$mode" in
install)
    build=$1 prefix=$2 libdir=$3 pydir=$4
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    for f in include/trovex.h include/trovex.hpp "$libdir/libtrovex.so" "$libdir/pkgconfig/trovex.pc" \
             "$libdir/cmake/trovex/trovexConfig.cmake" \
             "$libdir/cmake/trovex/trovexConfigVersion.cmake" \
             "$libdir/cmake/trovex/trovexTargets.cmake" \
             "$pydir/trovex.py" share/doc/trovex/LICENSE; do
        [ -e "$prefix/$f" ] || fail "not installed: $f"
    done
    for f in trovex.h trovex.hpp; do
        cmp -s "$prefix/include/$f" "$source_dir/interface/$f" ||
            fail "installed $f differs from interface/$f"
    done
    cmp -s "$prefix/share/doc/trovex/LICENSE" "$source_dir/LICENSE" || fail "installed LICENSE differs"
    # Nothing but the public headers goes to include/.
    [ "$(ls "$prefix/include" | tr '\n' ' ')" = "trovex.h trovex.hpp " ] ||
        fail "include/ holds more than trovex.h and trovex.hpp: $(ls "$prefix/include")"
    echo "installed into $prefix"
    ;;

find_package)
    prefix=$1 work=$2 version=$3 generator=$4
    rm -rf "$work"
    mkdir -p "$work/files"
    # CMake builds the consumers without what the environment may preload for
    # the programs that load the library (the runtime of the thread sanitizer
    # run, under which cmake never sees its children end).
    cmake() { env -u LD_PRELOAD cmake "$@"; }
    cmake -S "$here/consumer" -B "$work/build" -G "$generator" \
        -DCMAKE_PREFIX_PATH="$prefix" -DTROVEX_EXPECTED_VERSION="$version" \
        -DTROVEX_TESTS_DIR="$here" -DTROVEX_EXAMPLES_DIR="$source_dir/examples" >"$work/configure.log" ||
        { cat "$work/configure.log"; fail "consumer configure"; }
    grep -q "trovex $version from $prefix/" "$work/configure.log" ||
        fail "find_package did not take the package in $prefix"
    cmake --build "$work/build" -j 2 >"$work/build.log" 2>&1 ||
        { cat "$work/build.log"; fail "consumer build"; }
    "$work/build/host_c11" "$work/files"
    "$work/build/header_cxx11"
    "$work/build/header_cxx20"
    "$work/build/wrapper_test" "$work/files"
    "$work/build/cpp_host" "$work/files/shaker.mf4" 1200
    if command -v python3 >/dev/null; then
        python3 "$here/check_mdf.py" "$work/files/shaker.mf4" --records 1200 --channels 6
    fi
    # The executables reach the library in the prefix, not in the build tree.
    loaded=$(ldd "$work/build/host_c11")
    grep -q "libtrovex.so.0 => $prefix/.*libtrovex.so.0" <<<"$loaded" ||
        fail "host_c11 does not load libtrovex from $prefix: $loaded"
    ;;

pkg_config)
    prefix=$1 work=$2 libdir=$3 cc=$4
    rm -rf "$work"
    mkdir -p "$work/files"
    # trovex.pc finds its prefix from its own place: use a moved copy.
    cp -a "$prefix" "$work/moved"
    prefix="$work/moved"
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
    unset LD_LIBRARY_PATH
    cflags=$(pkg-config --cflags trovex)
    libs=$(pkg-config --libs trovex)
    case "$cflags $libs" in *"$source_dir/interface"*) fail "pkg-config points into the sources";; esac
    [ -f "$(pkg-config --variable=includedir trovex)/trovex.h" ] ||
        fail "pkg-config's includedir does not hold trovex.h"
    compilers=("$cc")
    command -v clang >/dev/null && compilers+=(clang)
    for compiler in "${compilers[@]}"; do
        # shellcheck disable=SC2086
        "$compiler" -std=c11 -Wall -Wextra -Wpedantic -Werror $cflags "$here/host_c11.c" \
            -o "$work/host_c11" $libs
        loaded=$(ldd "$work/host_c11")
        grep -q "libtrovex.so.0 => $prefix/" <<<"$loaded" || fail "host_c11 loads: $loaded"
        echo -n "$(basename "$compiler"): "
        "$work/host_c11" "$work/files"
    done
    ;;

exports)
    prefix=$1 libdir=$2
    lib="$prefix/$libdir/libtrovex.so"
    names=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
    [ "$names" = "$exported_functions" ] ||
        fail "libtrovex.so exports: $names; expected: $exported_functions"
    # All ten are functions in the text section.
    functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" {n++} END {print n + 0}')
    [ "$functions" = 10 ] || fail "$functions of the exported symbols are functions, expected 10"
    echo "exports: $names"
    ;;

version)
    prefix=$1 libdir=$2 version=$3
    header="$prefix/include/trovex.h"
    macro() { sed -n "s/^#define TROVEX_VERSION_$1 \\(.*\\)$/\\1/p" "$header"; }
    from_macros="$(macro MAJOR).$(macro MINOR).$(macro PATCH)"
    [ "$from_macros" = "$version" ] || fail "header macros give $from_macros, project $version"
    [ "$(macro STRING)" = "\"$version\"" ] || fail "TROVEX_VERSION_STRING is $(macro STRING)"
    package=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
        "$prefix/$libdir/cmake/trovex/trovexConfigVersion.cmake")
    [ "$package" = "$version" ] || fail "CMake package version $package"
    pc=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --modversion trovex)
    [ "$pc" = "$version" ] || fail "trovex.pc version $pc"
    major=${version%%.*}
    [ -f "$prefix/$libdir/libtrovex.so.$version" ] || fail "no libtrovex.so.$version"
    [ "$(readlink "$prefix/$libdir/libtrovex.so")" = "libtrovex.so.$major" ] ||
        fail "libtrovex.so does not link to libtrovex.so.$major"
    soname=$(objdump -p "$prefix/$libdir/libtrovex.so.$version" | awk '$1 == "SONAME" {print $2}')
    [ "$soname" = "libtrovex.so.$major" ] || fail "SONAME $soname"
    if [ -x "$prefix/bin/trovex-inspect" ]; then
        inspect=$("$prefix/bin/trovex-inspect" --version)
        [ "$inspect" = "trovex-inspect $version" ] || fail "trovex-inspect --version: $inspect"
    fi
    # Which versions find_package accepts: same major, not newer.
    for wanted in "$version:1" "$major.0:1" "$((major + 1)).0:0" "$major.999:0"; do
        result=$(cmake -DPACKAGE_FIND_VERSION="${wanted%:*}" \
            -DFILE="$prefix/$libdir/cmake/trovex/trovexConfigVersion.cmake" \
            -P "$here/version_compatible.cmake" 2>&1)
        [ "$result" = "${wanted#*:}" ] || fail "find_package(trovex ${wanted%:*}): compatible=$result"
    done
    echo "version $version: header, CMake package, trovex.pc, SONAME and file name agree"
    ;;

python)
    prefix=$1 work=$2 pydir=$3
    rm -rf "$work"
    mkdir -p "$work"
    # The binding finds the library of its own tree, wherever the tree lies,
    # with nothing else on the loader's path.
    cp -a "$prefix" "$work/moved"
    prefix="$work/moved"
    unset LD_LIBRARY_PATH TROVEX_LIBRARY
    export PYTHONPATH="$prefix/$pydir" PYTHONDONTWRITEBYTECODE=1
    found=$(cd "$work" && python3 -c 'import os, trovex; print(os.path.realpath(trovex.__file__)); print(os.path.realpath(trovex.find_library()))')
    [ "$(sed -n 1p <<<"$found")" = "$(realpath "$prefix/$pydir/trovex.py")" ] ||
        fail "import trovex took $(sed -n 1p <<<"$found"), not the installed one"
    case "$(sed -n 2p <<<"$found")" in
        "$(realpath "$prefix")"/*/libtrovex.so.*) ;;
        *) fail "trovex.py of $prefix loads $(sed -n 2p <<<"$found")" ;;
    esac
    (cd "$work" && python3 "$source_dir/examples/host.py" "$work/chamber.mf4" --records 1200) ||
        fail "examples/host.py through the installed trovex.py"
    python3 "$here/check_mdf.py" "$work/chamber.mf4" --records 1200 --channels 5
    if [ -x "$prefix/bin/trovex-inspect" ]; then
        "$prefix/bin/trovex-inspect" --check "$work/chamber.mf4"
    fi
    ;;

readme_example)
    prefix=$1 work=$2 libdir=$3 cc=$4
    rm -rf "$work"
    mkdir -p "$work"
    awk '/^```c$/ {inside = 1; next} inside && /^```$/ {exit} inside {print}' \
        "$source_dir/README.md" >"$work/drive.c"
    [ -s "$work/drive.c" ] || fail "README.md has no \`\`\`c block"
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
    # shellcheck disable=SC2046
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$work/drive.c" -o "$work/drive" \
        $(pkg-config --cflags --libs trovex)
    (cd "$work" && ./drive) || fail "the README's example failed"
    if command -v python3 >/dev/null; then
        python3 "$here/check_mdf.py" "$work/drive.mf4" --records 100 --channels 2
    fi
    if [ -x "$prefix/bin/trovex-inspect" ]; then
        "$prefix/bin/trovex-inspect" --check "$work/drive.mf4"
    fi
    ;;

*)
    fail "unknown mode $mode"
    ;;
esac
