# SPDX-License-Identifier: MIT
"""gdb support for the qeb module: `info qeb` shows what is registered.

gdb loads this file by itself when it loads libqeb.so.1, from its auto-load
directory (installed as share/gdb/auto-load/<libdir>/libqeb.so.1.0.0-gdb.py)
or from beside the library in the build tree; `source tools/gdb/qeb.py`
loads it by hand. It works on a live process and on a core file, and needs
the module's debug information: a Debug or RelWithDebInfo build, or a
stripped library with its debug information in a separate file, as a
distribution's debug-symbols package installs it
(/usr/lib/debug/.build-id/NN/REST.debug). It reads the registry's table (a
std::map of libstdc++ or of libc++) node by node, so the standard library's
pretty printers are neither needed nor used.

For every qeb module loaded it prints the module's state, the registry the
module holds with its reference count, and the registry's entries in its
order: key, stored pointer, and the symbol of the object's table, which for
a C++ component names its class. A checked build (QEB_CHECKED) also keeps a
list of its live registries; then the registries that Finalize let go of
while others still hold them are listed too.

It is used when something has gone wrong already, on memory that may be
damaged: every walk is bounded, and whatever it cannot read or show ends in
one line that says why, never in a Python traceback.
"""

import struct

import gdb

SLOT = "(anonymous namespace)::g_spRegistry"
LIVE_REGISTRIES = "qeb::checked::g_pLiveRegistries"
FINALIZED_REGISTRIES = "qeb::checked::g_finalizedRegistries"
DESTROYED_TABLES = "qeb::checked::g_destroyedRegistryTables"
# The member in which qeb::Ptr and the module's own holders keep their
# pointer; a holder without it is read through its first pointer member.
HELD_POINTER = "m_p"
# More links than this in the checked build's list, or more entries than
# this recorded by a table, is taken for damage, not read.
LIST_LIMIT = 100000
ENTRY_LIMIT = 1 << 20


class QebError(Exception):
    pass


def _hex(value):
    return "0x%x" % value


def _pointer_size():
    return gdb.lookup_type("void").pointer().sizeof


def _address_limit():
    """One past the highest address of the inferior."""
    return 1 << (8 * _pointer_size())


def _read(address, size):
    if address < 0 or address + size > _address_limit():
        raise gdb.MemoryError("Cannot access memory at address %s" % _hex(address))
    return bytes(gdb.selected_inferior().read_memory(address, size))


def _read_pointer(address):
    return int.from_bytes(_read(address, _pointer_size()), "little")


def format_key(address):
    """The 16 bytes of a GUID at address, as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}."""
    data = _read(address, 16)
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


def _fields(type_):
    return [field for field in type_.strip_typedefs().fields() if hasattr(field, "bitpos")]


def _is_pointer(type_):
    return type_.strip_typedefs().code == gdb.TYPE_CODE_PTR


def held_pointer(holder):
    """The pointer that a holder (qeb::Ptr, the module's slot) keeps, as a
    gdb.Value: its m_p, or else its first pointer member (a table pointer
    aside); None if it has none."""
    fields = _fields(holder.type)
    for field in fields:
        if field.name == HELD_POINTER and _is_pointer(field.type):
            return holder[field]
    for field in fields:
        if field.is_base_class:
            found = held_pointer(holder[field])
            if found is not None:
                return found
        elif _is_pointer(field.type) and not field.artificial and not (field.name or "").startswith("_vptr"):
            return holder[field]
    return None


def _is_interface(type_):
    """IUnknown, or an interface or class derived from it."""
    type_ = type_.strip_typedefs()
    if type_.name in ("IUnknown", "IQEB", "qeb::CQEB"):
        return True
    return any(field.is_base_class and _is_interface(field.type) for field in _fields(type_))


