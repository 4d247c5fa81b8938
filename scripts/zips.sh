#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows zips, one per architecture, made by CPack from the install
# tree of a Release build cross-built with MinGW-w64:
#   build-zip-win64/qeb-<version>-win64.zip
#   build-zip-win32/qeb-<version>-win32.zip
# each holding, under qeb-<version>-win64/ (or -win32/), bin/qeb.dll
# (stripped), include/ with the headers, lib/qeb.dll.a (the import library),
# lib/cmake/qeb/ (the CMake package), lib/pkgconfig/qeb.pc, qeb-headers.pc and
# share/doc/qeb/LICENSE. Checks that each zip holds these, that the DLL has
# no debug sections, and that it is built for the right machine.
#
# Called by scripts/dev.sh zips, which first installs what this needs.
set -euo pipefail

cd "$(dirname "$0")/.."
JOBS=${QEB_JOBS:-$(nproc 2>/dev/null || echo 2)}

zip_for() {
    local arch=$1 system=$2 machine=$3 dir=build-zip-$2
    local triplet=$arch-w64-mingw32
    cmake -S . -B "$dir" --toolchain "cmake/toolchains/mingw-w64-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DQEB_BUILD_TESTS=OFF -DQEB_BUILD_EXAMPLES=OFF -DQEB_WARNINGS_AS_ERRORS=ON
    cmake --build "$dir" -j "$JOBS"
    rm -f "$dir"/qeb-*.zip
    (cd "$dir" && cpack -G ZIP)

    local zip version top listing
    zip=$(echo "$dir"/qeb-*-"$system".zip)
    version=$(sed -n 's/^project(qeb VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    top=qeb-$version-$system
    listing=$(unzip -Z1 "$zip")
    local missing=()
    for file in bin/qeb.dll include/qeb.h lib/qeb.dll.a lib/cmake/qeb/qebConfig.cmake \
        lib/cmake/qeb/qebConfigVersion.cmake lib/cmake/qeb/qebTargets.cmake \
        lib/pkgconfig/qeb.pc lib/pkgconfig/qeb-headers.pc share/doc/qeb/LICENSE; do
        grep -qx "$top/$file" <<<"$listing" || missing+=("$file")
    done
    for header in include/*.h include/*.hpp; do
        [ -e "$header" ] || continue
        grep -qx "$top/$header" <<<"$listing" || missing+=("$header")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "$zip lacks: ${missing[*]}" >&2
        exit 1
    fi

    local scratch
    scratch=$(mktemp -d)
    unzip -q -d "$scratch" "$zip" "$top/bin/qeb.dll"
    local headers
    headers=$("$triplet-objdump" -h -f "$scratch/$top/bin/qeb.dll")
    rm -rf "$scratch"
    if grep -q '\.debug_' <<<"$headers"; then
        echo "$zip: bin/qeb.dll is not stripped" >&2
        exit 1
    fi
    if ! grep -q "file format $machine" <<<"$headers"; then
        echo "$zip: bin/qeb.dll is not $machine" >&2
        exit 1
    fi
    echo "$zip: $(wc -l <<<"$listing") entries, qeb.dll stripped, $machine"
}

zip_for x86_64 win64 pei-x86-64
zip_for i686 win32 pei-i386
