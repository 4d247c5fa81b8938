# SPDX-License-Identifier: MIT
# Extracts the README's marked code blocks for the test suite. A marker is
# an HTML comment alone on the line right before a fenced block:
#
#   <!-- doc-test: NAME run [linux|windows] -->     a whole program, run
#   <!-- doc-test: NAME compile [linux|windows] --> a translation unit, compiled
#   <!-- doc-output: TARGET -->                     what program TARGET prints
#
# Run as: awk -v out=DIR -f extract_blocks.awk README.md
# Writes each block to DIR/NAME.c, DIR/NAME.cpp (from the fence's language,
# c or cpp; after a #line directive that points to the README) or
# DIR/TARGET.txt, and one line per block to DIR/blocks.txt:
#   test NAME MODE LANG PLATFORM      (PLATFORM: any, linux or windows)
#   output TARGET
# Any malformed marker, a marker without a block after it, an unclosed
# block or a name used twice is an error (exit status 1).
function fail(message) {
    printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    failed = 1
    exit 1
}
BEGIN { state = "text"; manifest = out "/blocks.txt"; printf "" > manifest }
state == "text" && /^<!-- doc-(test|output):/ {
    line = $0
    sub(/^<!-- /, "", line)
    if (line !~ / -->$/)
        fail("marker does not end with ' -->': " $0)
    sub(/ -->$/, "", line)
    n = split(line, word, " ")
    if (word[1] == "doc-test:") {
        if (n < 3 || n > 4 || (word[3] != "run" && word[3] != "compile"))
            fail("want '<!-- doc-test: NAME run|compile [linux|windows] -->': " $0)
        platform = n == 4 ? word[4] : "any"
        if (platform != "any" && platform != "linux" && platform != "windows")
            fail("unknown platform '" platform "': " $0)
        kind = "test"; name = word[2]; mode = word[3]
    } else {
        if (n != 2)
            fail("want '<!-- doc-output: TARGET -->': " $0)
        kind = "output"; name = word[2]
    }
    if (name !~ /^[A-Za-z0-9_]+$/)
        fail("a name is letters, digits and '_': " name)
    if (name in seen)
        fail("name used twice: " name)
    seen[name] = 1
    state = "fence"
    next
}
# A marker that is not written as above would leave its block untested.
# (Inside a line of text, as where the README describes the markers, it is
# no marker.)
state == "text" && /^[ \t]*<!-- *doc-(test|output)/ {
    fail("a marker stands alone on its line and starts '<!-- doc-test: ' or '<!-- doc-output: ': " $0)
}
state == "fence" {
    if ($0 !~ /^```/)
        fail("a marker must stand right before a fenced block")
    lang = substr($0, 4)
    if (kind == "test") {
        if (lang != "c" && lang != "cpp")
            fail("a doc-test block is c or cpp, not '" lang "'")
        file = out "/" name "." lang
        print "test", name, mode, lang, platform >> manifest
        # The compiler's messages then name the README's own lines.
        printf "#line %d \"%s\"\n", FNR + 1, FILENAME > file
    } else {
        file = out "/" name ".txt"
        print "output", name >> manifest
        printf "" > file
    }
    state = "block"
    next
}
state == "block" {
    if ($0 ~ /^```[ \t]*$/) {
        close(file)
        state = "text"
        next
    }
    print >> file
}
END {
    if (failed)
        exit 1
    if (state == "fence")
        fail("a marker at the end of the file, with no block after it")
    if (state == "block")
        fail("a marked block is not closed")
}
