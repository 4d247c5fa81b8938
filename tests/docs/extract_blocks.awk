# SPDX-License-Identifier: MIT
# Extracts the marked code blocks of the project's Markdown pages for the
# test suite. A marker is an HTML comment alone on the line right before a
# fenced block:
#
#   <!-- doc-test: NAME run [linux|windows] -->     a whole program, run
#   <!-- doc-test: NAME compile [linux|windows] --> a translation unit, compiled
#   <!-- doc-output: TARGET [linux|windows] -->     what program TARGET prints
#   <!-- doc-output: TARGET checked -->             the same, in the checked build on Linux
#   <!-- doc-skip: REASON -->                       a block left untested, and why
#   <!-- doc-file: PROJECT PATH -->                 file PATH of project PROJECT
#   <!-- doc-script: NAME PROJECT linux|windows --> an sh script, run in PROJECT
#
# A project is a directory of files that the page shows block by block, of
# any language (a CMakeLists.txt, a host's source); its scripts build and
# run it as the page says.
#
# Run as: awk -v out=DIR [-v root=TOP] -f extract_blocks.awk PAGE...
# Writes each block to DIR/NAME.c, DIR/NAME.cpp (from the fence's language,
# c or cpp; after a #line directive that points to the page) or
# DIR/TARGET.txt, DIR/projects/PROJECT/PATH or DIR/NAME.sh, and one line
# per block to DIR/blocks.txt:
#   test NAME MODE LANG PLATFORM PAGE LINE   (PLATFORM: any, linux or windows)
#   output TARGET PAGE LINE PLATFORM           (PLATFORM: any, linux, windows or checked)
#   file PROJECT PATH PAGE LINE
#   script NAME PROJECT PLATFORM PAGE LINE
# where PAGE is the page's path with the directory TOP/ taken off its front
# and LINE the line of the block's opening fence in it. Block names are
# unique across all pages, and so are a project's paths. Any malformed marker, a marker without a block
# after it, an unclosed block, a name used twice, or a C or C++ block that
# is neither marked for a test nor skipped with a reason is an error (exit
# status 1, with PAGE:LINE of each).
function fail(message) {
    fail_at(FNR, message)
}
function fail_at(line, message) {
    printf "%s:%d: %s\n", page, line, message > "/dev/stderr"
    failed = 1
}
# The fence's language: the first word after the backticks (or tildes).
function language(line) {
    sub(/^[ \t]*(```|~~~)[ \t]*/, "", line)
    sub(/[ \t].*$/, "", line)
    return line
}
# C and C++ by any of the names Markdown renderers know them by.
function is_c_family(lang) {
    return lang ~ /^(c|h|cpp|c\+\+|cxx|cc|hpp|hxx|objc|objective-c)$/
}
function end_of_page() {
    if (state == "fence")
        fail_at(opened, "a marker at the end of the page, with no block after it")
    else if (state == "block" || state == "other")
        fail_at(opened, "this fenced block is not closed")
}
BEGIN {
    state = "text"
    manifest = out "/blocks.txt"
    printf "" > manifest
}
FNR == 1 {
    if (NR > 1)
        end_of_page()
    state = "text"
    page = FILENAME
    if (root != "" && index(page, root "/") == 1)
        page = substr(page, length(root) + 2)
}
state == "text" && /^<!-- doc-(test|output|skip|file|script):/ {
    line = $0
    sub(/^<!-- /, "", line)
    if (line !~ / -->$/) {
        fail("marker does not end with ' -->': " $0)
        next
    }
    sub(/ -->$/, "", line)
    n = split(line, word, " ")
    kind = ""
    if (word[1] == "doc-skip:") {
        if (n < 3)
            fail("a skipped block says why, in a few words: '<!-- doc-skip: REASON -->': " $0)
        else
            kind = "skip"
    } else if (word[1] == "doc-test:") {
        platform = n == 4 ? word[4] : "any"
        if (n < 3 || n > 4 || (word[3] != "run" && word[3] != "compile"))
            fail("want '<!-- doc-test: NAME run|compile [linux|windows] -->': " $0)
        else if (platform != "any" && platform != "linux" && platform != "windows")
            fail("unknown platform '" platform "': " $0)
        else
            kind = "test"
        name = word[2]; mode = word[3]
    } else if (word[1] == "doc-file:") {
        project = word[2]; path = word[3]
        if (n != 3)
            fail("want '<!-- doc-file: PROJECT PATH -->': " $0)
        else if (project !~ /^[A-Za-z0-9_-]+$/)
            fail("a project is named with letters, digits, '_' and '-': " project)
        else if (path !~ /^[A-Za-z0-9_.-]+(\/[A-Za-z0-9_.-]+)*$/ || path ~ /(^|\/)\.\.?(\/|$)/)
            fail("a path is relative, of letters, digits, '_', '-', '.' and '/', without . or ..: " path)
        else if ((project "/" path) in files)
            fail("file used twice: " project "/" path " (first at " files[project "/" path] ")")
        else {
            files[project "/" path] = page ":" FNR
            kind = "file"
        }
    } else if (word[1] == "doc-script:") {
        if (n != 4 || (word[4] != "linux" && word[4] != "windows"))
            fail("want '<!-- doc-script: NAME PROJECT linux|windows -->': " $0)
        else if (word[3] !~ /^[A-Za-z0-9_-]+$/)
            fail("a project is named with letters, digits, '_' and '-': " word[3])
        else
            kind = "script"
        name = word[2]; project = word[3]; platform = word[4]
    } else {
        platform = n == 3 ? word[3] : "any"
        if (n < 2 || n > 3)
            fail("want '<!-- doc-output: TARGET [linux|windows|checked] -->': " $0)
        else if (platform != "any" && platform != "linux" && platform != "windows" && platform != "checked")
            fail("unknown platform '" platform "': " $0)
        else
            kind = "output"
        name = word[2]
    }
    if (kind == "test" || kind == "output" || kind == "script") {
        if (name !~ /^[A-Za-z0-9_]+$/) {
            fail("a name is letters, digits and '_': " name)
            kind = ""
        } else if (name in seen) {
            fail("name used twice: " name " (first at " seen[name] ")")
            kind = ""
        } else {
            seen[name] = page ":" FNR
        }
    }
    # A bad marker still owns its block, so that the block is not also
    # reported as unmarked.
    state = "fence"
    opened = FNR
    next
}
# A marker that is not written as above would leave its block untested.
# (Inside a line of text, as where a page describes the markers, it is no
# marker.)
state == "text" && /^[ \t]*<!-- *doc-(test|output|skip|file|script)/ {
    fail("a marker stands alone on its line and starts '<!-- doc-test: ', '<!-- doc-output: ', '<!-- doc-skip: ', '<!-- doc-file: ' or '<!-- doc-script: ': " $0)
    next
}
# An unmarked block: fine for any language but C and C++, whose blocks are
# all either tested or skipped with a reason.
state == "text" && /^[ \t]*(```|~~~)/ {
    lang = language($0)
    closing = $0 ~ /^[ \t]*```/ ? "^[ \t]*```[ \t]*$" : "^[ \t]*~~~[ \t]*$"
    if (is_c_family(lang))
        fail("a " lang " block is either tested ('<!-- doc-test: NAME run|compile -->') or skipped with a reason ('<!-- doc-skip: REASON -->') on the line before it")
    state = "other"
    opened = FNR
    next
}
state == "other" {
    if ($0 ~ closing)
        state = "text"
    next
}
state == "fence" {
    if ($0 !~ /^```/) {
        fail("a marker must stand right before a fenced block")
        state = "text"
        next
    }
    lang = language($0)
    file = ""
    if (kind == "test") {
        if (lang != "c" && lang != "cpp") {
            fail("a doc-test block is c or cpp, not '" lang "'")
        } else {
            file = out "/" name "." lang
            print "test", name, mode, lang, platform, page, FNR >> manifest
            # The compiler's messages then name the page's own lines.
            printf "#line %d \"%s\"\n", FNR + 1, FILENAME > file
        }
    } else if (kind == "output") {
        file = out "/" name ".txt"
        print "output", name, page, FNR, platform >> manifest
        printf "" > file
    } else if (kind == "file") {
        file = out "/projects/" project "/" path
        directory = file
        sub(/\/[^\/]*$/, "", directory)
        # The names are checked above: no quote or space reaches the shell.
        system("mkdir -p '" directory "'")
        print "file", project, path, page, FNR >> manifest
        printf "" > file
    } else if (kind == "script") {
        if (lang != "sh") {
            fail("a doc-script block is sh, not '" lang "'")
        } else {
            file = out "/" name ".sh"
            print "script", name, project, platform, page, FNR >> manifest
            printf "" > file
        }
    }
    state = "block"
    opened = FNR
    next
}
state == "block" {
    if ($0 ~ /^```[ \t]*$/) {
        if (file != "")
            close(file)
        state = "text"
        next
    }
    if (file != "")
        print >> file
}
END {
    if (NR > 0)
        end_of_page()
    exit failed ? 1 : 0
}
