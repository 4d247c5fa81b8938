# SPDX-License-Identifier: MIT
"""gdb support for the qeb module: `info qeb` shows what is registered.

gdb loads this file by itself when it loads libqeb.so.1, from its auto-load
directory (installed as share/gdb/auto-load/<libdir>/libqeb.so.1.1.0-gdb.py)
or from beside the library in the build tree; `source tools/gdb/qeb.py`
loads it by hand. It works on a live process and on a core file, and needs
the module's debug information: a Debug or RelWithDebInfo build, or a
stripped library with its debug information in a separate file, as a
distribution's debug-symbols package installs it
(/usr/lib/debug/.build-id/NN/REST.debug).

What it reads and prints is qeb_walker's (tools/debugger/qeb_walker.py,
installed as share/qeb/debugger/qeb_walker.py), which lldb's `qeb` shares;
this file only gives it gdb's memory, symbols, expressions and objfiles.
"""

import os
import re
import runpy
import types

import gdb


def _load_walker():
    """qeb_walker, from beside the library in the build tree, from the
    source tree, or from the installed tree's share/qeb/debugger."""
    here = os.path.dirname(os.path.abspath(__file__))
    datadir = here.rpartition(os.sep + os.path.join("gdb", "auto-load") + os.sep)[0]
    places = [os.path.join(here, "share", "qeb", "debugger"), os.path.join(here, os.pardir, "debugger")]
    if datadir:
        places.append(os.path.join(datadir, "qeb", "debugger"))
    for place in places:
        path = os.path.join(place, "qeb_walker.py")
        if os.path.exists(path):
            return types.SimpleNamespace(**runpy.run_path(path)), None
    return None, "qeb: cannot load info qeb: qeb_walker.py not found in %s" % ", ".join(map(os.path.normpath, places))


walker, _MISSING = _load_walker()

_KINDS = {
    gdb.TYPE_CODE_PTR: "pointer",
    gdb.TYPE_CODE_ARRAY: "array",
    gdb.TYPE_CODE_INT: "integer",
    gdb.TYPE_CODE_ENUM: "integer",
    gdb.TYPE_CODE_BOOL: "integer",
    gdb.TYPE_CODE_CHAR: "integer",
    gdb.TYPE_CODE_STRUCT: "struct",
    gdb.TYPE_CODE_UNION: "struct",
    gdb.TYPE_CODE_FUNC: "function",
}


def _type(type_):
    stripped = type_.strip_typedefs()
    kind = _KINDS.get(stripped.code, "other")

    def members():
        return [
            walker.Member(field.name, field.bitpos // 8, _type(field.type), field.is_base_class, field.artificial)
            for field in stripped.fields()
            if hasattr(field, "bitpos")
        ]

    def arguments(index):
        try:
            argument = stripped.template_argument(index)
        except (RuntimeError, gdb.error):
            return None
        return _type(argument) if isinstance(argument, gdb.Type) else None

    return walker.Type(
        str(type_),
        stripped.unqualified().name,
        kind,
        stripped.sizeof,
        target=(lambda: _type(stripped.target())) if kind in ("pointer", "array") else None,
        members=members if kind == "struct" else None,
        arguments=arguments,
    )


class _Module:
    """walker.Module, for gdb: the objfile of the library, which names it,
    and the objfile of its debug information, which is the same one or, for
    a stripped library, a separate .debug file."""

    def __init__(self, library, symbols):
        self.library = library
        self.symbols = symbols
        self.name = library.filename
        self.block = symbols.lookup_static_symbol(walker.SLOT).symtab.static_block()

    def static(self, name):
        """After gcc's link-time optimisation a static variable has two
        entries in the debug information: the declaration, without a
        location, which Objfile.lookup_static_symbol finds, and the
        definition, with one."""
        symbols = [s for s in gdb.lookup_static_symbols(name) if s.symtab.objfile == self.symbols]
        symbols.append(self.symbols.lookup_global_symbol(name))
        for symbol in symbols:
            if symbol is not None and not symbol.value().is_optimized_out:
                value = symbol.value()
                if value.address is not None:
                    return walker.Value(_type(value.type), int(value.address))
        return None

    def lookup(self, name):
        try:
            return _type(gdb.lookup_type(name, self.block).strip_typedefs())
        except gdb.error:
            return None


class _Gdb:
    """walker.Debugger, for gdb."""

    errors = (gdb.error,)

    def __init__(self):
        self.pointer_size = gdb.lookup_type("void").pointer().sizeof

    def read(self, address, size):
        try:
            return gdb.selected_inferior().read_memory(address, size)
        except gdb.MemoryError:
            raise walker.Unreadable(address)

    def symbol(self, address):
        # Demangled, as "vtable for Class", whatever the user set.
        demangle = gdb.parameter("print asm-demangle")
        gdb.execute("set print asm-demangle on", to_string=True)
        try:
            pointer = gdb.Value(address).cast(gdb.lookup_type("void").pointer())
            text = pointer.format_string(format="a", raw=True)
        finally:
            gdb.execute("set print asm-demangle %s" % ("on" if demangle else "off"), to_string=True)
        start = text.find("<")
        return text[start:] if start >= 0 else None

    def in_file(self, address):
        # The sections of the loaded files, as `info files` lists them; a
        # core file's own sections (load1, load2a, ...) hold any memory.
        try:
            text = gdb.execute("info files", to_string=True)
        except gdb.error:
            return None
        sections = re.findall(r"^\s*0x([0-9a-f]+) - 0x([0-9a-f]+) is (\S+)", text, re.MULTILINE)
        sections = [(int(start, 16), int(end, 16)) for start, end, name in sections if not re.match(r"load\d", name)]
        if not sections:
            return None
        return any(start <= address < end for start, end in sections)

    def evaluate(self, expression):
        value = gdb.parse_and_eval(expression)
        while value.type.strip_typedefs().code in (gdb.TYPE_CODE_REF, gdb.TYPE_CODE_RVALUE_REF):
            value = value.referenced_value()
        type_ = _type(value.type)
        number = int(value) if type_.kind in ("pointer", "integer") else None
        return walker.Value(type_, int(value.address) if value.address is not None else None, number)

    def modules(self):
        """A stripped library and its separate debug information are two
        objfiles of one module."""
        modules = []
        for objfile in gdb.objfiles():
            if not objfile.is_valid():
                continue
            symbol = objfile.lookup_static_symbol(walker.SLOT)
            if symbol is None:
                continue
            symbols = symbol.symtab.objfile
            library = symbols.owner if symbols.owner is not None else symbols
            if not any(module.library == library for module in modules):
                modules.append(_Module(library, symbols))
        return modules


class InfoQeb(gdb.Command):
    def __init__(self):
        super().__init__("info qeb", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        lines, error = walker.report(_Gdb, _Gdb.errors, "info qeb", argument)
        for line in lines:
            gdb.write(line + "\n")
        if error is not None:
            raise gdb.GdbError(error)


if _MISSING:
    gdb.write(_MISSING + "\n", gdb.STDERR)
else:
    InfoQeb.__doc__ = walker.HELP % {"command": "info qeb"}
    InfoQeb()
