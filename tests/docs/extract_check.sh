#!/bin/sh
# SPDX-License-Identifier: MIT
# The extractor of the README's code blocks on small documents: each good
# one gives the expected list of blocks and block text; each bad one, a
# marker that would leave its block untested or test the wrong thing, is
# refused.
#   extract_check.sh AWK EXTRACTOR SCRATCH
set -u
awk=$1 extractor=$2 scratch=$3
failures=0
fence='```'

# extract NAME: the document on standard input, extracted into SCRATCH/NAME.
extract() {
    dir=$scratch/$1
    rm -rf "$dir" && mkdir -p "$dir" && cat >"$dir/README.md"
    "$awk" -v out="$dir" -f "$extractor" "$dir/README.md" 2>"$dir/error"
}
fail() {
    echo "FAILED $1" >&2
    failures=$((failures + 1))
}
# accepted NAME EXPECTED-BLOCKS-LIST < document
accepted() {
    if ! extract "$1"; then
        fail "$1: refused: $(cat "$scratch/$1/error")"
    elif [ "$(cat "$scratch/$1/blocks.txt")" != "$2" ]; then
        fail "$1: blocks.txt is '$(cat "$scratch/$1/blocks.txt")', not '$2'"
    fi
}
# refused NAME < document
refused() {
    if extract "$1"; then
        fail "$1: accepted, should be refused"
    fi
}

accepted two_blocks "test first run c any
output some_target" <<DOC
<!-- doc-test: first run -->
${fence}c
int main(void) { return 0; }
${fence}
text
<!-- doc-output: some_target -->
${fence}
  indented line
${fence}
DOC
[ "$(cat "$scratch/two_blocks/first.c")" = "#line 3 \"$scratch/two_blocks/README.md\"
int main(void) { return 0; }" ] ||
    fail "two_blocks: first.c is '$(cat "$scratch/two_blocks/first.c")'"
[ "$(cat "$scratch/two_blocks/some_target.txt")" = "  indented line" ] ||
    fail "two_blocks: some_target.txt is '$(cat "$scratch/two_blocks/some_target.txt")'"

accepted platform "test only_linux compile cpp linux" <<DOC
<!-- doc-test: only_linux compile linux -->
${fence}cpp
int f();
${fence}
DOC

accepted unmarked_block "" <<DOC
${fence}c
not a program, not marked
${fence}
DOC

refused bad_mode <<DOC
<!-- doc-test: x runs -->
${fence}c
${fence}
DOC
refused bad_platform <<DOC
<!-- doc-test: x run macos -->
${fence}c
${fence}
DOC
refused no_space <<DOC
<!--doc-test: x run -->
${fence}c
${fence}
DOC
refused indented <<DOC
  <!-- doc-test: x run -->
${fence}c
${fence}
DOC
accepted inside_text "" <<DOC
Mark a block with \`<!-- doc-test: NAME run -->\` on the line before it.
DOC
refused blank_line_between <<DOC
<!-- doc-test: x run -->

${fence}c
${fence}
DOC
refused other_language <<DOC
<!-- doc-test: x run -->
${fence}sh
true
${fence}
DOC
refused same_name_twice <<DOC
<!-- doc-test: x run -->
${fence}c
${fence}
<!-- doc-output: x -->
${fence}
${fence}
DOC
refused unclosed <<DOC
<!-- doc-test: x run -->
${fence}c
int main(void);
DOC
refused marker_at_end <<DOC
<!-- doc-output: t -->
DOC

[ "$failures" -eq 0 ] || exit 1
echo "extractor: every document handled as expected"
