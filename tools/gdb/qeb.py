# SPDX-License-Identifier: MIT
"""gdb support for the qeb module: `info qeb` shows what is registered.

gdb loads this file by itself when it loads libqeb.so.1, from its auto-load
directory (installed as share/gdb/auto-load/<libdir>/libqeb.so.1.0.0-gdb.py)
or from beside the library in the build tree; `source tools/gdb/qeb.py`
loads it by hand. It works on a live process and on a core file, and needs
the module's debug information (a Debug or RelWithDebInfo build). It reads
the registry's table (a std::map of libstdc++ or of libc++) node by node, so
the standard library's pretty printers are neither needed nor used.

For every qeb module loaded it prints the module's state, the registry the
module holds with its reference count, and the registry's entries in its
order: key, stored pointer, and the symbol of the object's table, which for
a C++ component names its class. A checked build (QEB_CHECKED) also keeps a
list of its live registries; then the registries that Finalize let go of
while others still hold them are listed too.
"""

import struct

import gdb

SLOT = "(anonymous namespace)::g_spRegistry"
LIVE_REGISTRIES = "qeb::checked::g_pLiveRegistries"
FINALIZED_REGISTRIES = "qeb::checked::g_finalizedRegistries"
DESTROYED_TABLES = "qeb::checked::g_destroyedRegistryTables"
LIST_LIMIT = 100000


class QebError(Exception):
    pass


def _hex(value):
    return "0x%x" % value


def _pointer_size():
    return gdb.lookup_type("void").pointer().sizeof


def _read_pointer(address):
    size = _pointer_size()
    data = bytes(gdb.selected_inferior().read_memory(address, size))
    return int.from_bytes(data, "little")


def format_key(address):
    """The 16 bytes of a GUID at address, as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}."""
    data = bytes(gdb.selected_inferior().read_memory(address, 16))
    data1, data2, data3 = struct.unpack("<IHH", data[:8])
    data4 = data[8:].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (data1, data2, data3, data4[:4], data4[4:])


def table_symbol(pointer):
    """The symbol of the table an interface pointer points to, as <name+offset>."""
    try:
        table = _read_pointer(pointer)
    except gdb.MemoryError:
        return "<unreadable>"
    void_pointer = gdb.lookup_type("void").pointer()
    # Demangled, as "vtable for Class", whatever the user set.
    demangle = gdb.parameter("print asm-demangle")
    gdb.execute("set print asm-demangle on", to_string=True)
    try:
        text = gdb.Value(table).cast(void_pointer).format_string(format="a", raw=True)
    finally:
        gdb.execute("set print asm-demangle %s" % ("on" if demangle else "off"), to_string=True)
    start = text.find("<")
    return text[start:] if start >= 0 else "<no symbol for table %s>" % _hex(table)


def _static(objfile, name):
    """The value of a variable of the module, or None if it has none.

    After gcc's link-time optimisation a static variable has two entries in
    the debug information: the declaration, without a location, which
    Objfile.lookup_static_symbol finds, and the definition, with one."""
    symbols = [s for s in gdb.lookup_static_symbols(name) if s.symtab.objfile == objfile]
    symbols.append(objfile.lookup_global_symbol(name))
    for symbol in symbols:
        if symbol is not None and not symbol.value().is_optimized_out:
            return symbol.value()
    return None


def _base_offset(derived, base_name):
    for field in derived.fields():
        if field.is_base_class and field.type.strip_typedefs().name == base_name:
            return field.bitpos // 8
    raise QebError("%s has no base %s" % (derived.name, base_name))


