#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/dev.sh's usage and package installs, run in a scratch PATH whose
# id, dpkg-query, apt-get, sudo and cmake are stand-ins that log their
# calls: no package is installed and nothing is built.
#   check_dev_sh.sh DEV_SH SCRATCH
set -u
dev_sh=$1 scratch=$2
mkdir -p "$scratch" && scratch=$(cd "$scratch" && pwd)
failures=0
fail() {
    echo "FAILED $1" >&2
    failures=$((failures + 1))
}
bash=$(command -v bash)

# A PATH with the few real tools dev.sh uses before its first build step,
# and stand-ins: uid (the user), installed (the packages dpkg-query knows),
# with_sudo, with_apt.
setup() {
    bin=$scratch/$1/bin log=$scratch/$1/log
    rm -rf "${scratch:?}/$1" && mkdir -p "$bin" && : >"$log"
    for tool in env bash dirname nproc grep sed cat; do
        ln -s "$(command -v $tool)" "$bin/$tool"
    done
    printf '#!%s\n[ "${1:-}" = -un ] && echo someone || echo %s\n' "$bash" "$2" >"$bin/id"
    printf '#!%s\necho "cmake $*" >>%s; exit 3\n' "$bash" "$log" >"$bin/cmake"
    if [ "$3" = with_apt ]; then
        # Every package asked for is missing but libgtest-dev.
        printf '#!%s\n[ "${3:-}" = libgtest-dev ] && printf "install ok installed"; exit 0\n' "$bash" >"$bin/dpkg-query"
        printf '#!%s\necho "apt-get $*" >>%s\n' "$bash" "$log" >"$bin/apt-get"
    fi
    if [ "$4" = with_sudo ]; then
        printf '#!%s\necho "sudo $1" >>%s; "$@"\n' "$bash" "$log" >"$bin/sudo"
    fi
    chmod +x "$bin"/*
}
# run CASE [ENV=VALUE...] -- ARGS...: dev.sh in the case's PATH; sets rc,
# out (its standard output) and err.
run() {
    name=$1
    shift
    dir=$scratch/$name
    env -i HOME="$dir" PATH="$dir/bin" "$@" >"$dir/out" 2>"$dir/err"
    rc=$?
    echo "$rc" >"$dir/rc" # for a run in a subshell
}
expect() { # CASE WHAT FILE PATTERN
    grep -q -- "$4" "$scratch/$1/$3" || fail "$1: $2: no '$4' in $3: $(cat "$scratch/$1/$3")"
}
expect_not() {
    ! grep -q -- "$4" "$scratch/$1/$3" || fail "$1: $2: '$4' in $3: $(cat "$scratch/$1/$3")"
}
expect_rc() {
    [ "$rc" -eq "$2" ] || fail "$1: exit status $rc, not $2 (stderr: $(cat "$scratch/$1/err"))"
}

# The usage, asked for in each of its spellings: on standard output, exit 0.
for arg in --help -h help; do
    setup "help$arg" 1000 with_apt no_sudo
    run "help$arg" "$bash" "$dev_sh" "$arg"
    expect_rc "help$arg" 0
    expect "help$arg" usage out "scripts/dev.sh test "
    expect "help$arg" usage out "--no-install"
done

# The usage with the script named by a path relative to a directory outside
# the tree (the checkout's parent, as in "qeb/scripts/dev.sh --help"): it is
# read from where the script lies, not from the directory the script moves to.
setup relative 1000 with_apt no_sudo
checkout=$(cd "$(dirname "$dev_sh")/.." && pwd)
(cd "$checkout/.." && run relative "$bash" "${checkout##*/}/scripts/${dev_sh##*/}" --help)
rc=$(cat "$scratch/relative/rc")
expect_rc relative 0
expect relative usage out "scripts/dev.sh test "

# An unknown command: named, the usage on standard error, exit 2; and no
# command at all: the usage, exit 2.
setup unknown 1000 with_apt no_sudo
run unknown "$bash" "$dev_sh" frobnicate
expect_rc unknown 2
expect unknown "the command named" err "unknown command 'frobnicate'"
expect unknown usage err "scripts/dev.sh test "
setup none 1000 with_apt no_sudo
run none "$bash" "$dev_sh"
expect_rc none 2
expect none usage err "scripts/dev.sh example "

# As root, the missing packages are installed with apt-get, without sudo,
# and then the build starts.
setup root 0 with_apt no_sudo
run root "$bash" "$dev_sh" test
expect root "installed" log "apt-get .*install .*cmake .*g++"
expect_not root "installed" log "apt-get .*install .*libgtest-dev"
expect_not root "no sudo" log "^sudo"
expect root "then built" log "^cmake -S"

# Not root, with sudo: through sudo.
setup user_sudo 1000 with_apt with_sudo
run user_sudo "$bash" "$dev_sh" test
expect user_sudo "through sudo" log "^sudo apt-get"
expect user_sudo "then built" log "^cmake -S"

# Not root and no sudo: says so and what to do, installs and builds nothing.
setup user_no_sudo 1000 with_apt no_sudo
run user_no_sudo "$bash" "$dev_sh" test
expect_rc user_no_sudo 1
expect user_no_sudo "names the packages" err "cmake make g++"
expect user_no_sudo "says why" err "needs root.*without sudo"
expect user_no_sudo "says what to do" err "--no-install"
expect_not user_no_sudo "nothing installed" log "apt-get"
expect_not user_no_sudo "nothing built" log "cmake"

# --no-install and QEB_NO_INSTALL=1, also as root: the missing packages are
# named, nothing is installed, and the command goes on.
for how in option environment; do
    setup "no_install_$how" 0 with_apt with_sudo
    if [ $how = option ]; then
        run "no_install_$how" "$bash" "$dev_sh" --no-install test
    else
        run "no_install_$how" QEB_NO_INSTALL=1 "$bash" "$dev_sh" test
    fi
    expect "no_install_$how" "names the missing packages" err "missing: cmake make g++"
    expect_not "no_install_$how" "names only the missing" err "libgtest-dev"
    expect_not "no_install_$how" "nothing installed" log "apt-get"
    expect "no_install_$how" "goes on" log "^cmake -S"
done

# No apt-get or dpkg at all: says so and stops; with --no-install it goes on.
setup no_apt 0 no_apt no_sudo
run no_apt "$bash" "$dev_sh" example
expect_rc no_apt 1
expect no_apt "says why" err "no apt-get and dpkg"
expect no_apt "names the packages" err "cmake make g++"
expect_not no_apt "nothing built" log "cmake"
setup no_apt_no_install 0 no_apt no_sudo
run no_apt_no_install "$bash" "$dev_sh" --no-install example
expect no_apt_no_install "goes on" log "^cmake -S"

[ "$failures" -eq 0 ] || exit 1
echo "dev.sh: usage and package installs as expected"
