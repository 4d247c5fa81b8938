#!/bin/sh
# SPDX-License-Identifier: MIT
# The extractor of the pages' code blocks on small documents: each good one
# gives the expected list of blocks and block text; each bad one (a marker
# that would leave its block untested or test the wrong thing, a C or C++
# block neither tested nor skipped) is refused, with the page and line.
#   extract_check.sh AWK EXTRACTOR SCRATCH
set -u
awk=$1 extractor=$2 scratch=$3
failures=0
fence='```'

# page CASE FILE: the document on standard input becomes page FILE of CASE.
page() {
    mkdir -p "$scratch/$1/$(dirname "$2")" && cat >"$scratch/$1/$2"
}
# extract CASE FILE...: extracts the pages of CASE, named relative to it.
extract() {
    dir=$scratch/$1
    shift
    mkdir -p "$dir/out"
    pages=
    for p in "$@"; do pages="$pages $dir/$p"; done
    # shellcheck disable=SC2086 # the scratch paths have no spaces
    "$awk" -v out="$dir/out" -v root="$dir" -f "$extractor" $pages 2>"$dir/error"
}
fail() {
    echo "FAILED $1" >&2
    failures=$((failures + 1))
}
fresh() {
    rm -rf "${scratch:?}/$1"
}
# accepted CASE EXPECTED-BLOCKS-LIST < document (one page, README.md)
accepted() {
    fresh "$1" && page "$1" README.md && accepted_pages "$1" "$2" README.md
}
# accepted_pages CASE EXPECTED-BLOCKS-LIST FILE...: pages written already
accepted_pages() {
    name=$1 expected=$2
    shift 2
    if ! extract "$name" "$@"; then
        fail "$name: refused: $(cat "$scratch/$name/error")"
    elif [ "$(cat "$scratch/$name/out/blocks.txt")" != "$expected" ]; then
        fail "$name: blocks.txt is '$(cat "$scratch/$name/out/blocks.txt")', not '$expected'"
    fi
}
# refused CASE EXPECTED-MESSAGE-START < document (one page, README.md): the
# error names the page and line, e.g. "README.md:3: ".
refused() {
    fresh "$1" && page "$1" README.md && refused_pages "$1" "$2" README.md
}
refused_pages() {
    name=$1 where=$2
    shift 2
    if extract "$name" "$@"; then
        fail "$name: accepted, should be refused"
    elif ! grep -q "^$where" "$scratch/$name/error"; then
        fail "$name: the error does not start with '$where': $(cat "$scratch/$name/error")"
    fi
}

