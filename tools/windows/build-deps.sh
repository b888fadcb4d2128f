# Builds the libraries the Windows targets link, for one target, into
# "$deps" (include/, lib/): libdeflate as a static library from Debian's
# source package and, unless TESTS is OFF (a build with
# -DTROVEX_BUILD_TESTS=OFF needs none), GoogleTest from the sources
# libgtest-dev installs. A target whose libraries are there already is left
# alone.
#   build_windows_deps TRIPLE DEPS_DIR WORK_DIR [TESTS: ON (default) or OFF]
build_windows_deps() {
    local triple=$1 deps=$2 work=$3 tests=${4:-ON}
    local here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    mkdir -p "$deps/include" "$deps/lib" "$work"

    if [ ! -f "$deps/lib/libdeflate.a" ]; then
        if ! compgen -G "$work/source/libdeflate-*/libdeflate.h" >/dev/null; then
            mkdir -p "$work/source"
            (cd "$work/source" && apt-get source -q libdeflate)
        fi
        local source
        source=$(compgen -G "$work/source/libdeflate-*/libdeflate.h" | head -n1)
        source=$(dirname "$source")
        rm -rf "$work/libdeflate-$triple"
        cp -r "$source" "$work/libdeflate-$triple"
        make -C "$work/libdeflate-$triple" -j "$(nproc)" CC="$triple-gcc" AR="$triple-ar" \
             CFLAGS="-O2" libdeflatestatic.lib >/dev/null
        cp "$work/libdeflate-$triple/libdeflatestatic.lib" "$deps/lib/libdeflate.a"
        cp "$work/libdeflate-$triple/libdeflate.h" "$deps/include/"
    fi

    if [ "$tests" != OFF ] && [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
        local arch=${triple%%-*}
        cmake -S /usr/src/googletest -B "$work/googletest-$triple" -DCMAKE_BUILD_TYPE=Release \
              -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/mingw-$arch.cmake" \
              -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
              -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
        cmake --build "$work/googletest-$triple" -j "$(nproc)" >/dev/null
        cmake --install "$work/googletest-$triple" >/dev/null
    fi
}