def named_address(value):
    """The address a value names: a pointer, an address, a holder of a
    pointer (qeb::Ptr<IQEB>), an object of an interface (*registry), or a
    reference to any of these."""
    type_ = value.type.strip_typedefs()
    code = type_.code
    if code in (gdb.TYPE_CODE_REF, gdb.TYPE_CODE_RVALUE_REF):
        return named_address(value.referenced_value())
    if code == gdb.TYPE_CODE_PTR:
        return int(value) % _address_limit()
    if code in (gdb.TYPE_CODE_INT, gdb.TYPE_CODE_ENUM):
        return int(value) % _address_limit()
    if code in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_UNION):
        if _is_interface(type_):
            if value.address is None:
                raise QebError("this %s is not in the inferior's memory" % value.type)
            return int(value.address)
        held = held_pointer(value)
        if held is None:
            raise QebError("its type %s holds no pointer" % value.type)
        return named_address(held)
    raise QebError("its type %s is not a pointer" % value.type)


class Module:
    """A qeb module loaded in the inferior: the objfile of the library,
    which names it, and the objfile of its debug information, which is the
    same one or, for a stripped library, a separate .debug file."""

    def __init__(self, library, symbols):
        self.library = library
        self.symbols = symbols
        self.name = library.filename
        block = symbols.lookup_static_symbol(SLOT).symtab.static_block()
        self.cqeb = gdb.lookup_type("qeb::CQEB", block).strip_typedefs()
        self.iqeb_offset = _base_offset(self.cqeb, "IQEB")

    def static(self, name):
        """The value of a variable of the module, or None if it has none.

        After gcc's link-time optimisation a static variable has two entries in
        the debug information: the declaration, without a location, which
        Objfile.lookup_static_symbol finds, and the definition, with one."""
        symbols = [s for s in gdb.lookup_static_symbols(name) if s.symtab.objfile == self.symbols]
        symbols.append(self.symbols.lookup_global_symbol(name))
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
    return int(pair["first"].address), int(held_pointer(pair["second"]))


class _Tree:
    """The links of a table's red-black tree, read for an in-order walk
    that stops at damage instead of looping: at most 16 reads per entry
    the table records (a walk in order reads each link about twice, some
    twice more), no node twice on one way down, and none twice in the
    result."""

    def __init__(self, node_type, count):
        if count > ENTRY_LIMIT:
            raise QebError("its table looks damaged: it records %d entries" % count)
        self.node_pointer = node_type.pointer()
        self.count = count
        self.reads = 0
        self.limit = 16 * (count + 2)
        self.seen = set()
        self.result = []

    def link(self, node, name):
        self.reads += 1
        if self.reads > self.limit:
            raise QebError(
                "its table looks damaged: %d reads of its links walk fewer than its %d entries (a cycle)"
                % (self.limit, self.count)
            )
        try:
            return int(gdb.Value(node).cast(self.node_pointer).dereference()[name])
        except gdb.MemoryError:
            raise QebError("its table looks damaged: node %s cannot be read" % _hex(node))

    def follow(self, node, name, path):
        """node's link name, which must not lead back to a node of path."""
        path.add(node)
        node = self.link(node, name)
        if node in path:
            raise QebError("its table looks damaged: node %s is reached again (a cycle)" % _hex(node))
        return node

    def add(self, node, entry):
        if node in self.seen:
            raise QebError("its table looks damaged: node %s comes twice (a cycle)" % _hex(node))
        if len(self.result) == self.count:
            raise QebError("its table looks damaged: it has more nodes than the %d entries it records" % self.count)
        self.seen.add(node)
        self.result.append(entry(node))


def _libstdcxx_entries(tree):
    """libstdc++: the header node's _M_left is the leftmost node, its
    address the end; each node's value follows its links."""
    implementation = tree["_M_impl"]
    header = implementation["_M_header"]
    node_type = header.type.strip_typedefs()
    walk = _Tree(node_type, int(implementation["_M_node_count"]))
    pair = tree.type.strip_typedefs().template_argument(1)
    offset = _round_up(node_type.sizeof, pair.alignof)
    end = int(header.address)

    def entry(node):
        return _entry(gdb.Value(node + offset).cast(pair.pointer()).dereference())

    node = int(header["_M_left"])
    while node != end:
        walk.add(node, entry)
        path = set()
        if walk.link(node, "_M_right"):
            node = walk.follow(node, "_M_right", path)
            while walk.link(node, "_M_left"):
                node = walk.follow(node, "_M_left", path)
        else:
            # Up while node is a right child. With one node in the tree the
            # climb passes the header and comes back to the root, so only
            # the bound on reads guards it.
            parent = walk.link(node, "_M_parent")
            while node == walk.link(parent, "_M_right"):
                node, parent = parent, walk.link(parent, "_M_parent")
            if walk.link(node, "_M_right") != parent:
                node = parent
    return walk.result, walk.count


