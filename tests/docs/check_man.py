#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the man pages (man/*.3) against the API reference (docs/api.md) and
the watching page (docs/watching.md).

    check_man.py API_MD WATCHING_MD MAN_DIR [GROFF]   the pages; with GROFF, each
                                                     also rendered
    check_man.py --self-test DIR          the checker itself, on small pages in DIR

The man pages are written beside the API reference, not made from it; this
keeps them in step. Each exported function and each IQEB method is a unit:
in the reference a heading ### `Name` (### `AddRef` and `Release` names
two), under the sections "Exported functions" and "IQEB"; in the man pages
the page NAME.3 of a function, and a subsection .SS Name of IQEB.3. A
unit's result codes are, in the reference, the codes that begin the rows
of its tables, and in a man page the codes set in bold (.B CODE) as the tag
of a .TP entry. IQEBWatch.3 is read as IQEB.3 is, its units named
"IQEBWatch: Name" (a subsection's names are its words in CamelCase, so
"GetCount (of both interfaces)" names GetCount); their reference is the
table under "## Result codes" of the watching page, whose first cell names
a row's calls in backquotes (empty: those of the row above) and whose
second holds the codes. Both sides must have the same units with the same
codes.
With GROFF, every page must render with all of groff's warnings on
(-man -ww) and give none.
"""
import os
import re
import subprocess
import sys

CODE = re.compile(r"\b(S_OK|S_FALSE|E_[A-Z]+)\b")


def units_of_reference(text):
    units = {}
    section = None
    current = []
    for line in text.splitlines():
        if line.startswith("## "):
            section = line[3:].strip().strip("`")
            current = []
        elif line.startswith("### ") and section in ("Exported functions", "IQEB"):
            current = re.findall(r"`([A-Za-z]+)`", line)
            for name in current:
                units.setdefault(name, set())
        elif line.startswith("### "):
            current = []
        elif current and line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            match = CODE.fullmatch(cells[0].strip("`")) if cells else None
            if match:
                for name in current:
                    units[name].add(match.group(1))
    return units


WATCH = "IQEBWatch"
METHOD = re.compile(r"[A-Z][a-z][A-Za-z]*")


def units_of_watching(text):
    units = {}
    section = None
    current = []
    for line in text.splitlines():
        if line.startswith("## "):
            section = line[3:].strip()
        elif section == "Result codes" and line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 2 or set(cells[0]) <= set("-") and cells[0]:
                continue
            if cells[0]:
                current = ["%s: %s" % (WATCH, name) for name in re.findall(r"`([A-Za-z]+)[(`]", cells[0])]
            for name in current:
                units.setdefault(name, set()).update(CODE.findall(cells[1]))
    return units


def units_of_man(directory):
    units = {}
    for file in sorted(os.listdir(directory)):
        if not file.endswith(".3"):
            continue
        name = file[:-2]
        with open(os.path.join(directory, file), encoding="utf-8") as f:
            lines = f.read().splitlines()
        interface = name in ("IQEB", WATCH)
        current = [] if interface else [name]
        for name_ in current:
            units.setdefault(name_, set())
        tagged = False
        for line in lines:
            if line.startswith(".SS") and name == "IQEB":
                current = re.findall(r"[A-Za-z]+", line[3:])
                current = [w for w in current if w != "and"]
                for name_ in current:
                    units.setdefault(name_, set())
            elif line.startswith(".SS") and name == WATCH:
                current = ["%s: %s" % (WATCH, w) for w in re.findall(r"[A-Za-z]+", line[3:]) if METHOD.fullmatch(w)]
                for name_ in current:
                    units.setdefault(name_, set())
            elif line.startswith(".SH") and interface:
                current = []
            elif line.startswith(".TP"):
                tagged = True
                continue
            elif tagged:
                match = re.fullmatch(r"\.B\s+(\S+)", line)
                if match and CODE.fullmatch(match.group(1)):
                    for name_ in current:
                        units[name_].add(match.group(1))
            tagged = False
    return units


def compare(reference, man):
    problems = []
    for name in sorted(set(reference) | set(man)):
        source = "docs/watching.md" if name.startswith(WATCH + ": ") else "docs/api.md"
        if name not in man:
            problems.append("%s: in %s, with no man page or subsection" % (name, source))
        elif name not in reference:
            problems.append("%s: in the man pages, not in %s" % (name, source))
        elif reference[name] != man[name]:
            problems.append("%s: %s gives %s, the man page %s" % (
                name, source, " ".join(sorted(reference[name])) or "no codes",
                " ".join(sorted(man[name])) or "no codes"))
    return problems


def render(groff, directory):
    problems = []
    for file in sorted(os.listdir(directory)):
        if file.endswith(".3"):
            path = os.path.join(directory, file)
            result = subprocess.run([groff, "-man", "-ww", "-z", path], capture_output=True, text=True,
                                    timeout=30)
            if result.returncode != 0 or result.stderr.strip():
                problems.append("%s: groff -man -ww: %s" % (file, result.stderr.strip() or result.returncode))
    return problems


def check(api_md, watching_md, man_dir, groff=None):
    with open(api_md, encoding="utf-8") as f:
        reference = units_of_reference(f.read())
    with open(watching_md, encoding="utf-8") as f:
        reference.update(units_of_watching(f.read()))
    man = units_of_man(man_dir)
    problems = compare(reference, man)
    if not reference or not man:
        problems.append("no functions found in %s or %s" % (api_md, man_dir))
    if groff:
        problems += render(groff, man_dir)
    return reference, problems


REFERENCE = """# API
## Exported functions
### `Start`
| Result | When |
|---|---|
| `S_OK` | started |
| `E_FAIL` | not |
## `IQEB`
### `Put`
| Result | When |
|---|---|
| `S_OK` | put |
| `S_FALSE` | again |
| `S_FALSE` | again, another way |
### `AddRef` and `Release`
Counts.
## Other
### `Elsewhere`
| `E_POINTER` | not a unit |
"""
START = """.TH START 3
.SH RETURN VALUE
.TP
.B S_OK
Started.
.TP
.B E_FAIL
Not.
"""
IQEB = """.TH IQEB 3
.SH DESCRIPTION
.SS Put
.TP
.B S_OK
Put.
.TP
.B S_FALSE
Again.
.SS AddRef and Release
Counts.
.SH SEE ALSO
.TP
.B S_OK
not in a unit
"""
WATCHING = """# Watching
## Result codes
| Call | Result | When |
|---|---|---|
| `Look(p)` | `S_OK` | looked |
| | `E_POINTER` | `p` is null |
| `Count(p)` (both) | `S_OK`; `E_POINTER` | `p` is null |
| `Put`, `Take` from inside | `E_OUTOFMEMORY` | no memory |
## Other
| `Elsewhere` | `E_FAIL` | not a unit |
"""
WATCH_PAGE = """.TH IQEBWATCH 3
.SH DESCRIPTION
.SS Look
.TP
.B S_OK
Looked.
.TP
.B E_POINTER
Null.
.SS Count (of IQEBSnapshot too)
.TP
.B S_OK
Counted.
.TP
.B E_POINTER
Null.
.SS Put and Take from inside
.TP
.B E_OUTOFMEMORY
No memory.
.SH SEE ALSO
.TP
.B E_FAIL
not in a unit
"""
PAGES = {"Start.3": START, "IQEB.3": IQEB, "IQEBWatch.3": WATCH_PAGE}
# (case, reference, {man page: text}, the problems expected, each as the
# start of a reported line[, the watching page])
CASES = [
    ("agree", REFERENCE, PAGES, []),
    ("watch_code_missing_in_man", REFERENCE, dict(PAGES, **{"IQEBWatch.3": WATCH_PAGE.replace(".B E_OUTOFMEMORY", "E")}),
     ["IQEBWatch: Put: docs/watching.md gives E_OUTOFMEMORY, the man page no codes",
      "IQEBWatch: Take: docs/watching.md gives E_OUTOFMEMORY, the man page no codes"]),
    ("watch_code_missing_in_page", REFERENCE, PAGES,
     ["IQEBWatch: Count: docs/watching.md gives S_OK, the man page E_POINTER S_OK"],
     WATCHING.replace("`S_OK`; `E_POINTER`", "`S_OK`")),
    ("watch_subsection_missing", REFERENCE, dict(PAGES, **{"IQEBWatch.3": WATCH_PAGE.replace(".SS Look", "")}),
     ["IQEBWatch: Look: in docs/watching.md, with no man page"]),
    ("code_missing_in_man", REFERENCE, dict(PAGES, **{"Start.3": START.replace(".B E_FAIL", "E_FAIL")}),
     ["Start: docs/api.md gives E_FAIL S_OK, the man page S_OK"]),
    ("code_missing_in_reference", REFERENCE.replace("| `S_FALSE` | again |\n", "").replace(
        "| `S_FALSE` | again, another way |\n", ""), PAGES,
     ["Put: docs/api.md gives S_OK, the man page S_FALSE S_OK"]),
    ("page_missing", REFERENCE, {"IQEB.3": IQEB, "IQEBWatch.3": WATCH_PAGE},
     ["Start: in docs/api.md, with no man page"]),
    ("subsection_missing", REFERENCE, dict(PAGES, **{"IQEB.3": IQEB.replace(".SS AddRef and Release", "")}),
     ["AddRef: in docs/api.md, with no man page", "Release: in docs/api.md, with no man page"]),
    ("extra_page", REFERENCE, dict(PAGES, **{"Stop.3": START}),
     ["Stop: in the man pages, not in docs/api.md"]),
]


def self_test(scratch):
    failures = 0
    for case in CASES:
        name, reference, pages, expected = case[:4]
        watching = case[4] if len(case) > 4 else WATCHING
        top = os.path.join(scratch, name)
        os.makedirs(os.path.join(top, "man"), exist_ok=True)
        for old in os.listdir(os.path.join(top, "man")):
            os.remove(os.path.join(top, "man", old))
        with open(os.path.join(top, "api.md"), "w", encoding="utf-8") as f:
            f.write(reference)
        for file, text in pages.items():
            with open(os.path.join(top, "man", file), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(top, "watching.md"), "w", encoding="utf-8") as f:
            f.write(watching)
        _, problems = check(os.path.join(top, "api.md"), os.path.join(top, "watching.md"), os.path.join(top, "man"))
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
    print("man page check: all %d cases handled as expected" % len(CASES))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) not in (4, 5):
        print("usage: check_man.py API_MD WATCHING_MD MAN_DIR [GROFF] | --self-test DIR", file=sys.stderr)
        return 2
    reference, problems = check(argv[1], argv[2], argv[3], argv[4] if len(argv) == 5 else None)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("man pages: %d functions and methods, the same result codes as docs/api.md and docs/watching.md%s" % (
        len(reference), ", rendered without a warning" if len(argv) == 5 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
