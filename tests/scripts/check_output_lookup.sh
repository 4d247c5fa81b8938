#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package check's lookups in a long command output, under pipefail as
# scripts/packages.sh runs them: a stand-in ldconfig prints the line looked
# for first, then far more than a pipe holds.
#   check_output_lookup.sh PACKAGES_SH SCRATCH
set -u
packages_sh=$1 scratch=$2
failures=0
fail() {
    echo "FAILED $1" >&2
    failures=$((failures + 1))
}

rm -rf "${scratch:?}" && mkdir -p "$scratch"
# About 1.3 MB after the first line; the real cache on a CI machine is 85 KB.
cat >"$scratch/ldconfig" <<'STANDIN'
#!/usr/bin/env bash
[ "${1:-}" = -p ] || exit 2
echo '	libqeb.so.1 (libc6,x86-64) => /usr/lib/x86_64-linux-gnu/libqeb.so.1'
for ((i = 0; i < 20000; i++)); do
    echo "	libother$i.so.0 (libc6,x86-64) => /usr/lib/x86_64-linux-gnu/libother$i.so.0"
done
echo '	liblast.so.2 (libc6,x86-64) => /usr/lib/x86_64-linux-gnu/liblast.so.2'
STANDIN
chmod +x "$scratch/ldconfig"

# The stand-in shows the fault: piped into grep -q under pipefail, the lookup
# fails although the line is there (ldconfig dies of SIGPIPE).
if (set -o pipefail; "$scratch/ldconfig" -p | grep -q 'libqeb\.so\.1 '); then
    fail "stand-in: the piped lookup passed; the output is too short to show the fault"
fi

# Each lookup in a subshell that sources the script, so that it runs under
# the script's own options (set -euo pipefail).
lookup() { # LDCONFIG PATTERN
    # shellcheck source=/dev/null
    (LDCONFIG=$1 && source "$packages_sh" && in_loader_cache "$2")
}
# Pattern, expected result (0 found, 1 not).
while read -r pattern expected; do
    for round in 1 2 3 4 5; do
        lookup "$scratch/ldconfig" "$pattern"
        rc=$?
        [ "$rc" -eq "$expected" ] || { fail "in_loader_cache '$pattern' (round $round): $rc, not $expected"; break; }
    done
done <<'CASES'
libqeb\.so\.1  0
liblast\.so\.2  0
libother19999\.so\.0  0
libqeb\.so\.2  1
CASES

# A failing ldconfig is no match.
lookup false 'libqeb' && fail "in_loader_cache with a failing ldconfig: found"

[ "$failures" -eq 0 ] && echo "output lookups: all cases passed"
[ "$failures" -eq 0 ]
