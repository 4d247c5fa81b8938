#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The binary interface of the module against the baseline of its major
# version in abi/, with libabigail (abidw, abidiff):
#
#   scripts/abi.sh check    build, describe and compare; fails with
#                           abidiff's report on any difference
#   scripts/abi.sh update   write the baseline of a new major version, or
#                           the baselines a minor version's additions lack
#
# Two descriptions, each of the exported interface only and of the types
# the public headers (include/) define:
#   libqeb.so.N.abi        the module: its exports, their signatures,
#                          IQEB's and IUnknown's tables (the C++ form,
#                          with each function's place in the table), GUID,
#                          the SONAME
#   libqeb_c_form.so.N.abi the header's C form, which the C++ module does
#                          not describe: abi/c_form.c built into a small
#                          shared object whose export takes IQEB, IQEBVtbl,
#                          IUnknown, IUnknownVtbl and the functions' types
#   libqeb_watch_c.so.N.abi, libqeb_watch_cpp.so.N.abi
#                          the interfaces added in 1.1 (IQEBWatch, IQEBSink,
#                          IQEBSnapshot), which no export reaches, in the C
#                          and the C++ form: abi/watch_form.c and .cpp
# A minor version adds interfaces with descriptions of their own; the
# baselines already written stay as they are, so every change to what an
# earlier minor version has still fails.
# Both are built as the baselines were: gcc and g++ of Debian 12 (gcc 12),
# CMake's RelWithDebInfo (-O2 -g), no flags from the environment.
#
# QEB_ABI_BUILD_DIR: the build tree (default build-abi).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${QEB_ABI_BUILD_DIR:-build-abi}
arch=$(uname -m)-linux-gnu
major=$(sed -n 's/^project(qeb VERSION \([0-9][0-9]*\)\..*/\1/p' CMakeLists.txt)
[ -n "$major" ] || { echo "abi.sh: no 'project(qeb VERSION ...)' in CMakeLists.txt" >&2; exit 1; }
baselines=abi/$arch
names="libqeb.so libqeb_c_form.so libqeb_watch_c.so libqeb_watch_cpp.so"
update_command="scripts/dev.sh abi-update"

# Builds the module and the C form's object, and writes their descriptions
# into $dir/.
describe() {
    # Compiler flags from the environment would go into the build.
    env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS \
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS= \
        -DQEB_BUILD_TESTS=OFF -DQEB_BUILD_EXAMPLES=OFF -DQEB_INSTALL=OFF \
        -DQEB_CHECKED=OFF -DQEB_CHECK_LOCKS=OFF -DQEB_VALGRIND=OFF -DQEB_POSIX_LOCK=OFF \
        -DQEB_SANITIZE= -DQEB_BUILD_FUZZERS=OFF -DQEB_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build "$dir" -j "${QEB_JOBS:-4}" --target qeb
    gcc -std=c99 -O2 -g -fPIC -shared -Wall -Wextra -Wpedantic -Werror -Iinclude \
        abi/c_form.c -o "$dir/libqeb_c_form.so"
    gcc -std=c99 -O2 -g -fPIC -shared -Wall -Wextra -Wpedantic -Werror -Iinclude \
        abi/watch_form.c -o "$dir/libqeb_watch_c.so"
    g++ -std=c++11 -O2 -g -fPIC -shared -Wall -Wextra -Wpedantic -Werror -Iinclude \
        abi/watch_form.cpp -o "$dir/libqeb_watch_cpp.so"
    # Only what the exports reach, no source positions and no paths of this
    # machine: the same interface gives the same file in any checkout.
    local abidw=(abidw --exported-interfaces-only --headers-dir include --drop-private-types
        --no-show-locs --short-locs --no-comp-dir-path --no-corpus-path)
    # The file that libqeb.so links to, whatever SONAME it has.
    "${abidw[@]}" --out-file "$dir/libqeb.so.$major.abi" "$(readlink -f "$dir/libqeb.so")"
    for name in libqeb_c_form.so libqeb_watch_c.so libqeb_watch_cpp.so; do
        "${abidw[@]}" --out-file "$dir/$name.$major.abi" "$dir/$name"
    done
}

case "${1:-check}" in
check)
    if [ ! -d "$baselines" ]; then
        echo "abi.sh: no baselines for $arch in $baselines/: the check runs on x86_64 Linux" >&2
        exit 1
    fi
    for name in $names; do
        if [ ! -f "$baselines/$name.$major.abi" ]; then
            echo "abi.sh: no baseline $baselines/$name.$major.abi for major version $major." >&2
            echo "abi.sh: a new major version, or a minor version's new interfaces, get their baseline with: $update_command" >&2
            exit 1
        fi
    done
    describe
    compiler=$(gcc --version)
    echo "abi: built with ${compiler%%$'\n'*}; the baselines were written with Debian 12's gcc 12"
    failed=0
    for name in $names; do
        baseline=$baselines/$name.$major.abi
        echo "== $baseline against this build"
        rc=0
        abidiff "$baseline" "$dir/$name.$major.abi" || rc=$?
        # libabigail 2.2 leaves out, as redundant, a function of IQEB's
        # table replaced by one of another signature at the same place (the
        # key by reference instead of by value), and then exits 0; the
        # longer report with the redundant changes has it.
        [ "$rc" -ne 0 ] || abidiff --redundant "$baseline" "$dir/$name.$major.abi" || rc=$?
        # abidiff's status is a bit set: 1 error, 2 usage, 4 a change,
        # 8 an incompatible change. Every change fails: the module exports
        # exactly the three functions, so even an addition breaks the promise.
        if [ "$rc" -ne 0 ]; then
            [ $((rc & 3)) -eq 0 ] || echo "abi.sh: abidiff failed (status $rc)" >&2
            failed=1
        fi
    done
    if [ "$failed" -ne 0 ]; then
        cat >&2 <<EOF
abi.sh: the binary interface differs from the baseline of major version $major
abi.sh: ($baselines/). Within a major version it stays as it is
abi.sh: (docs/compatibility.md#versions-and-the-abi-promise): undo the change.
abi.sh: Only for a deliberate new major version, raise the version in
abi.sh: CMakeLists.txt and write the new baseline: $update_command
EOF
        exit 1
    fi
    echo "abi: the binary interface is that of the baseline of major version $major ($baselines/)"
    ;;
update)
    # A baseline is written once: within its major version it is what the
    # check holds the module to. Only those missing are written: all of a
    # new major version, or those of a minor version's new interfaces.
    missing=""
    present=""
    for name in $names; do
        if [ -f "$baselines/$name.$major.abi" ]; then present="$present $name"; else missing="$missing $name"; fi
    done
    if [ -z "$missing" ]; then
        echo "abi.sh: every baseline of major version $major exists: major version $major keeps its baseline." >&2
        echo "abi.sh: a new baseline comes with a new major version (project(qeb VERSION ...) in CMakeLists.txt)," >&2
        echo "abi.sh: or with a new interface's description in scripts/abi.sh." >&2
        exit 1
    fi
    describe
    mkdir -p "$baselines"
    # A new major version: the baselines of the earlier one go; git keeps them.
    [ -n "$present" ] || rm -f "$baselines"/*.abi
    for name in $missing; do
        cp "$dir/$name.$major.abi" "$baselines/"
    done
    echo "abi: wrote the baselines of major version $major that were missing:"
    for name in $missing; do echo "$baselines/$name.$major.abi"; done
    ;;
*)
    echo "usage: scripts/abi.sh [check | update]" >&2
    exit 2
    ;;
esac
