# Debian packages the project needs to build, test and run its demo.
TROVEX_PACKAGES=(build-essential cmake pkg-config libdeflate-dev zlib1g-dev
                 libgtest-dev libbenchmark-dev python3 clang libclang-rt-dev valgrind)

install_missing_packages() {
    local missing=()
    for package in "${TROVEX_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y "${missing[@]}"
}
