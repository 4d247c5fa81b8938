# SPDX-License-Identifier: MIT
"""An lldb command for the lldb tests, loaded with `command script import`:

  qeb-test-session COMMANDS OUTPUT

runs each command of the JSON list COMMANDS, in order and synchronously (a
`run` or `continue` returns at the next stop), and writes to OUTPUT, as
JSON, what each printed: [{"command", "output", "error"}]. Each command's
own output is kept apart from lldb's, and from the other commands', which
the command line's mixed streams would not do. A failing command does not
end the list.
"""

import json

import lldb


def session(debugger, argument, context, result, internal_dict):
    commands, output = argument.split()
    with open(commands) as file:
        commands = json.load(file)
    debugger.SetAsync(False)
    interpreter = debugger.GetCommandInterpreter()
    found = []
    for command in commands:
        returned = lldb.SBCommandReturnObject()
        # The context as it is now: the one this command started in had
        # no process yet.
        target = debugger.GetSelectedTarget()
        frame = target.GetProcess().GetSelectedThread().GetSelectedFrame()
        now = lldb.SBExecutionContext(frame) if frame.IsValid() else lldb.SBExecutionContext(target)
        interpreter.HandleCommand(command, now, returned)
        found.append({"command": command, "output": returned.GetOutput() or "", "error": returned.GetError() or ""})
    with open(output, "w") as file:
        json.dump(found, file, indent=1)


def __lldb_init_module(debugger, internal_dict):
    debugger.HandleCommand("command script add -f %s.session qeb-test-session" % __name__)
