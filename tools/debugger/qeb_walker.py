# SPDX-License-Identifier: MIT
"""What gdb's `info qeb` and lldb's `qeb` show, read and written once.

The two front ends (tools/gdb/qeb.py, tools/lldb/qeb.py) import this module
and hand it a Debugger: its own way of reading memory, naming the symbol at
an address, evaluating an expression and finding the qeb modules and their
variables and types. Everything else is here: finding the registry in the
module's slot, telling a live registry from other memory by the tables it
points to, walking the registry's std::map (libstdc++'s or libc++'s) node by
node, the checked build's list of live registries, and every line printed.
So both debuggers print the same lines for the same process, byte for byte.

It is used when something has gone wrong already, on memory that may be
damaged: every walk is bounded, and whatever it cannot read or show ends in
one line that says why (a QebError), never in a Python traceback.
"""

import struct

SLOT = "(anonymous namespace)::g_spRegistry"
# The checked build (QEB_CHECKED): its list of live registries, each link a
# RegistryLink, the number of registries Finalize let go of, and the tables
# of traps a destroyed registry points to. Every name the walker reads of it
# is here.
LIVE_REGISTRIES = "qeb::checked::g_pLiveRegistries"
LINK_REGISTRY = "m_pRegistry"
LINK_NEXT = "m_pNext"
FINALIZED_REGISTRIES = "qeb::checked::g_finalizedRegistries"
DESTROYED_TABLES = "qeb::checked::g_destroyedRegistryTables"
REGISTRY_CLASS = "qeb::CQEB"
# More sinks than this in one registry read as a damaged list.
MAX_SINKS = 100000
INTERFACES = ("IUnknown", "IQEB", REGISTRY_CLASS)
# The member in which qeb::Ptr and the module's own holders keep their
# pointer; a holder without it is read through its first pointer member.
HELD_POINTER = "m_p"
# More links than this in the checked build's list, or more entries than
# this recorded by a table, is taken for damage, not read.
LIST_LIMIT = 100000
ENTRY_LIMIT = 1 << 20

UNTRACKED = "registries let go by Finalize: not tracked in this build (configure with -DQEB_CHECKED=ON)"


class QebError(Exception):
    """What could not be read or shown, in one line."""


class Unreadable(QebError):
    """Memory that cannot be read; raised by Debugger.read."""

    def __init__(self, address):
        super().__init__("Cannot access memory at address 0x%x" % address)
        self.address = address


class Member:
    """A base or a field of a type, at offset bytes into it."""

    def __init__(self, name, offset, type_, is_base=False, artificial=False):
        self.name = name
        self.offset = offset
        self.type = type_
        self.is_base = is_base
        self.artificial = artificial


class Type:
    """A type as the walker sees it, made by a front end from its own.

    name is as the debugger shows it (typedefs and qualifiers kept),
    tag the class's name with both stripped; kind is "pointer", "array",
    "integer", "struct", "function" or "other"; target is what a pointer
    points to or an array holds; members the bases and fields, in order;
    arguments(index) a template argument or None."""

    def __init__(self, name, tag, kind, size, target=None, members=None, arguments=None):
        self.name = name
        self.tag = tag
        self.kind = kind
        self.size = size
        self._target = target
        self._members = members
        self._arguments = arguments

    def target(self):
        return self._target() if callable(self._target) else self._target

    def members(self):
        if callable(self._members):
            self._members = self._members()
        return self._members or []

    def template_argument(self, index):
        found = self._arguments(index) if self._arguments is not None else None
        if found is None:
            raise QebError("%s has no template argument %d" % (self.name, index))
        return found


class Value:
    """A value in the inferior: its type, its address (None if it has
    none) and, for a pointer or an integer, its number."""

    def __init__(self, type_, address=None, number=None):
        self.type = type_
        self.address = address
        self.number = number


