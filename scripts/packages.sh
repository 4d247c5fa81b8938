#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages libqeb1 and libqeb-dev, and the debug-symbols package
# libqeb1-dbgsym, made by CPack.
#
#   scripts/packages.sh build   build them into build-deb/ and check them
#                               with lintian (no errors allowed), and that
#                               libqeb-dev holds the man pages
#   scripts/packages.sh test    build them, install them with dpkg, build a
#                               C host with pkg-config and a C++ host with
#                               find_package(qeb) against the system paths,
#                               run both without LD_LIBRARY_PATH, run the gdb
#                               tests' host under gdb and lldb on the
#                               stripped installed library with its
#                               installed debug symbols, gdb extension and
#                               lldb script, and remove the
#                               packages again (also on failure)
#
# Called by scripts/dev.sh packages and packages-test, which first install
# what this needs (dpkg-dev, lintian, file; gdb, lldb, python3-lldb-14 and
# python3 for the test).
# The test installs into the system: it needs root (or sudo) and refuses to
# run while any of the packages is installed already.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
DIR=${QEB_DEB_BUILD_DIR:-build-deb}
JOBS=${QEB_JOBS:-$(nproc 2>/dev/null || echo 2)}
PACKAGES=(libqeb1 libqeb-dev libqeb1-dbgsym)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
scratch=

