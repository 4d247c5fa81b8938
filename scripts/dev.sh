#!/usr/bin/env bash
# One entry point for building and checking qeb on Debian.
#
#   scripts/dev.sh example   build the module and run the example host
#   scripts/dev.sh test      build the module and run the test suite
#
# Each command first installs, with apt-get, the Debian packages it needs
# that are missing (through sudo when not run as root).
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${QEB_BUILD_DIR:-build}
JOBS=$(nproc 2>/dev/null || echo 2)

need_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

BASE_PACKAGES=(cmake make g++ gcc libc6-dev pkg-config binutils)

configure() {
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

case "${1:-}" in
example)
    need_packages "${BASE_PACKAGES[@]}"
    configure -DQEB_BUILD_TESTS=OFF
    cmake --build "$BUILD_DIR" -j "$JOBS" --target qeb_example_host
    "$BUILD_DIR"/examples/qeb_example_host
    ;;
test)
    need_packages "${BASE_PACKAGES[@]}" libgtest-dev
    configure -DQEB_BUILD_TESTS=ON
    cmake --build "$BUILD_DIR" -j "$JOBS"
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
    ;;
*)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
