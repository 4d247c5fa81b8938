# SPDX-License-Identifier: MIT
"""gdb commands for the gdb tests: damage the registry that qeb_gdb_held
points to at the gdb host's first stop, as memory gets damaged in a
process that is about to crash, and undo it again.

  qeb-test-damage KIND   one of DAMAGE below
  qeb-test-repair        writes back every byte the damage changed

At that stop the registry's table is this tree (the host's comment says
why): the root {5A1E0000-...-0100-...}, its left child {0000...} and its
right child {FFFF...}, whose left child is {5A1E0000-...-0001-...}. Read
here from the standard library's own fields, libstdc++'s or libc++'s,
independently of the extension under test.
"""

import gdb

_saved = []


def _write(address, value, size):
    inferior = gdb.selected_inferior()
    _saved.append((address, bytes(inferior.read_memory(address, size))))
    inferior.write_memory(address, int(value).to_bytes(size, "little"))


class _Table:
    def __init__(self):
        registry = gdb.parse_and_eval("(qeb::CQEB *)qeb_gdb_held").dereference()
        table = registry["m_entries"]
        names = [field.name for field in table.type.strip_typedefs().fields()]
        if "_M_t" in names:
            implementation = table["_M_t"]["_M_impl"]
            self.root = implementation["_M_header"]["_M_parent"]
            self.count = implementation["_M_node_count"]
            self.left, self.right, self.parent = "_M_left", "_M_right", "_M_parent"
        else:
            tree = table["__tree_"]
            self.root = tree["__pair1_"]["__value_"]["__left_"]
            self.count = tree["__pair3_"]["__value_"]
            self.left, self.right, self.parent = "__left_", "__right_", "__parent_"

    def child(self, node, name):
        return node.dereference()[name]

    def set(self, node, name, target):
        field = node.dereference()[name]
        _write(int(field.address), int(target), field.type.sizeof)


def _leaf_to_itself(table):
    # {FFFF...}'s left child, a leaf, becomes its own left child.
    leaf = table.child(table.child(table.root, table.right), table.left)
    table.set(leaf, table.left, leaf)


def _leaf_to_root(table):
    # The same leaf's left child becomes the root, its grandparent.
    leaf = table.child(table.child(table.root, table.right), table.left)
    table.set(leaf, table.left, table.root)


def _parent_to_itself(table):
    # The first node, {0000...}, a leaf, becomes its own parent.
    leaf = table.child(table.root, table.left)
    table.set(leaf, table.parent, leaf)


def _count(value):
    def damage(table):
        _write(int(table.count.address), value, table.count.type.sizeof)

    return damage


def _live_list_to_itself(table):
    link = gdb.parse_and_eval("qeb::checked::g_pLiveRegistries")
    field = link.dereference()["m_pNext"]
    _write(int(field.address), int(link), field.type.sizeof)


def _lamp_table(value):
    # The first word of the host's object stored under {0000...}, its
    # table pointer, becomes value.
    def damage(table):
        frame = gdb.newest_frame()
        while frame is not None and frame.name() != "main":
            frame = frame.older()
        lamp = frame.read_var("lamp")
        _write(int(lamp.address), value, gdb.lookup_type("void").pointer().sizeof)

    return damage


DAMAGE = {
    "leaf-to-itself": _leaf_to_itself,
    "leaf-to-root": _leaf_to_root,
    "parent-to-itself": _parent_to_itself,
    "count-too-small": _count(2),
    "count-too-large": _count(5),
    "count-huge": _count(1 << 40),
    "live-list-to-itself": _live_list_to_itself,
    # A freed or overwritten object, and a table that went with its plugin.
    "object-no-pointer": _lamp_table(0x12),
    "object-in-no-file": _lamp_table(0x100000000000),
}


class Damage(gdb.Command):
    """qeb-test-damage KIND: damage the registry qeb_gdb_held points to."""

    def __init__(self):
        super().__init__("qeb-test-damage", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        DAMAGE[argument.strip()](_Table())


class Repair(gdb.Command):
    """qeb-test-repair: undo every qeb-test-damage."""

    def __init__(self):
        super().__init__("qeb-test-repair", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        inferior = gdb.selected_inferior()
        while _saved:
            address, data = _saved.pop()
            inferior.write_memory(address, data)


Damage()
Repair()