def _libcxx_entries(tree):
    """libc++: __begin_node_ is the leftmost node; the end node (in
    __pair1_) has only __left_, the root, and is the root's parent."""
    end = tree["__pair1_"]["__value_"]
    node_base = end["__left_"].type.strip_typedefs().target()
    walk = _Tree(node_base, int(tree["__pair3_"]["__value_"]))
    value_type = tree.type.strip_typedefs().template_argument(0)
    offset = _round_up(node_base.sizeof, value_type.alignof)
    pair_name = "__cc_" if "__cc_" in [field.name for field in value_type.fields()] else "__cc"

    def entry(node):
        return _entry(gdb.Value(node + offset).cast(value_type.pointer()).dereference()[pair_name])

    node = int(tree["__begin_node_"])
    while node != int(end.address):
        walk.add(node, entry)
        path = set()
        if walk.link(node, "__right_"):
            node = walk.follow(node, "__right_", path)
            while walk.link(node, "__left_"):
                node = walk.follow(node, "__left_", path)
        else:
            # Up while node is a right child; its parent is next.
            while walk.link(walk.link(node, "__parent_"), "__left_") != node:
                node = walk.follow(node, "__parent_", path)
            node = walk.follow(node, "__parent_", path)
    return walk.result, walk.count


class Registry:
    """A CQEB in the inferior, known by its address."""

    def __init__(self, module, address):
        self.module = module
        self.type = module.cqeb
        self.address = address
        self.iqeb = address + module.iqeb_offset

    @property
    def value(self):
        # Made only for a live registry: for other storage, gdb would warn
        # that the object's table is not qeb::CQEB's.
        return gdb.Value(self.address).cast(self.type.pointer()).dereference()

    @classmethod
    def from_iqeb(cls, module, iqeb):
        return cls(module, iqeb - module.iqeb_offset)

    def name(self):
        return "registry %s (IQEB %s)" % (_hex(self.address), _hex(self.iqeb))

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
            raise QebError("its table looks damaged: it records %d entries, %d found" % (count, len(result)))
        return result

    def describe(self, how, lines):
        """Appends the registry's lines to lines; a QebError names it."""
        state = self.state()
        if state != "live":
            lines.append(
                "%s, %s: %s"
                % (
                    self.name(),
                    how,
                    "destroyed" if state == "destroyed" else "not a live registry (destroyed and freed, or no registry)",
                )
            )
            return
        try:
            entries = self.entries()
            references = self.references()
            described = [
                "  %s %s %s" % (format_key(key), _hex(pointer), table_symbol(pointer)) for key, pointer in entries
            ]
        except (QebError, gdb.error) as error:
            raise QebError("%s, %s: %s" % (self.name(), how, error))
        lines.append(
            "%s, %s: %d %s, %d %s"
            % (
                self.name(),
                how,
                references,
                "reference" if references == 1 else "references",
                len(entries),
                "entry" if len(entries) == 1 else "entries",
            )
        )
        lines += described


