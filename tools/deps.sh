# Debian packages the project needs, in three lists:
#   TROVEX_DEMO_PACKAGES    build the library, trovex-inspect and the demo
#   TROVEX_TEST_PACKAGES    further, for the tests, benchmarks, sanitizers,
#                           fuzzing, valgrind and the Python wheel
#   TROVEX_DEBIAN_PACKAGES  further, to build and check the Debian packages
TROVEX_DEMO_PACKAGES=(build-essential cmake pkg-config libdeflate-dev zlib1g-dev)
TROVEX_TEST_PACKAGES=(libgtest-dev libbenchmark-dev python3 python3-venv python3-numpy clang
                      libclang-rt-dev valgrind file)
TROVEX_DEBIAN_PACKAGES=(dpkg-dev debhelper dh-python lintian)

# Installs those of the given packages that are missing (apt-get, as root);
# without arguments, every list.
install_missing_packages() {
    local missing=() wanted=("$@")
    [ ${#wanted[@]} -gt 0 ] ||
        wanted=("${TROVEX_DEMO_PACKAGES[@]}" "${TROVEX_TEST_PACKAGES[@]}" "${TROVEX_DEBIAN_PACKAGES[@]}")
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y "${missing[@]}"
}
