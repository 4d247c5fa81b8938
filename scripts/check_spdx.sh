#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails if a tracked source or build file lacks an SPDX license identifier
# (a line "SPDX-License-Identifier: <id>") within its first five lines,
# and lists those files.
#
#   scripts/check_spdx.sh    (from anywhere inside the repository)
#
# Checked: C and C++ sources and headers, CMake files, shell and Python
# scripts, gnuplot scripts, the linker's export lists, the .in templates and
# .ci/run. Not checked: data (the fuzzer's corpus, pictures, the ABI
# baselines in abi/, which abidw writes), documents, the license itself, and
# templates whose format allows no comment (the Debian changelog).
set -euo pipefail
cd "$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"

missing=()
checked=0
while IFS= read -r -d '' file; do
    case "$file" in
    cmake/debian/changelog.in) continue ;;
    *.c | *.h | *.cpp | *.hpp | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.in | *.sh | *.py | \
        *.gp | *.map | *.def | .ci/run) ;;
    *) continue ;;
    esac
    checked=$((checked + 1))
    grep -Eq 'SPDX-License-Identifier: [A-Za-z0-9.+()-]+' <<<"$(head -n 5 -- "$file")" || missing+=("$file")
done < <(git ls-files -z)

if [ ${#missing[@]} -gt 0 ]; then
    echo "no SPDX-License-Identifier in the first lines of ${#missing[@]} of $checked files:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi
echo "SPDX identifiers: all $checked source and build files have one"
