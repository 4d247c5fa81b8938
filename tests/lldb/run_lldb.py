# SPDX-License-Identifier: MIT
"""Checks that lldb's `qeb` prints what gdb's `info qeb` prints, line for
line, for the gdb tests' host (tests/gdb/gdb_host.cpp):

- live, at each of the host's stops, against the lines the host expects
  there (which the gdb tests hold gdb's output against), and at the first
  stop for each expression of run_gdb.NAMED;
- on the core files gdb's gcore writes at those stops, and on those it
  writes after damaging the registry's table in each way of
  run_gdb.DAMAGED (tests/gdb/damage.py), against gdb's `info qeb` on the
  same core file.

  run_lldb.py --lldb LLDB --gdb GDB --host HOST --module MODULE --work DIR
              [--install-from BUILD --cmake CMAKE | --split --objcopy OBJCOPY
               --strip STRIP --readelf READELF | --system]

The script is imported as a user does it, `command script import
PREFIX/share/qeb/lldb/qeb.py`: from the build tree beside the module, from a
tree installed from BUILD into DIR/prefix, or, with --system, from /usr
(the packages). --split runs a stripped copy of the module with its debug
information in a separate file, found by its build ID. gdb loads its script
as tests/gdb/run_gdb.py does for the same option. A failure of `qeb` is
lldb's error, "error: " and the line gdb prints.

lldb finds its Python package only where its build put it; Debian 12's
lldb 14 needs PYTHONPATH set to its dist-packages directory
(docs/troubleshooting.md).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "gdb"))

import run_gdb  # noqa: E402 - after its directory

ERROR = "error: "
VOID = "(void *)qeb_gdb_held"


def lldb_run(lldb, work, name, commands):
    """What each command printed in lldb."""
    listing = os.path.join(work, name + ".json")
    output = os.path.join(work, name + ".out.json")
    with open(listing, "w") as file:
        json.dump(commands, file)
    if os.path.exists(output):
        os.remove(output)
    # lldb's Python finds its home from the first python3 on PATH, which
    # must be the one it was built for: the one beside lldb, not another
    # (pyenv's, a virtual environment's) that runs this script.
    path = os.environ.get("PATH", "")
    os.environ["PATH"] = os.path.dirname(shutil.which(lldb) or lldb) + os.pathsep + path
    try:
        printed = run_gdb.run([lldb, "--no-lldbinit", "--batch",
                               "-o", "command script import " + os.path.join(HERE, "session.py"),
                               "-o", "qeb-test-session %s %s" % (listing, output)])
    finally:
        os.environ["PATH"] = path
    if not os.path.exists(output):
        sys.exit("lldb ran no session (is PYTHONPATH set to lldb's dist-packages?):\n" + printed)
    with open(output) as file:
        steps = json.load(file)
    return steps, printed + "".join("(lldb) %s\n%s%s" % (s["command"], s["output"], s["error"]) for s in steps)


def text(step):
    """What a `qeb` command printed, its failure as gdb prints it: without
    lldb's "error: "."""
    error = step["error"]
    if error.startswith(ERROR):
        error = error[len(ERROR):]
    return step["output"] + error


