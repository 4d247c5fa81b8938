// SPDX-License-Identifier: MIT
// Checks before each call into a stored object or sink, and a last Release
// inside its own QueryInterface.
#include "checked/checked.h"

namespace qeb {
namespace checked {

// Records the first pointer-sized word of the object, its table pointer, for Check to compare
// before later calls. The object must be alive here, since its memory is read.
ObjectNote NoteObject(IUnknown *object) noexcept
{
    const void *table = nullptr;
    std::memcpy(&table, object, sizeof table);
    const LoadedFile *const file = FileOf(table);
    // The last member repeats the file when the first lookup finds one, and otherwise takes the
    // wider lookup's result. RequireLoaded tests only the first result, so a note with a null file
    // passes it.
    return ObjectNote{table, file, file ? file : FileOf(table, Program::Included)};
}

namespace {

// A stored object by key, or a sink by cookie (key null).
struct Callee {
    const void *object;
    const GUID *key;
    unsigned long cookie;
};

// Leaves the line open after the closing bracket, so that each caller can append what went wrong.
Line &Name(Line &line, const Callee &callee)
{
    if (callee.key) {
        line << "the object stored under ";
        line.Key(*callee.key) << " (";
    } else {
        line << "the sink advised with cookie ";
        line.Digits(callee.cookie, 10) << " (";
    }
    return line.Address(callee.object) << ")";
}

// Works from the note alone and never reads through the object pointer; the address is only
// printed.
void RequireLoaded(const Callee &callee, const ObjectNote &note, const char *call) noexcept
{
    if (!note.file || StillLoaded(*note.file))
        return;
    Line line;
    line << call << ": ";
    Name(line, callee) << " has its table in " << note.file->name << ", which is no longer loaded; aborting";
    line.Write();
    Abort();
}

void Check(const Callee &callee, const ObjectNote &note, const char *call) noexcept
{
    // Must come first: unloading a file leaves the object's table word as it was, so the
    // comparison below would still match.
    RequireLoaded(callee, note, call);
    const void *table = nullptr;
    // This reads the object's own memory, so a freed block that still holds the old word passes.
    std::memcpy(&table, callee.object, sizeof table);
    if (table != note.table) {
        Line line;
        line << call << ": ";
        Name(line, callee) << " no longer points to its table (";
        line.Address(note.table) << "): it was freed or overwritten, probably released once too often; aborting";
        line.Write();
        Abort();
    }
}

} // namespace

void RequireLoaded(IUnknown *object, const ObjectNote &note, const GUID &key, const char *call) noexcept
{
    RequireLoaded(Callee{object, &key, 0}, note, call);
}

void RequireSinkLoaded(const void *sink, const ObjectNote &note, unsigned long cookie, const char *call) noexcept
{
    // The null key makes Name describe the callee by its cookie.
    RequireLoaded(Callee{sink, nullptr, cookie}, note, call);
}

void BeforeCall(const StoredObject &stored, const GUID &key, const char *call) noexcept
{
    Check(Callee{stored.Get(), &key, 0}, stored.m_note, call);
}

void BeforeSinkCall(const void *sink, const ObjectNote &note, unsigned long cookie, const char *call) noexcept
{
    Check(Callee{sink, nullptr, cookie}, note, call);
}

InsideQueryInterface::InsideQueryInterface(const RegistryState &registry, const StoredObject &stored,
                                           const GUID &key) noexcept
    : m_pRegistry(&registry), m_pObject(stored.Get()), m_key(key), m_pOuter(static_cast<InsideQueryInterface *>(Slots().inside.Get()))
{
    // The initialiser has already read the slot into m_pOuter. With A open and B entered, the slot
    // holds B and B leads to A; leaving B puts A back, so scopes must end in reverse order.
    Slots().inside.Set(this);
}

InsideQueryInterface::~InsideQueryInterface() { Slots().inside.Set(m_pOuter); }

StoredObject::~StoredObject()
{
    IUnknown *const object = m_pObject;
    // A count above zero means that another reference remains. At zero the pointer serves only for
    // comparing and printing.
    if (object->Release() != 0)
        return;
    // Gone: a QueryObject of this thread inside its QueryInterface would
    // return into freed code.
    for (auto *inside = static_cast<const InsideQueryInterface *>(Slots().inside.Get()); inside; inside = inside->m_pOuter)
        if (inside->m_pObject == object) {
            Line line;
            line << "QueryObject: the object stored under ";
            line.Key(inside->m_key) << " (";
            line.Address(object) << ") lost its last reference inside its own QueryInterface"
                                    << " (an UnregisterObject on this thread released it); aborting";
            line.Write();
            Abort();
        }
}

} // namespace checked
} // namespace qeb