def _round_up(size, alignment):
    return -(-size // alignment) * alignment


def _entry(pair):
    return int(pair["first"].address), int(pair["second"]["m_p"])


# Both walks go through the tree in order, from the leftmost node to the end
# node, and never take more steps than the table has entries, so that a
# damaged tree in a core file cannot make them loop.


def _libstdcxx_entries(tree):
    """libstdc++: the header node's _M_left is the leftmost node, its
    address the end; each node's value follows its links."""
    implementation = tree["_M_impl"]
    header = implementation["_M_header"]
    count = int(implementation["_M_node_count"])
    node_pointer = header.type.strip_typedefs().pointer()
    pair = tree.type.strip_typedefs().template_argument(1)
    offset = _round_up(header.type.strip_typedefs().sizeof, pair.alignof)
    end = int(header.address)

    def link(node, name):
        return int(gdb.Value(node).cast(node_pointer).dereference()[name])

    result = []
    node = int(header["_M_left"])
    while node != end and len(result) < count:
        result.append(_entry(gdb.Value(node + offset).cast(pair.pointer()).dereference()))
        if link(node, "_M_right"):
            node = link(node, "_M_right")
            while link(node, "_M_left"):
                node = link(node, "_M_left")
        else:
            parent = link(node, "_M_parent")
            while node == link(parent, "_M_right"):
                node, parent = parent, link(parent, "_M_parent")
            if link(node, "_M_right") != parent:
                node = parent
    return result, count


def _libcxx_entries(tree):
    """libc++: __begin_node_ is the leftmost node; the end node (in
    __pair1_) has only __left_, the root, and is the root's parent."""
    end = tree["__pair1_"]["__value_"]
    count = int(tree["__pair3_"]["__value_"])
    node_base = end["__left_"].type.strip_typedefs().target()
    value_type = tree.type.strip_typedefs().template_argument(0)
    offset = _round_up(node_base.sizeof, value_type.alignof)
    pair_name = "__cc_" if "__cc_" in [field.name for field in value_type.fields()] else "__cc"

    def link(node, name):
        return int(gdb.Value(node).cast(node_base.pointer()).dereference()[name])

    result = []
    node = int(tree["__begin_node_"])
    while node != int(end.address) and len(result) < count:
        value = gdb.Value(node + offset).cast(value_type.pointer()).dereference()
        result.append(_entry(value[pair_name]))
        if link(node, "__right_"):
            node = link(node, "__right_")
            while link(node, "__left_"):
                node = link(node, "__left_")
        else:
            # Up while node is a right child; its parent is next.
            while link(link(node, "__parent_"), "__left_") != node:
                node = link(node, "__parent_")
            node = link(node, "__parent_")
    return result, count


class Registry:
    """A CQEB in the inferior, known by its IQEB pointer."""

    def __init__(self, objfile, address):
        block = objfile.lookup_static_symbol(SLOT).symtab.static_block()
        cqeb = gdb.lookup_type("qeb::CQEB", block).strip_typedefs()
        self.type = cqeb
        self.address = address
        self.iqeb = address + _base_offset(cqeb, "IQEB")

    @property
    def value(self):
        # Made only for a live registry: for other storage, gdb would warn
        # that the object's table is not qeb::CQEB's.
        return gdb.Value(self.address).cast(self.type.pointer()).dereference()

    @classmethod
    def from_iqeb(cls, objfile, iqeb):
        block = objfile.lookup_static_symbol(SLOT).symtab.static_block()
        cqeb = gdb.lookup_type("qeb::CQEB", block).strip_typedefs()
        return cls(objfile, iqeb - _base_offset(cqeb, "IQEB"))

    def state(self):
        """"live", "destroyed" or "unknown", from the tables the object points to.

        A live registry points to qeb::CQEB's tables: its identity to the
        start of the class's table, its IQEB part further in. Destruction
        changes the identity's table and freeing the storage overwrites it,
        so freed storage does not pass for a registry. The checked build
        keeps a destroyed registry's storage, pointing to tables of traps."""
        identity, iqeb = table_symbol(self.address), table_symbol(self.iqeb)
        primary = "<vtable for qeb::CQEB+%d>" % (2 * _pointer_size())
        if identity == primary and iqeb.startswith("<vtable for qeb::CQEB+") and iqeb != primary:
            return "live"
        if DESTROYED_TABLES in identity and DESTROYED_TABLES in iqeb:
            return "destroyed"
        return "unknown"

    def references(self):
        return int(self.value["m_lRefCount"])

    def entries(self):
        """(key address, stored pointer) for each entry, in the table's order."""
        table = self.value["m_entries"]
        names = [field.name for field in table.type.strip_typedefs().fields()]
        if "_M_t" in names:
            result, count = _libstdcxx_entries(table["_M_t"])
        elif "__tree_" in names:
            result, count = _libcxx_entries(table["__tree_"])
        else:
            raise QebError("the registry's table is neither libstdc++'s nor libc++'s std::map")
        if len(result) != count:
            raise QebError("the registry's table holds %d entries, %d found" % (count, len(result)))
        return result

    def describe(self, how):
        state = self.state()
        if state != "live":
            return [
                "registry %s (IQEB %s), %s: %s"
                % (
                    _hex(self.address),
                    _hex(self.iqeb),
                    how,
                    "destroyed" if state == "destroyed" else "not a live registry (destroyed and freed, or no registry)",
                )
            ]
        entries = self.entries()
        references = self.references()
        lines = [
            "registry %s (IQEB %s), %s: %d %s, %d %s"
            % (
                _hex(self.address),
                _hex(self.iqeb),
                how,
                references,
                "reference" if references == 1 else "references",
                len(entries),
                "entry" if len(entries) == 1 else "entries",
            )
        ]
        for key, pointer in entries:
            lines.append("  %s %s %s" % (format_key(key), _hex(pointer), table_symbol(pointer)))
        return lines


def describe_module(objfile):
    slot = _static(objfile, SLOT)
    held = int(slot["m_p"])
    live = _static(objfile, LIVE_REGISTRIES)
    lines = []
    if held:
        lines.append("qeb module %s: live" % objfile.filename)
        lines += Registry.from_iqeb(objfile, held).describe("held by the module")
    elif live is None:
        lines.append("qeb module %s: empty" % objfile.filename)
    else:
        finalized = int(_static(objfile, FINALIZED_REGISTRIES))
        lines.append(
            "qeb module %s: empty, Finalize let go of %d %s"
            % (objfile.filename, finalized, "registry" if finalized == 1 else "registries")
        )
    if live is None:
        lines.append("registries let go by Finalize: not tracked in this build (configure with -DQEB_CHECKED=ON)")
        return lines
    others = []
    link = live
    # Bounded, so that a damaged list in a core file cannot make it loop.
    for _ in range(LIST_LIMIT):
        if not int(link):
            break
        registry = Registry(objfile, int(link["m_pRegistry"]))
        if registry.iqeb != held:
            others.append(registry)
        link = link["m_pNext"]
    else:
        raise QebError("the list of live registries has more than %d links" % LIST_LIMIT)
    if not others:
        lines.append("registries let go by Finalize: none")
    for registry in others:
        lines += registry.describe("let go by Finalize")
    return lines


def describe_named(objfile, expression):
    """The registry an expression points to, by its IQEB or by its identity."""
    address = int(gdb.parse_and_eval(expression))
    registry = Registry(objfile, address)
    if registry.state() != "live":
        registry = Registry.from_iqeb(objfile, address)
    return registry.describe("named by " + expression)


def qeb_modules():
    return [objfile for objfile in gdb.objfiles() if objfile.is_valid() and objfile.lookup_static_symbol(SLOT)]


class InfoQeb(gdb.Command):
    """The qeb module's state and every entry of its registry.

Usage: info qeb [EXPRESSION]

For each qeb module loaded: whether it holds a registry (live) or not
(empty), the registry's address, the address of its IQEB interface (what
GetQEB hands out), its reference count, and every entry in the registry's
order: key, stored pointer, and the symbol of the object's table (for a C++
component, "vtable for" its class). The checked build (QEB_CHECKED) also
lists the registries that Finalize let go of while others still hold them.

With an expression, the registry it points to (through its IQEB, as GetQEB
hands it out, or its IUnknown): for a registry that a holder keeps after
Finalize, which the ordinary build does not track. A pointer to a registry
that was destroyed shows as such."""

    def __init__(self):
        super().__init__("info qeb", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        modules = qeb_modules()
        if not modules:
            raise gdb.GdbError(
                "no qeb module with debug information is loaded (%s not found)" % SLOT
            )
        for objfile in modules:
            try:
                if argument.strip():
                    lines = describe_named(objfile, argument.strip())
                else:
                    lines = describe_module(objfile)
            except (QebError, gdb.MemoryError) as error:
                raise gdb.GdbError("qeb module %s: %s" % (objfile.filename, error))
            for line in lines:
                gdb.write(line + "\n")
            if argument.strip():
                break


InfoQeb()