class Debugger:
    """What a front end gives the walker; its own class need not derive
    from this one, which only says what it has. A memory error is an
    Unreadable, any other failure a QebError or one of the errors the front
    end names to report()."""

    # The inferior's, in bytes.
    pointer_size = 8

    def read(self, address, size):
        raise NotImplementedError

    def symbol(self, address):
        """The symbol at address as "<name+offset>" ("<name>" at its start), or None."""
        raise NotImplementedError

    def evaluate(self, expression):
        """The Value of expression, a reference read as what it refers to."""
        raise NotImplementedError

    def in_file(self, address):
        """Whether address lies in a loaded file (the program or a library):
        True, False, or None when the front end cannot tell."""
        return None

    def modules(self):
        """The qeb modules loaded, each once, as Modules."""
        raise NotImplementedError


class Module:
    """A qeb module as a front end finds it: name is what it is called in
    the lines, static(name) a Value of its variable or None, lookup(name)
    one of its types."""

    name = ""

    def static(self, name):
        raise NotImplementedError

    def lookup(self, name):
        """The Type of that name, or None."""
        raise NotImplementedError


def _hex(value):
    return "0x%x" % value


def _plural(count, one, many):
    return "%d %s" % (count, one if count == 1 else many)


class Reader:
    """The memory of the inferior, through the front end's Debugger."""

    def __init__(self, debugger):
        self.debugger = debugger
        self.pointer_size = debugger.pointer_size
        # One past the highest address of the inferior.
        self.limit = 1 << (8 * self.pointer_size)

    def read(self, address, size):
        if address < 0 or address + size > self.limit:
            raise Unreadable(address)
        return bytes(self.debugger.read(address, size))

    def number(self, address, size):
        return int.from_bytes(self.read(address, size), "little")

    def pointer(self, address):
        return self.number(address, self.pointer_size)

    def readable(self, address):
        try:
            self.pointer(address)
            return True
        except Unreadable:
            return False

    def key(self, address):
        """The 16 bytes of a GUID at address, as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}."""
        data = self.read(address, 16)
        data1, data2, data3 = struct.unpack("<IHH", data[:8])
        data4 = data[8:].hex().upper()
        return "{%08X-%04X-%04X-%s-%s}" % (data1, data2, data3, data4[:4], data4[4:])

    def table_symbol(self, pointer):
        """The symbol of the table an interface pointer points to, as <name+offset>."""
        try:
            table = self.pointer(pointer)
        except Unreadable:
            return "<unreadable>"
        symbol = self.debugger.symbol(table)
        if symbol:
            return symbol
        # Why not, where it shows: a table is an aligned address past the
        # first page, in the file of its component.
        if table < 4096 or table % self.pointer_size:
            return "<no symbol for table %s: no pointer>" % _hex(table)
        if self.debugger.in_file(table) is False:
            return "<no symbol for table %s: in no loaded file>" % _hex(table)
        return "<no symbol for table %s>" % _hex(table)


def member(type_, name):
    """The offset and type of a field, searched through the bases as C++
    finds it; a QebError if there is none."""
    found = _find_member(type_, name)
    if found is None:
        raise QebError("%s has no member %s" % (type_.name, name))
    return found


def _find_member(type_, name):
    for item in type_.members():
        if item.is_base:
            found = _find_member(item.type, name)
            if found is not None:
                return item.offset + found[0], found[1]
        elif item.name == name:
            return item.offset, item.type
    return None


def member_names(type_):
    return [item.name for item in type_.members() if not item.is_base]


def alignment(type_):
    """The alignment of a type: a scalar's is its size, a class's its
    strictest member's."""
    if type_.kind == "array":
        return alignment(type_.target())
    if type_.kind == "struct":
        return max([alignment(item.type) for item in type_.members()] + [1])
    return max(type_.size, 1)


