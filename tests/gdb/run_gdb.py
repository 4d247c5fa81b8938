# SPDX-License-Identifier: MIT
"""Runs qeb_gdb_host under gdb in batch mode and checks what `info qeb`
prints at each of the host's stops, first in the live process and then in a
core file written there (gcore), against the lines the host expects.

  run_gdb.py --gdb GDB --host HOST --module MODULE --work DIR --printers on|off
             [--install-from BUILD --cmake CMAKE | --split --objcopy OBJCOPY
              --strip STRIP --readelf READELF | --system]

The extension must come in by gdb's auto-load, never by hand: from beside the
module in the build tree, or, with --install-from, from the auto-load
directory of a tree installed from BUILD into DIR/prefix, or, with
--system, from gdb's own auto-load directory, where an installed package
put it. --split runs a stripped copy of the module, its debug information
in a separate file under a .build-id directory as a distribution installs
it. --printers says whether the standard library's pretty printers are
loaded as well (gdb's default on Debian) or kept out; either way the output
must be the same.

Then, at the first stop, live and in a core file: `info qeb EXPRESSION` for
the expressions of NAMED, each of which prints the registry or one line that
says why not; and `info qeb` on the registry's table damaged in each way of
DAMAGED (tests/gdb/damage.py), live and in a core file written while it was
damaged, which must end in one line that says so instead of looping or
showing wrong entries.
"""

import argparse
import glob
import os
import re
import shutil
import struct
import subprocess
import sys

PHASES = (1, 2, 3)
TIMEOUT = 60  # seconds for each gdb run
HERE = os.path.dirname(os.path.abspath(__file__))

# `info qeb EXPRESSION` at the first stop, where qeb_gdb_held and
# qeb_gdb_ptr point to the first registry: REGISTRY for that registry's
# lines (as for qeb_gdb_held, named by EXPRESSION), or the one line.
REGISTRY = None
HIGHEST = "0x" + "f" * (2 * struct.calcsize("P") - 1) + "8"
NAMED = (
    ("qeb_gdb_ptr", REGISTRY),
    ("qeb_gdb_holder", REGISTRY),
    ("*(IUnknown *)qeb_gdb_held", REGISTRY),
    ("(unsigned long)qeb_gdb_held", REGISTRY),
    ("0", "no registry named by 0: a null pointer"),
    ("qeb_gdb_empty", "no registry named by qeb_gdb_empty: a null pointer"),
    ("(IQEB *)0x10", "no registry named by (IQEB *)0x10: cannot read memory at 0x10"),
    ("(IQEB *)-1", "no registry named by (IQEB *)-1: 0x%s is not aligned to %d bytes, as a registry is"
     % ("f" * (2 * struct.calcsize("P")), struct.calcsize("P"))),
    ("(IQEB *)-%d" % struct.calcsize("P"), "no registry named by (IQEB *)-%d: cannot read memory at %s"
     % (struct.calcsize("P"), HIGHEST)),
    ("-%d" % struct.calcsize("P"), "no registry named by -%d: cannot read memory at %s"
     % (struct.calcsize("P"), HIGHEST)),
    ("nosuch", 'no registry named by nosuch: No symbol "nosuch" in current context.'),
    ("1.5", "no registry named by 1.5: its type double is not a pointer"),
    ("qeb_gdb_stop", "no registry named by qeb_gdb_stop: its type void (int) is not a pointer"),
    ("IID_IUnknown", "no registry named by IID_IUnknown: its type const GUID holds no pointer"),
)

