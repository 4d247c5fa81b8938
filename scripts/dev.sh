#!/usr/bin/env bash
# One entry point for building and checking qeb on Debian.
#
#   scripts/dev.sh example   build the module and run the example host
#   scripts/dev.sh test      build the module and run the test suite
#   scripts/dev.sh win64     build qeb.dll for 64-bit Windows, run the suite under Wine
#   scripts/dev.sh win32     build qeb.dll for 32-bit Windows, run the suite under Wine
#   scripts/dev.sh windows   both of the above
#   scripts/dev.sh bench     run the benchmarks in Release: JSON, plot, table
#   scripts/dev.sh bench-smoke  build the benchmarks and run them briefly
#
# Each command first installs, with apt-get, the Debian packages it needs
# that are missing (through sudo when not run as root).
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${QEB_BUILD_DIR:-build}
JOBS=${QEB_JOBS:-$(nproc 2>/dev/null || echo 2)}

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

# The MinGW-w64 cross compilers, Wine for both architectures (the 32-bit
# one needs Debian's i386 architecture) and GoogleTest's sources.
WINDOWS_PACKAGES=(cmake make g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
    wine wine64 wine32:i386 googletest)

need_i386() {
    dpkg --print-foreign-architectures | grep -qx i386 && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "adding the i386 architecture for wine32"
    "${sudo[@]}" dpkg --add-architecture i386
    "${sudo[@]}" apt-get update -q
}

# Builds qeb.dll and the suite for one architecture (x86_64, i686) in
# build-win64 or build-win32 and runs it under Wine.
windows() {
    local arch=$1 dir=$2
    cmake -S . -B "$dir" --toolchain "cmake/toolchains/mingw-w64-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEB_BUILD_TESTS=ON
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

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
win64 | win32 | windows)
    need_i386
    need_packages "${WINDOWS_PACKAGES[@]}"
    [ "$1" = win32 ] || windows x86_64 "${QEB_WIN64_BUILD_DIR:-build-win64}"
    [ "$1" = win64 ] || windows i686 "${QEB_WIN32_BUILD_DIR:-build-win32}"
    ;;
bench)
    need_packages "${BASE_PACKAGES[@]}" libbenchmark-dev gnuplot-nox
    bench/run.sh
    ;;
bench-smoke)
    need_packages "${BASE_PACKAGES[@]}" libbenchmark-dev
    bench/run.sh --smoke
    ;;
*)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
