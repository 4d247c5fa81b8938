# SPDX-License-Identifier: MIT
"""lldb support for the qeb module: `qeb` shows what is registered.

  (lldb) command script import /usr/share/qeb/lldb/qeb.py
  (lldb) qeb [EXPRESSION]

It prints what gdb's `info qeb` prints for the same process, live or in a
core file, line for line: the reading and the lines are qeb_walker's
(share/qeb/debugger/qeb_walker.py, tools/debugger/ in the source tree),
which gdb's script shares; this file only gives it lldb's memory, symbols,
expressions and modules. It needs the module's debug information, as gdb's
does.
"""

import os
import re
import runpy
import types

import lldb


def _load_walker():
    """qeb_walker, from share/qeb/debugger beside this file's share/qeb/lldb
    (installed, and in the build tree) or from tools/debugger beside
    tools/lldb (the source tree)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "debugger", "qeb_walker.py")
    if not os.path.exists(path):
        return None, "qeb: cannot load the command: %s not found" % os.path.normpath(path)
    return types.SimpleNamespace(**runpy.run_path(path)), None


walker, _MISSING = _load_walker()
# What cannot be read is found out from each call's result, not from an
# exception of lldb's.
ERRORS = ()

_CLASSES = {
    lldb.eTypeClassPointer: "pointer",
    lldb.eTypeClassArray: "array",
    lldb.eTypeClassEnumeration: "integer",
    lldb.eTypeClassStruct: "struct",
    lldb.eTypeClassClass: "struct",
    lldb.eTypeClassUnion: "struct",
    lldb.eTypeClassFunction: "function",
}


def _kind(type_):
    kind = _CLASSES.get(type_.GetTypeClass(), "other")
    flags = type_.GetTypeFlags()
    if kind == "other" and flags & lldb.eTypeIsScalar and not flags & lldb.eTypeIsFloat:
        return "integer"
    return kind


def _type(type_, name=None):
    canonical = type_.GetCanonicalType()
    kind = _kind(canonical)

    def members():
        found = []
        for index in range(canonical.GetNumberOfDirectBaseClasses()):
            base = canonical.GetDirectBaseClassAtIndex(index)
            found.append(walker.Member(base.GetName(), base.GetOffsetInBytes(), _type(base.GetType()), True))
        for index in range(canonical.GetNumberOfFields()):
            field = canonical.GetFieldAtIndex(index)
            found.append(walker.Member(field.GetName(), field.GetOffsetInBytes(), _type(field.GetType())))
        return found

    def target():
        return _type(canonical.GetPointeeType() if kind == "pointer" else canonical.GetArrayElementType())

    def arguments(index):
        if index >= canonical.GetNumberOfTemplateArguments():
            return None
        return _type(canonical.GetTemplateArgumentType(index))

    return walker.Type(
        name or type_.GetDisplayTypeName(),
        canonical.GetUnqualifiedType().GetName(),
        kind,
        canonical.GetByteSize(),
        target=target if kind in ("pointer", "array") else None,
        members=members if kind == "struct" else None,
        arguments=arguments,
    )


def _variables(target, module, name):
    """The module's variables of that name. After gcc's link-time
    optimisation lldb 14 names a variable's definition "(anonymous)" (its
    name is on the declaration it points to), and finds it only by a
    pattern: the last part of the name, in this module."""
    found = module.FindGlobalVariables(target, name, 8)
    if found.GetSize():
        return [found.GetValueAtIndex(index) for index in range(found.GetSize())]
    return [value for value in _by_pattern(target, name) if value.GetAddress().GetModule() == module]


def _by_pattern(target, name):
    last = name.rpartition("::")[2]
    found = target.FindGlobalVariables("(^|::)%s$" % re.escape(last), 64, lldb.eMatchTypeRegex)
    return [found.GetValueAtIndex(index) for index in range(found.GetSize()) if found.GetValueAtIndex(index).IsValid()]


class _Module:
    """walker.Module, for one lldb module."""

    def __init__(self, target, module):
        self.target = target
        self.module = module
        self.name = module.GetFileSpec().fullpath

    def static(self, name):
        for value in _variables(self.target, self.module, name):
            address = value.GetLoadAddress()
            if address != lldb.LLDB_INVALID_ADDRESS:
                return walker.Value(_type(value.GetType()), address)
        return None

    def lookup(self, name):
        type_ = self.module.FindFirstType(name)
        return _type(type_) if type_.IsValid() else None


class _Lldb:
    """walker.Debugger, for lldb."""

    def __init__(self, target, frame):
        self.target = target
        self.process = target.GetProcess()
        self.frame = frame
        self.pointer_size = target.GetAddressByteSize()

    def read(self, address, size):
        error = lldb.SBError()
        data = self.process.ReadMemory(address, size, error) if size else b""
        if error.Fail() or data is None or len(data) != size:
            raise walker.Unreadable(address)
        return data

    def symbol(self, address):
        symbol = self.target.ResolveLoadAddress(address).GetSymbol()
        if not symbol.IsValid() or not symbol.GetName():
            return None
        offset = address - symbol.GetStartAddress().GetLoadAddress(self.target)
        return "<%s+%d>" % (symbol.GetName(), offset) if offset else "<%s>" % symbol.GetName()

    def in_file(self, address):
        return self.target.ResolveLoadAddress(address).GetModule().IsValid()

    def _evaluate(self, expression):
        # Static types throughout: lldb's dynamic ones would read a void *
        # to a registry's IQEB as a pointer to the whole object.
        options = lldb.SBExpressionOptions()
        options.SetFetchDynamicValue(lldb.eNoDynamicValues)
        options.SetTimeoutInMicroSeconds(10 * 1000 * 1000)
        options.SetTryAllThreads(False)
        if self.frame.IsValid():
            return self.frame.EvaluateExpression(expression, options)
        return self.target.EvaluateExpression(expression, options)

    def evaluate(self, expression):
        # A variable first, which keeps its declared type (const GUID, not
        # the expression's GUID); then the expression.
        value = lldb.SBValue()
        if self.frame.IsValid():
            value = self.frame.GetValueForVariablePath(expression, lldb.eNoDynamicValues)
        if not value.IsValid() or value.GetError().Fail():
            value = self._evaluate(expression)
        error = value.GetError()
        if error.Fail() or not value.IsValid():
            raise walker.QebError(_expression_error(error.GetCString() or "it cannot be evaluated"))
        if value.GetType().IsReferenceType():
            value = value.Dereference()
        type_ = _type(value.GetType(), value.GetDisplayTypeName())
        number = None
        if type_.kind == "pointer" or type_.kind == "integer":
            signed = value.GetType().GetCanonicalType().GetTypeFlags() & lldb.eTypeIsSigned
            number = value.GetValueAsSigned() if signed else value.GetValueAsUnsigned()
        address = value.GetLoadAddress()
        if address == lldb.LLDB_INVALID_ADDRESS and type_.kind == "struct":
            # On a core file lldb computes *p in its own memory.
            found = self._evaluate("&(%s)" % expression)
            if found.GetError().Success() and found.GetType().IsPointerType():
                address = found.GetValueAsUnsigned()
        return walker.Value(type_, address if address != lldb.LLDB_INVALID_ADDRESS else None, number)

    def modules(self):
        target = self.target
        found = [module for module in target.module_iter() if module.FindGlobalVariables(target, walker.SLOT, 1).GetSize()]
        for value in [] if found else _by_pattern(target, walker.SLOT):
            if value.GetAddress().GetModule() not in found:
                found.append(value.GetAddress().GetModule())
        return [_Module(target, module) for module in found]


def _expression_error(text):
    """lldb's error, in one line; an unknown name in gdb's words."""
    unknown = re.search(r"use of undeclared identifier '([^']*)'", text)
    if unknown:
        return 'No symbol "%s" in current context.' % unknown.group(1)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    errors = [re.sub(r"^error: (<[^>]*>:\d+:\d+: )?", "", line) for line in lines if line.startswith("error:")]
    return (errors or lines or [text])[0]


def qeb(debugger, command, context, result, internal_dict):
    def made():
        target = context.GetTarget()
        return _Lldb(target if target.IsValid() else debugger.GetSelectedTarget(), context.GetFrame())

    lines, error = walker.report(made, ERRORS, "qeb", command)
    for line in lines:
        result.AppendMessage(line)
    if error is not None:
        result.SetError(error)


def __lldb_init_module(debugger, internal_dict):
    if _MISSING:
        print(_MISSING)
        return
    qeb.__doc__ = walker.HELP % {"command": "qeb"}
    summary = walker.HELP.splitlines()[0]
    debugger.HandleCommand('command script add --help "%s" -f %s.qeb qeb' % (summary, __name__))
