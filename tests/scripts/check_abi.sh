#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/abi.sh against changes planted in scratch copies of the tree:
# each must fail the check, with abidiff's report naming the change and the
# failure naming the command that writes a new baseline; and a baseline is
# not written again within its major version.
#   check_abi.sh SCRATCH    (from the top of the tree; needs abigail-tools)
set -u
scratch=$1
failures=0
fail() {
    echo "FAILED $1" >&2
    failures=$((failures + 1))
}
case $scratch in /*) ;; *) scratch=$PWD/$scratch ;; esac

# copy CASE: the tree, committed or not, without build trees, into
# $scratch/CASE; sets tree.
copy() {
    tree=$scratch/$1
    rm -rf "$tree" && mkdir -p "$tree"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - | tar -xf - -C "$tree"
    else
        tar --exclude='./build*' -cf - . | tar -xf - -C "$tree"
    fi
}
# plant FILE SED-SCRIPT: edits FILE of the copy; the case fails unless that
# changed it.
plant() {
    cp "$tree/$1" "$tree/$1.orig"
    sed -i -e "$2" "$tree/$1"
    cmp -s "$tree/$1" "$tree/$1.orig" && fail "$case: the plant did not change $1"
    rm -f "$tree/$1.orig"
}
# run ARGS...: scripts/abi.sh in the copy, at most five minutes; sets rc and
# out (its standard output and error).
run() {
    out=$tree.out
    (cd "$tree" && QEB_ABI_BUILD_DIR=build-abi timeout 300 bash scripts/abi.sh "$@") >"$out" 2>&1
    rc=$?
}
expect() { # WHAT PATTERN
    grep -qF -- "$2" "$out" || fail "$case: $1: no '$2' in: $(cat "$out")"
}
expect_failure() {
    [ "$rc" -eq 1 ] || fail "$case: exit status $rc, not 1: $(cat "$out")"
    expect "the way out named" "write the new baseline: scripts/dev.sh abi-update"
}

# UnregisterObject and QueryObject swapped in both declarations of IQEB:
# the C++ one, which the module is built from, and the C one, which only
# the C form's object describes.
case=swap
copy $case
plant include/qeb.h '/STDMETHODCALLTYPE \*\{0,1\}UnregisterObject[)(]/{h;d;}
/STDMETHODCALLTYPE \*\{0,1\}QueryObject[)(]/G'
run check
expect_failure
expect "C++ table" "the vtable offset of method virtual HRESULT IQEB::UnregisterObject(GUID) changed from 4 to 5"
expect "C++ table" "the vtable offset of method virtual HRESULT IQEB::QueryObject(GUID, IUnknown**) changed from 5 to 4"
expect "C table" "UnregisterObject' offset changed from 256 to 320 (in bits)"
expect "C table" "QueryObject' offset changed from 320 to 256 (in bits)"

# The SONAME changed within major version 1.
case=soname
copy $case
plant CMakeLists.txt 's/SOVERSION ${PROJECT_VERSION_MAJOR}$/SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}/'
run check
expect_failure
expect "SONAME" "SONAME changed from 'libqeb.so.1' to 'libqeb.so.1."

# One function of IQEB's table given another signature in its place
# (the key by reference): abidiff alone leaves this out as redundant.
case=signature
copy $case
plant include/qeb.h 's/UnregisterObject(GUID key) = 0/UnregisterObject(REFGUID key) = 0/'
plant src/registry/registry.h 's/UnregisterObject(GUID key) noexcept/UnregisterObject(REFGUID key) noexcept/'
plant src/registry/registry.cpp 's/CQEB::UnregisterObject(GUID key) noexcept/CQEB::UnregisterObject(REFGUID key) noexcept/'
run check
expect_failure
expect "the replaced function" "'method virtual HRESULT IQEB::UnregisterObject(const GUID&)', virtual at voffset 4/5"

# Two functions of IQEBWatch's table swapped in its C form: what a minor
# version added is held to its baseline as well.
case=watch-swap
copy $case
plant include/qeb.h '/STDMETHODCALLTYPE \*GetSnapshot)(/{h;d;}
/STDMETHODCALLTYPE \*GetCount)(IQEBWatch/G'
run check
expect_failure
expect "C table" "GetSnapshot' offset changed from 192 to 256 (in bits)"

# A compatible addition: a new interface, which no export and no
# description reaches yet, passes.
case=addition
copy $case
plant include/qeb.h 's|^/\* The functions. pointer types|struct IQEBPlanted { int placeholder; };\n&|'
run check
[ "$rc" -eq 0 ] || fail "$case: exit status $rc, not 0: $(cat "$out")"
expect "passed" "the binary interface is that of the baseline"

# Within its major version a baseline is not written again.
case=update
copy $case
run update
[ "$rc" -eq 1 ] || fail "$case: exit status $rc, not 1: $(cat "$out")"
expect "refused" "major version 1 keeps its baseline"
git diff --quiet --no-index -- abi "$tree/abi" || fail "$case: abi/ changed"

[ "$failures" -eq 0 ] || exit 1
echo "abi.sh: the planted changes fail the check, each named"
