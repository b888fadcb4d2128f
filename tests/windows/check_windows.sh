#!/usr/bin/env bash
# Checks of the Windows build, run on the build machine (no Windows needed).
#   exports OBJDUMP DLL EXE...          the DLL exports exactly the ten functions by
#                                       their plain names; every file needs system DLLs only
#   import_libraries NM POINTER_SIZE MINGW_LIB MSVC_LIB
#                                       both import libraries define the ten functions, with
#                                       the C symbols of the target (a leading _ on i686)
#   package CMAKE BUILD VERSION         cpack's ZIP holds what a user needs, nothing else
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
exported_functions="CloseMDF4 CreateCG CreateCN CreateDG CreateFH CreateHD CreateMDF4 SaveMDF4 SetCGCycleCount WriteData"
# DLLs that come with every Windows.
system_dlls="^(KERNEL32|msvcrt|USER32|ADVAPI32|WS2_32|SHELL32|ole32)\.dll$"

mode=$1
shift
case "$mode" in
exports)
    objdump=$1 dll=$2
    shift 2
    # The export table: "[ n] Name" lines after the name pointer table.
    names=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\)$/\1/p' | sort | tr '\n' ' ' |
            sed 's/ $//')
    [ "$names" = "$exported_functions" ] || fail "$(basename "$dll") exports: '$names'; expected: $exported_functions"
    dll_name=$("$objdump" -p "$dll" | sed -n 's/^Name[[:space:]]*[0-9a-f]* \(.*\)$/\1/p')
    [ "$dll_name" = trovex.dll ] || fail "the export directory names the DLL '$dll_name'"
    for file in "$dll" "$@"; do
        needed=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
        for n in $needed; do
            [[ $n =~ $system_dlls ]] || [ "$n" = trovex.dll ] ||
                fail "$(basename "$file") needs $n, which is not a system DLL"
        done
        echo "$(basename "$file") needs: $(echo $needed)"
    done
    echo "exports: $names"
    ;;

import_libraries)
    nm=$1 pointer=$2
    shift 2
    prefix=""
    [ "$pointer" = 4 ] && prefix=_
    for lib in "$@"; do
        symbols=$("$nm" "$lib")
        for f in $exported_functions; do
            grep -qE " T ${prefix}$f\$" <<<"$symbols" || fail "$(basename "$lib") lacks the symbol ${prefix}$f"
            grep -qE " I __imp_${prefix}$f\$" <<<"$symbols" || fail "$(basename "$lib") lacks __imp_${prefix}$f"
        done
        count=$(grep -cE ' T ' <<<"$symbols" || true)
        [ "$count" = 10 ] || fail "$(basename "$lib") defines $count functions, expected 10"
        echo "$(basename "$lib"): the ten functions as ${prefix}NAME and __imp_${prefix}NAME"
    done
    ;;

package)
    cmake=$1 build=$2 version=$3
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (cd "$build" && cpack -G ZIP -B "$work" >/dev/null) || fail "cpack failed"
    zip=$(ls "$work"/trovex-"$version"-win*.zip 2>/dev/null | head -n1)
    [ -n "$zip" ] || fail "cpack made no trovex-$version-win*.zip"
    listing=$(cd "$work" && "$cmake" -E tar tf "$zip" | sed 's#^\./##' | grep -v '/$' | sort)
    expected="bin/trovex-inspect.exe
bin/trovex.dll
include/trovex.h
include/trovex.hpp
lib/cmake/trovex/trovexConfig.cmake
lib/cmake/trovex/trovexConfigVersion.cmake
lib/cmake/trovex/trovexTargets-relwithdebinfo.cmake
lib/cmake/trovex/trovexTargets.cmake
lib/libtrovex.dll.a
lib/pkgconfig/trovex.pc
lib/python3/dist-packages/trovex.py
lib/trovex.lib
share/doc/trovex/LICENSE"
    expected=$(echo "$expected" | sed "s/relwithdebinfo/$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" | tr A-Z a-z)/" | sort)
    [ "$listing" = "$expected" ] || fail "$(basename "$zip") holds:
$listing
expected:
$expected"
    echo "$(basename "$zip"): $(echo $listing)"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
