#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the links of the project's Markdown pages.

    check_links.py ROOT [PAGE...]    the pages (default: ROOT/*.md, ROOT/docs/*.md, ROOT/docs/contributing/*.md)
    check_links.py --self-test DIR   the checker itself, on small pages in DIR

Every relative link (inline, reference-style, image, or an HTML href/src)
must name a file or directory inside ROOT, and every #anchor a heading (or
an HTML id/name) of the page it points into. Anchors are made as the hosting
site (GitHub) makes them from a heading's text: inline code, emphasis and
links reduced to their text, lower-cased, every character that is not a
letter, digit, '_', '-' or space dropped, each space made a '-'; a slug
already taken gets -1, -2, ... appended.

Two headings of different text can end with the same slug ("C++" and "C"
both give "c", the second "c-1"). A link to the first then lands there,
whichever was meant; such a link is refused unless its text names that
heading. External links (http:, mailto:, ...) are not followed. Every
problem is reported as PAGE:LINE: message; the exit status is 1 if there
is any.
"""
import os
import re
import sys
import unicodedata
import urllib.parse

FENCE = re.compile(r"^\s*(`{3,}|~{3,})")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target "title") and ![alt](target); the text may hold one level
# of brackets.
INLINE_LINK = re.compile(r"(!?)\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^()\s]*(?:\([^()\s]*\)[^()\s]*)*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_LINK = re.compile(r"(?<!\])\[((?:[^\[\]]|\[[^\[\]]*\])+)\]\[([^\[\]]*)\]")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*(<[^>]*>|\S+)")
HTML_LINK = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*\"([^\"]*)\"", re.IGNORECASE)
HTML_ANCHOR = re.compile(r"<[a-z][^>]*?\b(?:id|name)\s*=\s*\"([^\"]*)\"", re.IGNORECASE)
HTML_TAG = re.compile(r"</?[a-zA-Z][^>]*>")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:|^//")
LINE_ANCHOR = re.compile(r"^L\d+(-L\d+)?$")


def heading_text(markdown):
    """The text a heading shows: code spans, links, images and HTML reduced
    to their text."""
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), markdown)
    text = INLINE_LINK.sub(lambda m: m.group(2), text)
    text = HTML_TAG.sub("", text)
    return text.strip()


def slug_of(text):
    kept = []
    for c in text.lower():
        if c in "-_ " or unicodedata.category(c)[0] in "LNM":
            kept.append(c)
    return "".join(kept).replace(" ", "-")


class Page:
    """One Markdown page: its headings and anchors, and the links in it."""

    def __init__(self, root, path):
        self.root = root
        self.path = path
        self.name = os.path.relpath(path, root)
        self.anchors = {}     # slug -> (heading text, line)
        self.groups = {}      # base slug -> [(text, line, slug)]
        self.links = []       # (line, text, target)
        self.references = []  # (line, text, label)
        self.definitions = {}
        self.counts = {}
        with open(path, encoding="utf-8") as f:
            self.parse(f.read().splitlines())

    def add_heading(self, markdown, line):
        text = heading_text(markdown)
        base = slug_of(text)
        slug = base
        # As the hosting site numbers them: a slug taken (also by a heading
        # whose own text ends in -1) gets the next free number.
        while slug in self.counts:
            self.counts[base] += 1
            slug = "%s-%d" % (base, self.counts[base])
        self.counts[slug] = 0
        self.anchors[slug] = (text, line, base)
        self.groups.setdefault(base, []).append((text, line, slug))

    def parse(self, lines):
        fence = None
        in_comment = False
        previous = ""
        for number, raw in enumerate(lines, 1):
            if fence:
                match = FENCE.match(raw)
                if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence) \
                        and raw.strip() == match.group(1):
                    fence = None
                previous = ""
                continue
            line = raw
            # HTML comments (the code blocks' markers among them) are no text.
            if in_comment:
                end = line.find("-->")
                if end < 0:
                    continue
                line = line[end + 3:]
                in_comment = False
            line = re.sub(r"<!--.*?-->", "", line)
            start = line.find("<!--")
            if start >= 0:
                line = line[:start]
                in_comment = True
            match = FENCE.match(line)
            if match:
                fence = match.group(1)
                previous = ""
                continue
            for anchor in HTML_ANCHOR.findall(line):
                self.anchors.setdefault(anchor, (anchor, number, anchor))
            match = ATX.match(line)
            if match:
                self.add_heading(match.group(2) or "", number)
            elif SETEXT.match(line) and previous.strip() and not re.match(r"^\s*([-*+|>]|\d+\.)", previous) \
                    and not (set(line.strip()) == {"-"} and "|" in previous):
                self.add_heading(previous.strip(), number - 1)
            match = REFERENCE_DEFINITION.match(line)
            if match:
                self.definitions[match.group(1).strip().lower()] = (match.group(2).strip("<>"), number)
                previous = ""
                continue
            text = CODE_SPAN.sub("", line)
            for match in INLINE_LINK.finditer(text):
                self.links.append((number, heading_text(match.group(2)), match.group(3).strip("<>")))
            for match in REFERENCE_LINK.finditer(INLINE_LINK.sub("", text)):
                label = match.group(2) or match.group(1)
                self.references.append((number, heading_text(match.group(1)), label.strip().lower()))
            for target in HTML_LINK.findall(text):
                self.links.append((number, "", target))
            previous = line


def check(root, paths):
    root = os.path.realpath(root)
    pages = {}
    problems = []

    def page_at(path):
        path = os.path.realpath(path)
        if path not in pages:
            pages[path] = Page(root, path)
        return pages[path]

    checked = 0
    for path in paths:
        page = page_at(path)
        links = list(page.links)
        for line, text, label in page.references:
            if label not in page.definitions:
                problems.append("%s:%d: [%s] names no link definition ('[%s]: target')"
                                % (page.name, line, label, label))
        for label, (target, line) in page.definitions.items():
            links.append((line, label, target))
        for line, text, target in links:
            checked += 1
            where = "%s:%d" % (page.name, line)
            if not target:
                problems.append("%s: a link with no target" % where)
                continue
            if SCHEME.match(target):
                continue
            path_part, _, fragment = target.partition("#")
            path_part = urllib.parse.unquote(path_part)
            fragment = urllib.parse.unquote(fragment)
            if path_part.startswith("/"):
                problems.append("%s: '%s' is absolute; a link names a file relative to its page" % (where, target))
                continue
            goal = os.path.realpath(os.path.join(os.path.dirname(page.path), path_part)) if path_part else page.path
            if goal != root and not goal.startswith(root + os.sep):
                problems.append("%s: '%s' points outside the project" % (where, target))
                continue
            if not os.path.exists(goal):
                problems.append("%s: '%s': no such file or directory" % (where, target))
                continue
            if not fragment and "#" not in target:
                continue
            if not goal.endswith(".md"):
                if not LINE_ANCHOR.match(fragment):
                    problems.append("%s: '%s': an anchor into a file that is not a page" % (where, target))
                continue
            into = page_at(goal)
            if fragment not in into.anchors:
                near = [s for s in into.anchors if fragment and (fragment in s or s in fragment)]
                hint = " (there are: %s)" % ", ".join("#" + s for s in sorted(near)[:5]) if near else ""
                problems.append("%s: '#%s' is no heading or anchor of %s%s" % (where, fragment, into.name, hint))
                continue
            heading, heading_line, base = into.anchors[fragment]
            # A numbered anchor (#c-1) is taken as chosen on purpose.
            group = into.groups.get(fragment, []) if base == fragment else []
            others = [g for g in group if g[2] != fragment and g[0].lower() != heading.lower()]
            if others and heading.lower() not in text.lower():
                other = others[0]
                problems.append(
                    "%s: '#%s' goes to the heading '%s' (%s:%d), whose anchor '%s' (%s:%d, '#%s') also makes: "
                    "link to '#%s' for that one, or name '%s' in the link's text"
                    % (where, fragment, heading, into.name, heading_line, other[0], into.name, other[1], other[2],
                       other[2], heading))
    return checked, problems


def default_pages(root):
    pages = []
    for directory in (root, os.path.join(root, "docs"), os.path.join(root, "docs", "contributing")):
        if os.path.isdir(directory):
            pages += sorted(os.path.join(directory, f) for f in os.listdir(directory) if f.endswith(".md"))
    return pages


# The checker on small pages: (case, {file: text}, the problems expected,
# each as the start of a reported line; none for a page set that is right).
CASES = [
    ("slugs", {"README.md": """# Top
## `IQEB` ({16823427-8554-4F51-AE2D-29D5B14D0459})
## The header's switches and version
## Windows (qeb.dll, cross-built on Debian)
## QEB_NO_INSTALL and *emphasis*
## A [linked](other.md) heading
Setext heading
--------------
[a](#iqeb-16823427-8554-4f51-ae2d-29d5b14d0459) [b](#the-headers-switches-and-version)
[c](#windows-qebdll-cross-built-on-debian) [d](#qeb_no_install-and-emphasis)
[e](#a-linked-heading) [f](#setext-heading) [g](#top)
""", "other.md": "x\n"}, []),
    ("duplicates_numbered", {"README.md": """# Notes
## Notes
## Notes
## Notes-1
[a](#notes) [b](#notes-1) [c](#notes-2) [d](#notes-1-1)
"""}, []),
    ("missing_anchor", {"README.md": """# Install
See [it](#instal) and [there](docs/a.md#nowhere).
""", "docs/a.md": "# Somewhere\n"},
     ["README.md:2: '#instal' is no heading or anchor of README.md",
      "README.md:2: '#nowhere' is no heading or anchor of docs/a.md"]),
    ("missing_file", {"README.md": "[api](docs/api.md)\n![plot](docs/plot.png)\n"},
     ["README.md:1: 'docs/api.md': no such file",
      "README.md:2: 'docs/plot.png': no such file"]),
    ("relative_to_the_page", {"README.md": "# Top\n", "docs/a.md": "[up](../README.md#top) [b](b.md)\n",
                              "docs/b.md": "[a](./a.md) [src](../src/) [line](../src/x.c#L3)\n",
                              "src/x.c": "int x;\n"}, []),
    ("wrong_relative", {"README.md": "# Top\n", "docs/a.md": "[up](README.md#top)\n"},
     ["docs/a.md:1: 'README.md#top': no such file"]),
    ("outside_and_absolute", {"README.md": "[a](../elsewhere.md) [b](/README.md)\n"},
     ["README.md:1: '../elsewhere.md' points outside the project",
      "README.md:1: '/README.md' is absolute"]),
    ("anchor_into_source", {"README.md": "[x](x.c#main)\n", "x.c": "int main;\n"},
     ["README.md:1: 'x.c#main': an anchor into a file that is not a page"]),
    ("not_links", {"README.md": """# Top
`[not](#a-link)` in code
<!-- [a comment](#nowhere) -->
<!--
[a comment](#over-lines)
-->
```md
[in a block](#nowhere)
# Not a heading
```
[external](https://example.org/#x) [mail](mailto:a@example.org)
"""}, []),
    ("code_block_headings_are_no_anchors", {"README.md": """```sh
# a comment
```
[x](#a-comment)
"""}, ["README.md:4: '#a-comment' is no heading"]),
    ("reference_links", {"README.md": """# Top
[the api][api] and [api][] and [missing][gone]
[api]: docs/api.md#calls
"""}, ["README.md:2: [gone] names no link definition",
       "README.md:3: 'docs/api.md#calls': no such file"]),
    ("html", {"README.md": """<a id="here"></a>
<a href="#here">x</a> <img src="docs/nothing.png"> <a href="#there">y</a>
"""}, ["README.md:2: 'docs/nothing.png': no such file",
       "README.md:2: '#there' is no heading"]),
    # "C++" and "C" both make "c": a link to #c lands on C++.
    ("shared_slug", {"README.md": """# Using it
### C++
### C
the C example under [Using it](#c); [the C++ host](#c); [C](#c-1)
"""}, ["README.md:4: '#c' goes to the heading 'C++' (README.md:2), whose anchor 'C' (README.md:3, '#c-1') also makes"]),
]


def self_test(scratch):
    failures = 0
    for name, files, expected in CASES:
        top = os.path.join(scratch, name)
        for file, text in files.items():
            path = os.path.join(top, file)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        pages = [os.path.join(top, f) for f in files if f.endswith(".md")]
        _, problems = check(top, pages)
        unmatched = [e for e in expected if not any(p.startswith(e) for p in problems)]
        unexpected = [p for p in problems if not any(p.startswith(e) for e in expected)]
        if unmatched or unexpected:
            failures += 1
            print("FAILED %s:" % name)
            for e in unmatched:
                print("  expected, not reported: %s" % e)
            for p in unexpected:
                print("  reported, not expected: %s" % p)
    if failures:
        return 1
    print("link check: all %d cases handled as expected" % len(CASES))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) < 2 or argv[1].startswith("-"):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    root = argv[1]
    paths = argv[2:] or default_pages(root)
    checked, problems = check(root, paths)
    for problem in problems:
        print(problem)
    if problems:
        print("%d of %d links in %d pages are broken" % (len(problems), checked, len(paths)))
        return 1
    print("links: all %d in %d pages resolve" % (checked, len(paths)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