accepted two_blocks "test first run c any README.md 2
output some_target README.md 7 any" <<DOC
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
[ "$(cat "$scratch/two_blocks/out/first.c")" = "#line 3 \"$scratch/two_blocks/README.md\"
int main(void) { return 0; }" ] ||
    fail "two_blocks: first.c is '$(cat "$scratch/two_blocks/out/first.c")'"
[ "$(cat "$scratch/two_blocks/out/some_target.txt")" = "  indented line" ] ||
    fail "two_blocks: some_target.txt is '$(cat "$scratch/two_blocks/out/some_target.txt")'"

accepted platform "test only_linux compile cpp linux README.md 2
output linux_messages README.md 6 linux" <<DOC
<!-- doc-test: only_linux compile linux -->
${fence}cpp
int f();
${fence}
<!-- doc-output: linux_messages linux -->
${fence}
cannot load
${fence}
DOC
refused output_bad_platform "README.md:1: unknown platform" <<DOC
<!-- doc-output: t macos -->
${fence}
${fence}
DOC

# Blocks of other languages need no marker; a marker-like line inside one
# is its text.
accepted other_languages "" <<DOC
${fence}sh
cc host.c -o host
<!-- doc-test: x runs -->
${fence}

${fence}
plain output
${fence}
DOC

accepted skipped "" <<DOC
<!-- doc-skip: a fragment of a class shown above, not a whole file -->
${fence}cpp
void f();
${fence}
<!-- doc-skip: needs a Windows SDK -->
${fence}c
#include <windows.h>
${fence}
DOC

# Several pages: each block names its own page and line; the #line points
# to the page's own line.
fresh pages
page pages README.md <<DOC
<!-- doc-test: in_readme run -->
${fence}c
int main(void) { return 0; }
${fence}
DOC
page pages docs/api.md <<DOC
# API

Text.

<!-- doc-test: in_api compile -->
${fence}cpp
int g();
${fence}
<!-- doc-output: host -->
${fence}
S_OK
${fence}
DOC
accepted_pages pages "test in_readme run c any README.md 2
test in_api compile cpp any docs/api.md 6
output host docs/api.md 10 any" README.md docs/api.md
[ "$(head -n 1 "$scratch/pages/out/in_api.cpp")" = "#line 7 \"$scratch/pages/docs/api.md\"" ] ||
    fail "pages: in_api.cpp starts '$(head -n 1 "$scratch/pages/out/in_api.cpp")'"

# A name is unique across pages.
fresh same_name_two_pages
page same_name_two_pages README.md <<DOC
<!-- doc-test: x run -->
${fence}c
${fence}
DOC
page same_name_two_pages docs/a.md <<DOC

<!-- doc-test: x compile -->
${fence}c
${fence}
DOC
refused_pages same_name_two_pages "docs/a.md:2: name used twice: x (first at README.md:1)" README.md docs/a.md

# A block left open at the end of one page does not swallow the next.
fresh unclosed_first_page
page unclosed_first_page README.md <<DOC
${fence}sh
true
DOC
page unclosed_first_page docs/b.md <<DOC
<!-- doc-test: y run -->
${fence}c
int main(void) { return 0; }
${fence}
DOC
refused_pages unclosed_first_page "README.md:1: this fenced block is not closed" README.md docs/b.md

# C and C++ blocks without a marker, by every name a fence may give them,
# also indented in a list item, on the second page.
for lang in c cpp c++ h hpp cxx; do
    fresh "unmarked_$lang"
    page "unmarked_$lang" README.md <<DOC
text
DOC
    page "unmarked_$lang" docs/c.md <<DOC
- a list item:

  ${fence}$lang
  int f(void);
  ${fence}
DOC
    refused_pages "unmarked_$lang" "docs/c.md:3: a $lang block is either tested" README.md docs/c.md
done

# A block fenced with tildes is a block too.
fresh unmarked_tildes
page unmarked_tildes README.md <<DOC
~~~sh
${fence}c
~~~
~~~cpp
int f();
~~~
DOC
refused_pages unmarked_tildes "README.md:4: a cpp block is either tested" README.md

# A project: files of any language, C++ included, and a script that builds
# them; the files land under projects/PROJECT/, the script beside them.
accepted project "file demo CMakeLists.txt README.md 2
file demo src/host.cpp README.md 6
script demo_build demo linux README.md 10" <<DOC
<!-- doc-file: demo CMakeLists.txt -->
${fence}cmake
project(demo)
${fence}
<!-- doc-file: demo src/host.cpp -->
${fence}cpp
int main() { return 0; }
${fence}
<!-- doc-script: demo_build demo linux -->
${fence}sh
cmake -S . -B build
${fence}
DOC
[ "$(cat "$scratch/project/out/projects/demo/src/host.cpp")" = "int main() { return 0; }" ] ||
    fail "project: src/host.cpp is '$(cat "$scratch/project/out/projects/demo/src/host.cpp")'"
[ "$(cat "$scratch/project/out/demo_build.sh")" = "cmake -S . -B build" ] ||
    fail "project: demo_build.sh is '$(cat "$scratch/project/out/demo_build.sh")'"

refused file_outside_project "README.md:1: a path is relative" <<DOC
<!-- doc-file: demo ../escape.txt -->
${fence}
${fence}
DOC
refused file_absolute "README.md:1: a path is relative" <<DOC
<!-- doc-file: demo /etc/x -->
${fence}
${fence}
DOC
refused file_twice "README.md:4: file used twice: demo/a.txt" <<DOC
<!-- doc-file: demo a.txt -->
${fence}
${fence}
<!-- doc-file: demo a.txt -->
${fence}
${fence}
DOC
refused script_without_platform "README.md:1: want '<!-- doc-script:" <<DOC
<!-- doc-script: build demo -->
${fence}sh
${fence}
DOC
refused script_not_sh "README.md:2: a doc-script block is sh" <<DOC
<!-- doc-script: build demo linux -->
${fence}cmake
${fence}
DOC
refused script_marker_indented "README.md:1: a marker stands alone" <<DOC
  <!-- doc-script: build demo linux -->
${fence}sh
${fence}
DOC

refused skip_without_reason "README.md:1: a skipped block says why" <<DOC
<!-- doc-skip: -->
${fence}c
${fence}
DOC
refused skip_one_word "README.md:1: a skipped block says why" <<DOC
<!-- doc-skip: fragment -->
${fence}c
${fence}
DOC
refused bad_mode "README.md:1: want" <<DOC
<!-- doc-test: x runs -->
${fence}c
${fence}
DOC
refused bad_platform "README.md:1: unknown platform" <<DOC
<!-- doc-test: x run macos -->
${fence}c
${fence}
DOC
refused no_space "README.md:1: a marker stands alone" <<DOC
<!--doc-test: x run -->
${fence}c
${fence}
DOC
refused indented "README.md:1: a marker stands alone" <<DOC
  <!-- doc-test: x run -->
${fence}c
${fence}
DOC
accepted inside_text "" <<DOC
Mark a block with \`<!-- doc-test: NAME run -->\` on the line before it.
DOC
refused blank_line_between "README.md:2: a marker must stand right before" <<DOC
<!-- doc-test: x run -->

${fence}c
${fence}
DOC
refused other_language "README.md:2: a doc-test block is c or cpp" <<DOC
<!-- doc-test: x run -->
${fence}sh
true
${fence}
DOC
refused same_name_twice "README.md:4: name used twice" <<DOC
<!-- doc-test: x run -->
${fence}c
${fence}
<!-- doc-output: x -->
${fence}
${fence}
DOC
refused unclosed "README.md:2: this fenced block is not closed" <<DOC
<!-- doc-test: x run -->
${fence}c
int main(void);
DOC
refused marker_at_end "README.md:1: a marker at the end of the page" <<DOC
<!-- doc-output: t -->
DOC

[ "$failures" -eq 0 ] || exit 1
echo "extractor: every document handled as expected"