# Damage done at the first stop (tests/gdb/damage.py), whether it needs the
# checked build, and what `info qeb` must say of it after "qeb module M: ".
NODE = "node 0x[0-9a-f]+"
DAMAGED = (
    ("leaf-to-itself", False, r"its table looks damaged: %s is reached again \(a cycle\)" % NODE),
    ("leaf-to-root", False, r"its table looks damaged: %s is reached again \(a cycle\)" % NODE),
    # libstdc++'s walk comes back to the leaf; libc++'s climbs to it again.
    ("parent-to-itself", False, r"its table looks damaged: %s (comes twice|is reached again) \(a cycle\)" % NODE),
    ("count-too-small", False, "its table looks damaged: it has more nodes than the 2 entries it records"),
    ("count-too-large", False, "its table looks damaged: it records 5 entries, 4 found"),
    ("count-huge", False, "its table looks damaged: it records %d entries" % (1 << 40)),
    ("live-list-to-itself", True,
     r"the list of live registries looks damaged: link 0x[0-9a-f]+ comes twice \(a cycle\)"),
    # The object's table, in every line of the object stored under {0000...}.
    ("object-no-pointer", False, re.escape("<no symbol for table 0x12: no pointer>")),
    ("object-in-no-file", False, re.escape("<no symbol for table 0x100000000000: in no loaded file>")),
)
OBJECT_KEY = "  {00000000-0000-0000-0000-000000000000} "


def run(command, must_succeed=False):
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        sys.exit("timed out after %d s: %s" % (TIMEOUT, " ".join(command)))
    output = result.stdout.decode(errors="replace")
    if must_succeed and result.returncode != 0:
        sys.exit("%s failed (exit status %d):\n%s" % (" ".join(command), result.returncode, output))
    return output


def blocks(output):
    """The text between each "@@ KIND N" marker ("phase", "named", "case",
    "damage") and the next "@@ end", by (KIND, N)."""
    found, phase, lines = {}, None, []
    for line in output.splitlines(keepends=True):
        if line.startswith("@@ ") and not line.startswith("@@ end"):
            phase, lines = (line.split()[1], int(line.split()[2])), []
        elif line.startswith("@@ end") and phase is not None:
            found[phase] = "".join(lines)
            phase = None
        elif phase is not None:
            lines.append(line)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gdb", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--printers", choices=("on", "off"), required=True)
    place_arguments(parser)
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    options, module = gdb_options(args, work)

    expected = os.path.join(work, "expected")
    commands = os.path.join(work, "commands.gdb")
    with open(commands, "w") as file:
        file.write("break qeb_gdb_stop\nrun\n")
        for phase in PHASES:
            file.write("echo @@ phase %d\\n\ninfo qeb\necho @@ end\\n\n" % phase)
            file.write("echo @@ named %d\\n\ninfo qeb qeb_gdb_held\necho @@ end\\n\n" % phase)
            file.write("echo @@ printers %d\\n\ninfo pretty-printer\necho @@ end\\n\n" % phase)
            file.write("gcore %s/core.%d\ncontinue\n" % (work, phase))

    failures = []

    def check(where, output):
        found = blocks(output)
        for phase in PHASES:
            for kind, command, name in (("phase", "info qeb", "%s.%d"), ("named", "info qeb qeb_gdb_held", "%s.named.%d")):
                if not os.path.exists(name % (expected, phase)):
                    # An error in a command ends gdb's command file.
                    failures.append("%s: the host never reached stop %d" % (where, phase))
                    return
                with open(name % (expected, phase)) as file:
                    wanted = file.read()
                got = found.get((kind, phase))
                if got != wanted:
                    failures.append("%s, stop %d: `%s` printed\n%s\ninstead of\n%s" % (where, phase, command, got, wanted))

    live = run([args.gdb] + options + ["-x", commands, "--args", args.host, module, expected])
    check("live process", live)
    # With the printers on, the libstdc++ ones must really be loaded.
    printers = [line for line in live.splitlines() if "libstdc++" in line]
    if (args.printers == "on") != bool(printers):
        failures.append("libstdc++ pretty printers %s, wanted %s:\n%s" % (
            "loaded" if printers else "not loaded", args.printers, live))

    core = ""
    for phase in PHASES:
        core += run(
            [args.gdb] + options
            + ["-ex", "echo @@ phase %d\\n" % phase, "-ex", "info qeb", "-ex", "echo @@ end\\n",
               "-ex", "echo @@ named %d\\n" % phase, "-ex", "info qeb qeb_gdb_held", "-ex", "echo @@ end\\n",
               args.host, "%s/core.%d" % (work, phase)]
        )
    check("core file", core)

    damage = 0
    if not failures:
        more, damage = first_stop(args, options, work, module, expected)
        failures += more

    if failures:
        sys.exit("\n".join(failures) + "\n\ngdb's whole output (live process):\n" + live)
    print("`info qeb` printed what was expected at %d stops, live and from core files, for %d expressions "
          "and %d kinds of damage" % (len(PHASES), len(NAMED), damage))