def describe_module(module, lines):
    slot = module.static(SLOT)
    if slot is None:
        raise QebError("its registry's slot (%s) is optimised out" % SLOT)
    held = held_pointer(slot)
    held = int(held) if held is not None else 0
    live = module.static(LIVE_REGISTRIES)
    if held:
        lines.append("qeb module %s: live" % module.name)
        Registry.from_iqeb(module, held).describe("held by the module", lines)
    elif live is None:
        lines.append("qeb module %s: empty" % module.name)
    else:
        finalized = module.static(FINALIZED_REGISTRIES)
        finalized = int(finalized) if finalized is not None else 0
        lines.append(
            "qeb module %s: empty, Finalize let go of %d %s"
            % (module.name, finalized, "registry" if finalized == 1 else "registries")
        )
    if live is None:
        lines.append("registries let go by Finalize: not tracked in this build (configure with -DQEB_CHECKED=ON)")
        return
    # Bounded, and never the same link twice, so that a damaged list in a
    # core file cannot make it loop.
    others, seen, link = [], set(), live
    while int(link):
        address = int(link)
        if address in seen:
            raise QebError("the list of live registries looks damaged: link %s comes twice (a cycle)" % _hex(address))
        if len(seen) == LIST_LIMIT:
            raise QebError("the list of live registries looks damaged: it has more than %d links" % LIST_LIMIT)
        seen.add(address)
        try:
            registry = Registry(module, int(link["m_pRegistry"]))
            link = link["m_pNext"]
        except gdb.MemoryError:
            raise QebError("the list of live registries looks damaged: link %s cannot be read" % _hex(address))
        if registry.iqeb != held:
            others.append(registry)
    if not others:
        lines.append("registries let go by Finalize: none")
    for registry in others:
        registry.describe("let go by Finalize", lines)


def _readable(address):
    try:
        _read_pointer(address)
        return True
    except gdb.MemoryError:
        return False


def named_registry(module, address):
    """The registry an address points to, by its identity or by its IQEB;
    a QebError says why it cannot be one."""
    if not address:
        raise QebError("a null pointer")
    if address % _pointer_size():
        raise QebError("%s is not aligned to %d bytes, as a registry is" % (_hex(address), _pointer_size()))
    if not _readable(address):
        raise QebError("cannot read memory at %s" % _hex(address))
    fits = address + module.cqeb.sizeof <= _address_limit()
    if fits and _readable(address + module.iqeb_offset):
        registry = Registry(module, address)
        if registry.state() == "live":
            return registry
    if address >= module.iqeb_offset:
        return Registry.from_iqeb(module, address)
    if fits:
        return Registry(module, address)
    raise QebError("%s is too close to the end of memory for a registry" % _hex(address))


def qeb_modules():
    """The qeb modules loaded, each once: a stripped library and its
    separate debug information are two objfiles of one module."""
    modules = []
    for objfile in gdb.objfiles():
        if not objfile.is_valid():
            continue
        symbol = objfile.lookup_static_symbol(SLOT)
        if symbol is None:
            continue
        symbols = symbol.symtab.objfile
        library = symbols.owner if symbols.owner is not None else symbols
        if any(module.library == library for module in modules):
            continue
        try:
            modules.append(Module(library, symbols))
        except (QebError, gdb.error) as error:
            raise QebError("qeb module %s: %s" % (library.filename, error))
    return modules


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
hands it out, or its IUnknown; a pointer, an address, a qeb::Ptr, or *p):
for a registry that a holder keeps after Finalize, which the ordinary build
does not track. A pointer to a registry that was destroyed shows as such;
one that points to no registry at all, or an expression that names no
pointer, gives one line that says why."""

    def __init__(self):
        super().__init__("info qeb", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        expression = argument.strip()
        lines = []
        try:
            self.describe(expression, lines)
        except gdb.GdbError:
            raise
        except Exception as error:
            # What was found before the fault is shown, then the fault in
            # one line. Anything unforeseen is named in that line too: on a
            # damaged process a traceback would help nobody.
            for line in lines:
                gdb.write(line + "\n")
            if isinstance(error, (QebError, gdb.error)):
                raise gdb.GdbError(str(error))
            raise gdb.GdbError("info qeb %s: %s: %s" % (expression, type(error).__name__, error))
        for line in lines:
            gdb.write(line + "\n")

    @staticmethod
    def describe(expression, lines):
        modules = qeb_modules()
        if not modules:
            raise gdb.GdbError("no qeb module with debug information is loaded (%s not found)" % SLOT)
        if expression:
            try:
                registry = named_registry(modules[0], named_address(gdb.parse_and_eval(expression)))
            except (QebError, gdb.error) as error:
                raise QebError("no registry named by %s: %s" % (expression, error))
            registry.describe("named by " + expression, lines)
            return
        for module in modules:
            try:
                describe_module(module, lines)
            except (QebError, gdb.error) as error:
                raise QebError("qeb module %s: %s" % (module.name, error))


InfoQeb()