def _round_up(size, align):
    return -(-size // align) * align


def held_pointer(type_):
    """Where a holder (qeb::Ptr, the module's slot) keeps its pointer, as
    an offset into it: its m_p, or else its first pointer member (a table
    pointer aside); None if it has none."""
    members = type_.members()
    for item in members:
        if not item.is_base and item.name == HELD_POINTER and item.type.kind == "pointer":
            return item.offset
    for item in members:
        if item.is_base:
            found = held_pointer(item.type)
            if found is not None:
                return item.offset + found
        elif item.type.kind == "pointer" and not item.artificial and not (item.name or "").startswith("_vptr"):
            return item.offset
    return None


def is_interface(type_):
    """IUnknown, or an interface or class derived from it."""
    if type_.tag in INTERFACES:
        return True
    return any(item.is_base and is_interface(item.type) for item in type_.members())


def named_address(reader, value):
    """The address a value names: a pointer, an address, a holder of a
    pointer (qeb::Ptr<IQEB>), an object of an interface (*registry)."""
    type_ = value.type
    if type_.kind == "function" or (type_.kind == "pointer" and type_.target().kind == "function"):
        # A function, which one debugger shows as a pointer to it.
        function = type_ if type_.kind == "function" else type_.target()
        raise QebError("its type %s is not a pointer" % function.name)
    if type_.kind in ("pointer", "integer"):
        return value.number % reader.limit
    if type_.kind == "struct":
        if value.address is None:
            raise QebError("this %s is not in the inferior's memory" % type_.name)
        if is_interface(type_):
            return value.address
        offset = held_pointer(type_)
        if offset is None:
            raise QebError("its type %s holds no pointer" % type_.name)
        return reader.pointer(value.address + offset)
    raise QebError("its type %s is not a pointer" % type_.name)


class Tree:
    """The links of a table's red-black tree, read for an in-order walk
    that stops at damage instead of looping: at most 16 reads per entry
    the table records (a walk in order reads each link about twice, some
    twice more), no node twice on one way down, and none twice in the
    result."""

    def __init__(self, reader, node_type, count):
        if count > ENTRY_LIMIT:
            raise QebError("its table looks damaged: it records %d entries" % count)
        self.reader = reader
        self.node_type = node_type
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
        offset, type_ = member(self.node_type, name)
        try:
            return self.reader.number(node + offset, type_.size)
        except Unreadable:
            raise QebError("its table looks damaged: node %s cannot be read" % _hex(node))

    def follow(self, node, name, path):
        """node's link name, which must not lead back to a node of path."""
        path.add(node)
        node = self.link(node, name)
        if node in path:
            raise QebError("its table looks damaged: node %s is reached again (a cycle)" % _hex(node))
        return node

    def after(self, node, entry, right, left):
        """Adds node's entry; then the leftmost node of node's right
        subtree, or None if it has none, and the nodes passed on the way
        down."""
        self.add(node, entry)
        path = set()
        if not self.link(node, right):
            return None, path
        node = self.follow(node, right, path)
        while self.link(node, left):
            node = self.follow(node, left, path)
        return node, path

    def add(self, node, entry):
        if node in self.seen:
            raise QebError("its table looks damaged: node %s comes twice (a cycle)" % _hex(node))
        if len(self.result) == self.count:
            raise QebError("its table looks damaged: it has more nodes than the %d entries it records" % self.count)
        self.seen.add(node)
        self.result.append(entry(node))


def _entry(reader, pair_type, first, second):
    """(key address, stored pointer) of an entry at an address."""
    key, _ = member(pair_type, first)
    value, holder = member(pair_type, second)
    offset = held_pointer(holder)
    if offset is None:
        raise QebError("the registry's entries hold no pointer (%s)" % holder.name)

    def entry(address):
        return address + key, reader.pointer(address + value + offset)

    return entry


def _libstdcxx_entries(reader, tree_type, tree):
    """libstdc++: the header node's _M_left is the leftmost node, its
    address the end; each node's value follows its links."""
    implementation, implementation_type = member(tree_type, "_M_impl")
    tree += implementation
    header, node_type = member(implementation_type, "_M_header")
    count, count_type = member(implementation_type, "_M_node_count")
    walk = Tree(reader, node_type, reader.number(tree + count, count_type.size))
    pair = tree_type.template_argument(1)
    at_pair = _entry(reader, pair, "first", "second")
    offset = _round_up(node_type.size, alignment(pair))
    end = tree + header

    def entry(node):
        return at_pair(node + offset)

    left, left_type = member(node_type, "_M_left")
    node = reader.number(end + left, left_type.size)
    while node != end:
        below, _ = walk.after(node, entry, "_M_right", "_M_left")
        if below is not None:
            node = below
            continue
        # Up while node is a right child. With one node in the tree the
        # climb passes the header and comes back to the root, so only the
        # bound on reads guards it.
        parent = walk.link(node, "_M_parent")
        while node == walk.link(parent, "_M_right"):
            node, parent = parent, walk.link(parent, "_M_parent")
        if walk.link(node, "_M_right") != parent:
            node = parent
    return walk.result, walk.count


def _libcxx_entries(reader, tree_type, tree):
    """libc++: __begin_node_ is the leftmost node; the end node (in
    __pair1_) has only __left_, the root, and is the root's parent."""
    pair1, pair1_type = member(tree_type, "__pair1_")
    end, end_type = member(pair1_type, "__value_")
    end += tree + pair1
    _, left_type = member(end_type, "__left_")
    node_base = left_type.target()
    pair3, pair3_type = member(tree_type, "__pair3_")
    count, count_type = member(pair3_type, "__value_")
    walk = Tree(reader, node_base, reader.number(tree + pair3 + count, count_type.size))
    value_type = tree_type.template_argument(0)
    offset = _round_up(node_base.size, alignment(value_type))
    pair_name = "__cc_" if "__cc_" in member_names(value_type) else "__cc"
    pair, pair_type = member(value_type, pair_name)
    at_pair = _entry(reader, pair_type, "first", "second")

    def entry(node):
        return at_pair(node + offset + pair)

    begin, begin_type = member(tree_type, "__begin_node_")
    node = reader.number(tree + begin, begin_type.size)
    while node != end:
        below, path = walk.after(node, entry, "__right_", "__left_")
        if below is not None:
            node = below
            continue
        # Up while node is a right child; its parent is next.
        while walk.link(walk.link(node, "__parent_"), "__left_") != node:
            node = walk.follow(node, "__parent_", path)
        node = walk.follow(node, "__parent_", path)
    return walk.result, walk.count


class Layout:
    """qeb::CQEB of one module: its size, where its IQEB part lies, and its
    fields."""

    def __init__(self, module):
        self.type = module.lookup(REGISTRY_CLASS)
        if self.type is None:
            raise QebError("its debug information has no type %s" % REGISTRY_CLASS)
        bases = [item for item in self.type.members() if item.is_base and item.type.tag == "IQEB"]
        if not bases:
            raise QebError("%s has no base IQEB" % REGISTRY_CLASS)
        self.iqeb_offset = bases[0].offset


class Registry:
    """A CQEB in the inferior, known by its address."""

    def __init__(self, reader, layout, address):
        self.reader = reader
        self.layout = layout
        self.address = address
        self.iqeb = address + layout.iqeb_offset

    @classmethod
    def from_iqeb(cls, reader, layout, iqeb):
        return cls(reader, layout, iqeb - layout.iqeb_offset)

    def name(self):
        return "registry %s (IQEB %s)" % (_hex(self.address), _hex(self.iqeb))

    def state(self):
        """"live", "destroyed" or "unknown", from the tables the object points to.

        A live registry points to qeb::CQEB's tables: its identity to the
        start of the class's table, its IQEB part further in. Destruction
        changes the identity's table and freeing the storage overwrites it,
        so freed storage does not pass for a registry. The checked build
        keeps a destroyed registry's storage, pointing to tables of traps."""
        identity, iqeb = self.reader.table_symbol(self.address), self.reader.table_symbol(self.iqeb)
        primary = "<vtable for %s+%d>" % (REGISTRY_CLASS, 2 * self.reader.pointer_size)
        if identity == primary and iqeb.startswith("<vtable for %s+" % REGISTRY_CLASS) and iqeb != primary:
            return "live"
        if DESTROYED_TABLES in identity and DESTROYED_TABLES in iqeb:
            return "destroyed"
        return "unknown"

    def references(self):
        offset, type_ = member(self.layout.type, "m_lRefCount")
        return self.reader.number(self.address + offset, type_.size)

    def entries(self):
        """(key address, stored pointer) for each entry, in the table's order."""
        offset, table = member(self.layout.type, "m_entries")
        names = member_names(table)
        if "_M_t" in names:
            tree, tree_type = member(table, "_M_t")
            result, count = _libstdcxx_entries(self.reader, tree_type, self.address + offset + tree)
        elif "__tree_" in names:
            tree, tree_type = member(table, "__tree_")
            result, count = _libcxx_entries(self.reader, tree_type, self.address + offset + tree)
        else:
            raise QebError("the registry's table is neither libstdc++'s nor libc++'s std::map")
        if len(result) != count:
            raise QebError("its table looks damaged: it records %d entries, %d found" % (count, len(result)))
        return result

    def sinks(self):
        """The pointer of each advised sink, in the order advised; none for a
        module older than 1.1, which has no sinks."""
        if _find_member(self.layout.type, "m_pWatchers") is None:
            return []
        offset, pointer_type = member(self.layout.type, "m_pWatchers")
        watchers = self.reader.pointer(self.address + offset)
        if not watchers:
            return []  # never advised
        # m_pWatchers->m_sinks: a std::vector of pointers to records, in
        # libstdc++ and libc++ alike its first and its one-past-last element
        # first; each record starts with its sink's pointer
        # (CQEB::Advised::m_pSink).
        sinks, _ = member(pointer_type.target(), "m_sinks")
        size = self.reader.pointer_size
        begin = self.reader.pointer(watchers + sinks)
        end = self.reader.pointer(watchers + sinks + size)
        if end < begin or (end - begin) % size or (end - begin) // size > MAX_SINKS:
            raise QebError("its list of sinks looks damaged")
        return [self.reader.pointer(self.reader.pointer(begin + i * size)) for i in range((end - begin) // size)]

    def describe(self, how, lines, errors):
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
                "  %s %s %s" % (self.reader.key(key), _hex(pointer), self.reader.table_symbol(pointer))
                for key, pointer in entries
            ]
            sinks = self.sinks()
            if sinks:
                described.append("  advised: %s" % _plural(len(sinks), "sink", "sinks"))
                described += ["  sink %s %s" % (_hex(sink), self.reader.table_symbol(sink)) for sink in sinks]
        except (QebError,) + errors as error:
            raise QebError("%s, %s: %s" % (self.name(), how, error))
        lines.append(
            "%s, %s: %s, %s"
            % (self.name(), how, _plural(references, "reference", "references"), _plural(len(entries), "entry", "entries"))
        )
        lines += described


def _static_number(reader, value):
    if value.number is not None:
        return value.number
    return reader.number(value.address, value.type.size)


def describe_module(reader, module, lines, errors):
    slot = module.static(SLOT)
    if slot is None:
        raise QebError("its registry's slot (%s) is optimised out" % SLOT)
    layout = Layout(module)
    offset = held_pointer(slot.type)
    held = reader.pointer(slot.address + offset) if offset is not None else 0
    live = module.static(LIVE_REGISTRIES)
    if held:
        lines.append("qeb module %s: live" % module.name)
        Registry.from_iqeb(reader, layout, held).describe("held by the module", lines, errors)
    elif live is None:
        lines.append("qeb module %s: empty" % module.name)
    else:
        finalized = module.static(FINALIZED_REGISTRIES)
        finalized = _static_number(reader, finalized) if finalized is not None else 0
        lines.append(
            "qeb module %s: empty, Finalize let go of %s"
            % (module.name, _plural(finalized, "registry", "registries"))
        )
    if live is None:
        lines.append(UNTRACKED)
        return
    # Bounded, and never the same link twice, so that a damaged list in a
    # core file cannot make it loop.
    link_type = live.type.target()
    registry_offset, _ = member(link_type, LINK_REGISTRY)
    next_offset, _ = member(link_type, LINK_NEXT)
    others, seen, link = [], set(), _static_number(reader, live)
    while link:
        if link in seen:
            raise QebError("the list of live registries looks damaged: link %s comes twice (a cycle)" % _hex(link))
        if len(seen) == LIST_LIMIT:
            raise QebError("the list of live registries looks damaged: it has more than %d links" % LIST_LIMIT)
        seen.add(link)
        try:
            registry = Registry(reader, layout, reader.pointer(link + registry_offset))
            link = reader.pointer(link + next_offset)
        except Unreadable:
            raise QebError("the list of live registries looks damaged: link %s cannot be read" % _hex(link))
        if registry.iqeb != held:
            others.append(registry)
    if not others:
        lines.append("registries let go by Finalize: none")
    for registry in others:
        registry.describe("let go by Finalize", lines, errors)


def named_registry(reader, layout, address):
    """The registry an address points to, by its identity or by its IQEB;
    a QebError says why it cannot be one."""
    size = reader.pointer_size
    if not address:
        raise QebError("a null pointer")
    if address % size:
        raise QebError("%s is not aligned to %d bytes, as a registry is" % (_hex(address), size))
    if not reader.readable(address):
        raise QebError("cannot read memory at %s" % _hex(address))
    fits = address + layout.type.size <= reader.limit
    if fits and reader.readable(address + layout.iqeb_offset):
        registry = Registry(reader, layout, address)
        if registry.state() == "live":
            return registry
    if address >= layout.iqeb_offset:
        return Registry.from_iqeb(reader, layout, address)
    if fits:
        return Registry(reader, layout, address)
    raise QebError("%s is too close to the end of memory for a registry" % _hex(address))


def _describe(debugger, errors, expression, lines):
    debugger = debugger()
    reader = Reader(debugger)
    modules = debugger.modules()
    if not modules:
        raise QebError("no qeb module with debug information is loaded (%s not found)" % SLOT)
    if expression:
        try:
            layout = Layout(modules[0])
            registry = named_registry(reader, layout, named_address(reader, debugger.evaluate(expression)))
        except (QebError,) + errors as error:
            raise QebError("no registry named by %s: %s" % (expression, error))
        registry.describe("named by " + expression, lines, errors)
        return
    for module in modules:
        try:
            describe_module(reader, module, lines, errors)
        except (QebError,) + errors as error:
            raise QebError("qeb module %s: %s" % (module.name, error))


def report(debugger, errors, command, expression):
    """The lines of `command [expression]`, and the one line of its failure
    or None; debugger() makes the front end's Debugger, whose errors are
    those given. What was found before a failure is kept. Anything
    unforeseen is named in that line too: on a damaged process a traceback
    would help nobody."""
    expression = expression.strip()
    errors = tuple(errors)
    lines = []
    try:
        _describe(debugger, errors, expression, lines)
    except (QebError,) + errors as error:
        return lines, str(error)
    except Exception as error:  # noqa: BLE001 - see above
        return lines, "%s %s: %s: %s" % (command, expression, type(error).__name__, error)
    return lines, None


HELP = """The qeb module's state and every entry of its registry.

Usage: %(command)s [EXPRESSION]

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