def place_arguments(parser):
    """The arguments that say where the module is loaded from."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--install-from")
    where.add_argument("--split", action="store_true")
    where.add_argument("--system", action="store_true")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--objcopy", default="objcopy")
    parser.add_argument("--strip", default="strip")
    parser.add_argument("--readelf", default="readelf")


def gdb_options(args, work):
    """gdb's options for the module of args, loaded as args say (see the
    top of this file), and the path of the module to run."""
    module = os.path.abspath(args.module)
    options = ["-nx", "-batch", "-iex", "set pagination off", "-iex", "set confirm off"]
    if args.install_from:
        prefix = os.path.join(work, "prefix")
        output = run([args.cmake, "--install", args.install_from, "--prefix", prefix])
        installed = glob.glob(os.path.join(prefix, "lib*", "**", "libqeb.so.1"), recursive=True)
        if len(installed) != 1:
            sys.exit("no libqeb.so.1 installed under %s:\n%s" % (prefix, output))
        module = installed[0]
        scripts = os.path.join(prefix, "share", "gdb", "auto-load")
        options += ["-iex", "add-auto-load-safe-path " + scripts, "-iex", "add-auto-load-scripts-directory " + scripts]
    elif args.split:
        module = split(args, module, os.path.join(work, "split"))
        options += ["-iex", "add-auto-load-safe-path " + os.path.dirname(module),
                    "-iex", "set debug-file-directory " + os.path.join(work, "split", "debug")]
    elif not args.system:
        options += ["-iex", "add-auto-load-safe-path " + os.path.dirname(os.path.realpath(module))]
    if args.printers == "off":
        # The libstdc++ printers come from $datadir/auto-load, the default
        # scripts directory; the extension beside the module or in the
        # installed tree is still found.
        if args.install_from:
            options += ["-iex", "set auto-load scripts-directory " + scripts]
        else:
            options += ["-iex", "set auto-load scripts-directory " + os.path.join(work, "no-scripts")]
    return options, module


def split(args, module, directory):
    """A stripped copy of the module in DIRECTORY/lib, under the module's
    file name, with the extension beside it, and its debug information in
    DIRECTORY/debug/.build-id/NN/REST.debug; the copy's path."""
    real = os.path.realpath(module)
    library = os.path.join(directory, "lib")
    os.makedirs(library)
    copy = os.path.join(library, os.path.basename(real))
    shutil.copy(real, copy)
    notes = run([args.readelf, "-n", copy], must_succeed=True)
    found = re.search(r"Build ID: ([0-9a-f]{3,})", notes)
    if not found:
        sys.exit("%s has no build ID:\n%s" % (real, notes))
    build_id = found.group(1)
    debug = os.path.join(directory, "debug", ".build-id", build_id[:2], build_id[2:] + ".debug")
    os.makedirs(os.path.dirname(debug))
    # As Debian's dh_strip does it.
    run([args.objcopy, "--only-keep-debug", copy, debug], must_succeed=True)
    run([args.strip, "--remove-section=.comment", "--strip-unneeded", copy], must_succeed=True)
    sections = run([args.readelf, "-S", "-W", copy], must_succeed=True)
    if ".debug_info" in sections or ".symtab" in sections:
        sys.exit("%s still has its debug information or symbols after strip:\n%s" % (copy, sections))
    shutil.copy(real + "-gdb.py", copy + "-gdb.py")
    # The walker it imports, where it looks beside the library.
    walker = os.path.join("share", "qeb", "debugger")
    shutil.copytree(os.path.join(os.path.dirname(real), walker), os.path.join(library, walker))
    if os.path.basename(module) != os.path.basename(real):
        os.symlink(os.path.basename(real), os.path.join(library, os.path.basename(module)))
    return os.path.join(library, os.path.basename(module))