def gdb_blocks(args, options, commands, target):
    """gdb's output of each command, by its index."""
    line = []
    for number, command in enumerate(commands):
        line += ["-ex", "echo @@ case %d\\n" % number, "-ex", command, "-ex", "echo @@ end\\n"]
    found = run_gdb.blocks(run_gdb.run([args.gdb] + options + line + target))
    return [found.get(("case", number)) for number in range(len(commands))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lldb", required=True)
    parser.add_argument("--gdb", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--work", required=True)
    run_gdb.place_arguments(parser)
    args = parser.parse_args()
    args.printers = "on"

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    options, module = run_gdb.gdb_options(args, work)
    if args.install_from:
        prefix = os.path.join(work, "prefix")
    elif args.system:
        prefix = "/usr"
    else:
        prefix = os.path.dirname(os.path.realpath(args.module))
    # The settings come before the target, whose modules' debug
    # information lldb looks for when it loads them; the script last.
    setup = []
    if args.split:
        setup.append("settings set target.debug-file-search-paths " + os.path.join(work, "split", "debug"))
    script = "command script import " + os.path.join(prefix, "share", "qeb", "lldb", "qeb.py")

    failures = []

    def compare(where, got, wanted, command):
        if got != wanted:
            failures.append("%s: `%s` printed\n%s\ninstead of\n%s" % (where, command, got, wanted))

    # gdb: the host's stops written to core files, then the first stop
    # again, damaged in each way and written to a core file each time.
    expected = os.path.join(work, "expected")
    commands = ["-ex", "break qeb_gdb_stop", "-ex", "run"]
    for phase in run_gdb.PHASES:
        commands += ["-ex", "gcore %s/core.%d" % (work, phase), "-ex", "continue"]
    live = run_gdb.run([args.gdb] + options + commands + ["--args", args.host, module, expected])
    for phase in run_gdb.PHASES:
        if not os.path.exists("%s/core.%d" % (work, phase)):
            sys.exit("gdb wrote no core file at stop %d:\n%s" % (phase, live))
    with open(expected + ".1") as file:
        checked = "registries let go by Finalize: none" in file.read().splitlines()
    damaged = [(kind, pattern) for kind, needs_checked, pattern in run_gdb.DAMAGED if checked or not needs_checked]
    commands = ["-ex", "break qeb_gdb_stop", "-ex", "run", "-ex", "source " + os.path.join(HERE, os.pardir, "gdb", "damage.py")]
    for number, (kind, _) in enumerate(damaged):
        commands += ["-ex", "qeb-test-damage " + kind, "-ex", "gcore %s/core.damage.%d" % (work, number),
                     "-ex", "qeb-test-repair"]
    run_gdb.run([args.gdb] + options + commands + ["-ex", "kill", "--args", args.host, module, expected + ".damage"])

    # Each core file in gdb and in lldb; a registry named by a void *, which
    # lldb would read as its dynamic type, the whole object.
    named = [expression for expression, _ in run_gdb.NAMED]
    each = ["", "qeb_gdb_held", VOID]
    cores = [("core.%d" % phase, each + (named if phase == 1 else [])) for phase in run_gdb.PHASES]
    cores += [("core.damage.%d" % number, [""]) for number in range(len(damaged))]
    for core, expressions in cores:
        path = os.path.join(work, core)
        wanted = gdb_blocks(args, options, [("info qeb " + e).strip() for e in expressions], [args.host, path])
        start = setup + ["target create --core %s %s" % (path, args.host), script]
        steps, printed = lldb_run(args.lldb, work, core, start + [("qeb " + e).strip() for e in expressions])
        compare("core file %s, importing qeb.py" % core, text(steps[len(start) - 1]), "", script)
        for step, gdb_text in zip(steps[len(start):], wanted):
            if gdb_text is None or not gdb_text.strip():
                failures.append("core file %s: gdb printed nothing for `info qeb%s`" % (core, step["command"][3:]))
            compare("core file %s, against gdb" % core, text(step), gdb_text, step["command"])
    # The damage said as the gdb tests want it, by both.
    with open(expected + ".damage.1") as file:
        listing = file.read().splitlines()
    for number, (kind, pattern) in enumerate(damaged):
        with open(os.path.join(work, "core.damage.%d.out.json" % number)) as file:
            got = text(json.load(file)[-1])
        if not re.fullmatch(run_gdb.damaged_output(listing, module, kind, pattern), got):
            failures.append("core file core.damage.%d (%s): `qeb` printed\n%s" % (number, kind, got))

    # lldb live, against what the host expects at each stop.
    expected = os.path.join(work, "expected-lldb")
    start = setup + ["target create " + args.host, script]
    commands = start + ["breakpoint set --name qeb_gdb_stop", "process launch -- %s %s" % (module, expected)]
    for phase in run_gdb.PHASES:
        commands += ["qeb", "qeb qeb_gdb_held", "qeb " + VOID] + (["qeb " + e for e in named] if phase == 1 else [])
        commands += ["continue"]
    steps, printed = lldb_run(args.lldb, work, "live", commands)
    compare("live process, importing qeb.py", text(steps[len(start) - 1]), "", script)
    queries = iter(step for step in steps if step["command"].split()[0] == "qeb")
    for phase in run_gdb.PHASES:
        if not os.path.exists("%s.%d" % (expected, phase)):
            failures.append("live process: the host never reached stop %d under lldb:\n%s" % (phase, printed))
            break
        for suffix, command in (("", "qeb"), (".named", "qeb qeb_gdb_held")):
            with open("%s%s.%d" % (expected, suffix, phase)) as file:
                registry = file.read()
            step = next(queries)
            compare("live process, stop %d" % phase, text(step), registry, command)
        compare("live process, stop %d" % phase, text(next(queries)),
                registry.replace("named by qeb_gdb_held", "named by " + VOID), "qeb " + VOID)
        for expression, line in run_gdb.NAMED if phase == 1 else ():
            wanted = line + "\n" if line is not None else registry.replace("named by qeb_gdb_held", "named by " + expression)
            compare("live process, stop 1", text(next(queries)), wanted, "qeb " + expression)

    if failures:
        sys.exit("\n".join(failures) + "\n\nlldb's whole output (live process):\n" + printed)
    print("`qeb` printed what `info qeb` prints at %d stops, live and on %d core files (%d of them damaged), "
          "for %d expressions" % (len(run_gdb.PHASES), len(cores), len(damaged), len(named)))


if __name__ == "__main__":
    main()