# Built as Debian builds a package: the compiler and linker flags of
# dpkg-buildflags (all hardening), build type None so that they are
# the only ones, installed under /usr with the multiarch library directory.
build() {
    (
        eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
        export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
        cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
            -DQEB_DEBIAN_LAYOUT=ON -DQEB_BUILD_TESTS=OFF -DQEB_BUILD_EXAMPLES=OFF \
            -DQEB_WARNINGS_AS_ERRORS=ON
    )
    cmake --build "$DIR" -j "$JOBS"
    rm -f "$DIR"/*.deb "$DIR"/*.ddeb
    (cd "$DIR" && cpack -G DEB)
    local debs=("$DIR"/*.deb "$DIR"/*.ddeb)
    for deb in "${debs[@]}"; do
        echo "== $deb"
        dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
        dpkg-deb --contents "$deb"
        # Installable beside the same package of another architecture.
        if [ "$(dpkg-deb --field "$deb" Multi-Arch)" != same ]; then
            echo "$deb: not Multi-Arch: same" >&2
            exit 1
        fi
    done
    # The -dev package carries the man pages, compressed (man/*.3).
    local contents missing=()
    contents=$(dpkg-deb --contents "$DIR"/libqeb-dev_*.deb)
    for page in man/*.3; do
        grep -q "\./usr/share/man/man3/$(basename "$page").gz\$" <<<"$contents" || missing+=("$page")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "libqeb-dev lacks the man pages ${missing[*]}" >&2
        exit 1
    fi
    # lldb's `qeb` in the -dev package; the walker it shares with the gdb
    # extension beside that, in the runtime package, which -dev depends on.
    grep -q '\./usr/share/qeb/lldb/qeb\.py$' <<<"$contents" ||
        { echo "libqeb-dev lacks /usr/share/qeb/lldb/qeb.py" >&2; exit 1; }
    grep -q '\./usr/share/qeb/debugger/qeb_walker\.py$' <<<"$(dpkg-deb --contents "$DIR"/libqeb1_*.deb)" ||
        { echo "libqeb1 lacks /usr/share/qeb/debugger/qeb_walker.py" >&2; exit 1; }
    # lintian refuses nothing but errors; its warnings are shown.
    lintian --fail-on error --display-info "${debs[@]}"
}

# A lookup in a command's output reads all of it first, then greps: in
# `command | grep -q`, grep leaves at its first match, and a command still
# writing more than a pipe holds (the loader's cache, a package's file list)
# dies of SIGPIPE, which pipefail makes the lookup's failure.
installed() {
    grep -q 'install ok installed' <<<"$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)"
}

# Whether the loader's cache (ldconfig -p; LDCONFIG names another ldconfig)
# has a line that matches the pattern $1.
in_loader_cache() {
    grep -q -- "$1" <<<"$("${LDCONFIG:-/sbin/ldconfig}" -p)"
}

remove() {
    "${sudo[@]}" dpkg --purge "${PACKAGES[@]}" >/dev/null
}

run_test() {
    if [ ${#sudo[@]} -gt 0 ] && ! command -v sudo >/dev/null 2>&1; then
        echo "packages.sh: the test installs the packages with dpkg, which needs root: run it as root (no sudo here)" >&2
        exit 1
    fi
    for package in "${PACKAGES[@]}"; do
        if installed "$package"; then
            echo "$package is installed already; remove it before this test" >&2
            exit 1
        fi
    done
    build
    trap remove EXIT
    "${sudo[@]}" dpkg -i "$DIR"/libqeb1_*.deb "$DIR"/libqeb-dev_*.deb "$DIR"/libqeb1-dbgsym_*.ddeb

    # The ldconfig trigger ran: the loader finds the library by its SONAME.
    in_loader_cache 'libqeb\.so\.1 ' ||
        { echo "libqeb.so.1 is not in the loader's cache after dpkg -i" >&2; exit 1; }

    scratch=$(mktemp -d)
    trap 'remove; rm -rf "$scratch"' EXIT
    unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

    # find_package(qeb) from the system paths: consumer links qeb::qeb,
    # consumer_cxx loads qeb_MODULE by path.
    cmake -S tests/consumer -B "$scratch/build" >/dev/null
    cmake --build "$scratch/build"
    "$scratch/build/consumer"
    "$scratch/build/consumer_cxx"

    # pkg-config from the system paths, no rpath.
    # shellcheck disable=SC2046 # the flags are words
    cc tests/consumer/consumer.c -o "$scratch/consumer-pc" $(pkg-config --cflags --libs qeb)
    "$scratch/consumer-pc"
    # The module's path, and a plugin's flags: the headers, never -lqeb.
    [ -f "$(pkg-config --variable=module qeb)" ] ||
        { echo "pkg-config --variable=module qeb names no file" >&2; exit 1; }
    local plugin_flags
    plugin_flags=$(pkg-config --cflags --libs qeb-headers)
    case " $plugin_flags " in
    *" -lqeb "*) echo "pkg-config --libs qeb-headers gives -lqeb: $plugin_flags" >&2; exit 1 ;;
    esac

    debugger "$scratch"
    # man finds the installed man pages by name, in section 3.
    if command -v man >/dev/null 2>&1; then
        for page in man/*.3; do
            name=$(basename "$page" .3)
            grep -q "^/usr/share/man/man3/$name\.3\.gz$" <<<"$(man -w 3 "$name")" ||
                { echo "man -w 3 $name does not find the installed page" >&2; exit 1; }
        done
    fi

    remove
    trap 'rm -rf "$scratch"' EXIT
    for package in "${PACKAGES[@]}"; do
        ! installed "$package" || { echo "$package still installed after dpkg --purge" >&2; exit 1; }
    done
    echo "packages: installed, used by a C and a C++ host and by gdb and lldb, removed"
}

# gdb and lldb on the installed packages as a user has them: the library
# stripped, its debug information found by its build ID under
# /usr/lib/debug, the extension auto-loaded from gdb's own directory, lldb's
# script imported from /usr/share/qeb/lldb. The gdb tests' host, built
# against the installed headers, stops where `info qeb` must show its
# registries and entries (tests/gdb/run_gdb.py checks every line), and
# lldb's `qeb` must print the same (tests/lldb/run_lldb.py).
debugger() {
    local scratch=$1
    local library
    library=$(pkg-config --variable=module qeb)
    local real
    real=$(readlink -f "$library")
    if LC_ALL=C readelf -S -W "$real" | grep -E '\.debug_info|\.symtab'; then
        echo "$real is not stripped" >&2
        exit 1
    fi
    local id
    id=$(LC_ALL=C readelf -n "$real" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    local debug=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    grep -qx "$debug" <<<"$(dpkg -L libqeb1-dbgsym)" ||
        { echo "libqeb1-dbgsym does not hold $debug, the debug file of $real" >&2; exit 1; }

    cc -g -O1 -c tests/gdb/switch.c -o "$scratch/switch.o"
    c++ -g -O1 -I tests tests/gdb/gdb_host.cpp "$scratch/switch.o" -o "$scratch/qeb_gdb_host" -ldl
    python3 tests/gdb/run_gdb.py --gdb gdb --host "$scratch/qeb_gdb_host" --module "$library" \
        --work "$scratch/gdb" --printers on --system
    # lldb's `qeb` on the same, imported from /usr/share/qeb/lldb, against
    # gdb's `info qeb`; Debian 12's lldb needs PYTHONPATH for its package.
    local found
    for found in /usr/lib/llvm-14/lib/python3.*/dist-packages; do
        if [ -d "$found/lldb" ]; then export PYTHONPATH=$found${PYTHONPATH:+:$PYTHONPATH}; fi
    done
    python3 tests/lldb/run_lldb.py --lldb lldb --gdb gdb --host "$scratch/qeb_gdb_host" --module "$library" \
        --work "$scratch/lldb" --system
}

# Sourced (by the scripts' tests), it only defines the functions above.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

case "${1:-}" in
build) build ;;
test) run_test ;;
*)
    sed -n '3,/^set -euo/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