def damaged_output(listing, module, kind, pattern):
    """The pattern of what `info qeb` prints on the damage KIND at the
    first stop, whose undamaged lines are listing: before the line that
    names the damage, what was read undamaged, the module's line, and for
    the list the registry the module holds. For an object damaged, the
    whole listing, each line of that object ending in pattern."""
    if kind.startswith("object-"):
        wanted = ""
        for line in listing:
            if line.startswith(OBJECT_KEY):
                wanted += re.escape(line[:line.rindex(" <") + 1]) + pattern + "\n"
            else:
                wanted += re.escape(line) + "\n"
        return wanted
    before = listing[:1] if kind != "live-list-to-itself" else listing[:-1]
    if kind != "live-list-to-itself":
        registry = listing[1].split(", held by the module:")[0]
        pattern = re.escape(registry + ", held by the module: ") + pattern
    wanted = re.escape("".join(line + "\n" for line in before))
    return wanted + re.escape("qeb module %s: " % module) + pattern + "\n"


def first_stop(args, options, work, module, expected):
    """The expressions of NAMED and the damage of DAMAGED at the first stop,
    live and in core files; the failures, and how many kinds of damage."""
    # What the host expected at its first stop, in the first run (which
    # wrote core.1) and in this one: the addresses on its stack differ.
    def read(name):
        with open(name) as file:
            return file.read()

    named = {"core file": read(expected + ".named.1")}
    checked = "registries let go by Finalize: none" in read(expected + ".1").splitlines()
    damaged = [(kind, pattern) for kind, needs_checked, pattern in DAMAGED if checked or not needs_checked]

    def named_commands():
        commands = []
        for number, (expression, _) in enumerate(NAMED):
            commands += ["-ex", "echo @@ case %d\\n" % number, "-ex", "info qeb " + expression, "-ex", "echo @@ end\\n"]
        return commands

    def info_qeb(number):
        return ["-ex", "echo @@ damage %d\\n" % number, "-ex", "info qeb", "-ex", "echo @@ end\\n"]

    commands = ["-ex", "break qeb_gdb_stop", "-ex", "run", "-ex", "source " + os.path.join(HERE, "damage.py")]
    commands += named_commands()
    for number, (kind, _) in enumerate(damaged):
        commands += ["-ex", "qeb-test-damage " + kind] + info_qeb(number)
        commands += ["-ex", "gcore %s/core.damage.%d" % (work, number), "-ex", "qeb-test-repair"]
    commands += ["-ex", "kill"]
    live = run([args.gdb] + options + commands + ["--args", args.host, module, expected + ".cases"])
    core = run([args.gdb] + options + named_commands() + [args.host, "%s/core.1" % work])
    cores = ""
    for number in range(len(damaged)):
        cores += run([args.gdb] + options + info_qeb(number) + [args.host, "%s/core.damage.%d" % (work, number)])
    if not os.path.exists(expected + ".cases.named.1"):
        return ["live process: the host never reached stop 1 in the run for the expressions:\n" + live], 0
    named["live process"] = read(expected + ".cases.named.1")
    # The damage was done in this run, and its cores written then.
    listing = read(expected + ".cases.1").splitlines()

    failures = []
    for where, output in (("live process", live), ("core file", core)):
        found = blocks(output)
        for number, (expression, line) in enumerate(NAMED):
            if line is None:
                wanted = named[where].replace("named by qeb_gdb_held", "named by " + expression)
            else:
                wanted = line + "\n"
            got = found.get(("case", number))
            if got != wanted:
                failures.append("%s, stop 1: `info qeb %s` printed\n%s\ninstead of\n%s" % (where, expression, got, wanted))
    for where, output in (("live process", live), ("core file written then", cores)):
        found = blocks(output)
        for number, (kind, pattern) in enumerate(damaged):
            wanted = damaged_output(listing, module, kind, pattern)
            got = found.get(("damage", number))
            if got is None or not re.fullmatch(wanted, got):
                failures.append("%s, stop 1, damage %s: `info qeb` printed\n%s\ninstead of\n%s"
                                % (where, kind, got, wanted))
    if failures:
        failures.append("gdb's whole output at the first stop (live process):\n" + live)
    return failures, len(damaged)


if __name__ == "__main__":
    main()
