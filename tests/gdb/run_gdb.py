# SPDX-License-Identifier: MIT
"""Runs qeb_gdb_host under gdb in batch mode and checks what `info qeb`
prints at each of the host's stops, first in the live process and then in a
core file written there (gcore), against the lines the host expects.

  run_gdb.py --gdb GDB --host HOST --module MODULE --work DIR --printers on|off
             [--install-from BUILD --cmake CMAKE]

The extension must come in by gdb's auto-load, never by hand: from beside the
module in the build tree, or, with --install-from, from the auto-load
directory of a tree installed from BUILD into DIR/prefix. --printers says
whether the standard library's pretty printers are loaded as well (gdb's
default on Debian) or kept out; either way the output must be the same.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys

PHASES = (1, 2, 3)
TIMEOUT = 60  # seconds for each gdb run


def run(command):
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        sys.exit("timed out after %d s: %s" % (TIMEOUT, " ".join(command)))
    return result.stdout.decode(errors="replace")


def blocks(output):
    """The text between each "@@ phase N" or "@@ named N" marker and the next
    "@@ end", by ("phase" or "named", N)."""
    found, phase, lines = {}, None, []
    for line in output.splitlines(keepends=True):
        if line.startswith("@@ phase ") or line.startswith("@@ named "):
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
    parser.add_argument("--install-from")
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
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
    else:
        options += ["-iex", "add-auto-load-safe-path " + os.path.dirname(os.path.realpath(module))]
    if args.printers == "off":
        # The libstdc++ printers come from $datadir/auto-load, the default
        # scripts directory; the extension beside the module or in the
        # installed tree is still found.
        if args.install_from:
            options += ["-iex", "set auto-load scripts-directory " + scripts]
        else:
            options += ["-iex", "set auto-load scripts-directory " + os.path.join(work, "no-scripts")]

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

    if failures:
        sys.exit("\n".join(failures) + "\n\ngdb's whole output (live process):\n" + live)
    print("`info qeb` printed what was expected at %d stops, live and from core files" % len(PHASES))


if __name__ == "__main__":
    main()
