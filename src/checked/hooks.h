// SPDX-License-Identifier: MIT
// The checked build's hook points (CMake option QEB_CHECKED), declared once
// for both builds: src/checked/*.cpp defines them; in the ordinary build
// each is empty and compiles away. No hook calls into a stored object,
// waits for a registry's lock, or releases anything earlier than the
// ordinary build; the locks they take are the checked build's own.
#ifndef QEB_CHECKED_HOOKS_H
#define QEB_CHECKED_HOOKS_H

#include "platform/platform.h"
#include "qeb.h"

#include <cstddef>
#include <new>

// The address a function returns to: its caller.
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define QEB_RETURN_ADDRESS() _ReturnAddress()
#else
#define QEB_RETURN_ADDRESS() __builtin_return_address(0)
#endif

// On the functions that open an Entry: out of line in the checked build,
// so that the address they return to is their caller's.
#if QEB_CHECKED
#define QEB_HOOKED QEB_NOINLINE
#else
#define QEB_HOOKED
#endif

namespace qeb {

class CQEB;
class CYPUnknown;

namespace checked {

class ObjectState;
class RegistryState;

// What a call through one of an object's IUnknown operations is.
enum class CallKind { QueryInterface, AddRef, Release };

// The hooks that return nothing: HOOK(name, parameters...).
//   CheckRelease         after a Release took the count of the object
//                        (identity) to count: below zero, or to zero a
//                        second time, aborts
//   NoteGetQEB           a GetQEB that handed out registry with result,
//                        called from caller
//   ReportHeldAtFinalize by the Finalize that emptied the slot, outside the
//                        lifecycle lock, before it releases the registry
//   NoteFinalized        by Finalize, under the lifecycle lock
//   ReportHeldAtUnload   at unload, after the slot is released
//   BeforeFork, AfterForkInParent, AfterForkInChild
//                        inside the module's own fork handlers
#define QEB_CHECKED_HOOKS(HOOK)                                                                                    \
    HOOK(CheckRelease, const ObjectState &, const void *, platform::Count)                                         \
    HOOK(NoteGetQEB, IQEB *, HRESULT, const void *)                                                                \
    HOOK(ReportHeldAtFinalize, IQEB *)                                                                             \
    HOOK(NoteFinalized, bool)                                                                                      \
    HOOK(ReportHeldAtUnload, void)                                                                                 \
    HOOK(BeforeFork, void)                                                                                         \
    HOOK(AfterForkInParent, void)                                                                                  \
    HOOK(AfterForkInChild, void)

#if QEB_CHECKED

#define QEB_DECLARE_HOOK(name, ...) void name(__VA_ARGS__) noexcept;
QEB_CHECKED_HOOKS(QEB_DECLARE_HOOK)
#undef QEB_DECLARE_HOOK

struct LoadedFile; // a loaded file, kept for the life of the process

// Per object, the references each calling file took (GetQEB, AddRef, and a
// QueryInterface that hands one out) and gave back (Release); the rows
// beyond kRows add up in the last. Under the state lock.
struct CallerCounts {
    static constexpr int kRows = 8;
    struct Row {
        const LoadedFile *file; // null: the files beyond the first kRows
        long getQEB, addRef, release;
    };
    Row rows[kRows + 1];
    int used;
};

// Base of CYPUnknown: what the checked build keeps for each object.
class ObjectState {
public:
    // 1 once destruction began, set before the count is pinned: a Release
    // that brings the pinned count to 0 is one too many.
    volatile platform::Count m_lDestroying = 0;
    CallerCounts m_callers{};
};

// Opened by each IUnknown operation and IQEB forwarder with its return
// address: counts the call for the calling file once, however many of the
// module's own steps it passes, before a Release changes the count.
class Entry {
public:
    Entry(ObjectState &object, CallKind kind, const void *caller) noexcept;
    ~Entry();
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    ObjectState &m_object;
    const CallKind m_kind;
    const LoadedFile *m_pFile; // the caller's, if outside the module
    bool m_counted;            // the reference a QueryInterface hands out
    Entry *const m_pOuter;
    Entry *m_pFirst; // the entry of the call this one is a step of
};

// Pins the count of an object whose destruction begins; atomic, as the
// reports read it from other threads.
void PinForDestruction(ObjectState &object, volatile platform::Count &count) noexcept;

// A registry on the list of live ones (read by tools/gdb/qeb.py) from its
// construction until its destruction begins.
class RegistryLink {
public:
    RegistryLink(CQEB *registry, RegistryState *state, const IQEB *iqeb, const IQEBWatch *watch) noexcept;
    ~RegistryLink();
    RegistryLink(const RegistryLink &) = delete;
    RegistryLink &operator=(const RegistryLink &) = delete;

    void Unlink() noexcept; // the first step of the destruction

    CQEB *const m_pRegistry;
    RegistryState *const m_pState;
    RegistryLink *m_pPrevious;
    RegistryLink *m_pNext;
};

struct ObjectNote;
using EntryVisitor = void (*)(const GUID &key, IUnknown *object, const ObjectNote &note, void *context);
using SinkVisitor = void (*)(const void *sink, const ObjectNote &note, unsigned long cookie, void *context);

// What the checked build reads of a registry, handed over at its
// construction, so that the checked build needs none of its classes.
struct RegistryParts {
    const void *registry; // its address, which is its identity's
    IQEB *iqeb;
    ObjectState *object;
    volatile platform::Count *count;
    platform::Lock *lock;
    // The registry's own references, by its inner count: called by the
    // registry's own type, since no IUnknown lies at its inner unknown.
    ULONG (*innerAddRef)(const void *registry);
    ULONG (*innerRelease)(const void *registry);
    void (*forEachEntry)(const void *registry, EntryVisitor visit, void *context);
    // The advised sinks, in the order advised.
    void (*forEachSink)(const void *registry, SinkVisitor visit, void *context);
};

// Base of CQEB (a friend of it): what the checked build keeps for each
// registry.
class RegistryState {
public:
    template <typename Registry>
    explicit RegistryState(Registry *registry) noexcept
        : m_parts{registry,
                  registry,
                  registry,
                  &registry->m_lRefCount,
                  &registry->m_lock.lock,
                  [](const void *self) { return static_cast<Registry *>(const_cast<void *>(self))->InnerAddRef(); },
                  [](const void *self) { return static_cast<Registry *>(const_cast<void *>(self))->InnerRelease(); },
                  [](const void *self, EntryVisitor visit, void *context) {
                      for (const auto &entry : static_cast<const Registry *>(self)->m_entries)
                          visit(entry.first, entry.second.Get(), entry.second.m_note, context);
                  },
                  [](const void *self, SinkVisitor visit, void *context) {
                      const Registry *const registry = static_cast<const Registry *>(self);
                      if (const auto *watchers = platform::AtomicReadPointer(registry->m_pWatchers))
                          for (const auto *sink : watchers->m_sinks)
                              visit(sink->m_pSink, sink->m_note, sink->m_cookie, context);
                  }},
          m_checkedLink(registry, this, registry, registry)
    {
    }

    // A destroyed registry's storage is kept, poisoned, so that a call on it
    // lands in a trap; storage whose construction failed is freed.
    static void operator delete(void *storage, std::size_t size) noexcept;
    static void operator delete(void *storage, const std::nothrow_t &) noexcept { ::operator delete(storage); }

    const RegistryParts m_parts;
    RegistryLink m_checkedLink;
    // The references held on itself during its own calls (UnregisterObject's),
    // which the reports do not count; changed with the count.
    volatile platform::Count m_lOwnReferences = 0;
    // Set in a child of fork: made before it; its lock held at the fork by a
    // thread the child does not have.
    bool m_fromParent = false;
    bool m_heldAtFork = false;
};

// What is noted of an object when it is stored or advised: its table, the
// file that holds it (null: unchecked), and that file or the program's, for
// the reports (null: in no loaded file).
struct ObjectNote {
    const void *table;
    const LoadedFile *file;
    const LoadedFile *holder;
};

// Before the registry's lock: finding the file may wait for a library being
// loaded, whose constructor may wait for the registry.
ObjectNote NoteObject(IUnknown *object) noexcept;

// A stored object, the counted reference of a table entry: taken over when
// made, released when destroyed; if that Release was its last, a QueryObject
// of this thread inside its own QueryInterface is reported.
class StoredObject {
public:
    StoredObject(IUnknown *object, ObjectNote note) noexcept : m_pObject(object), m_note(note) {}
    ~StoredObject();
    StoredObject(const StoredObject &) = delete;
    StoredObject &operator=(const StoredObject &) = delete;
    IUnknown *Get() const noexcept { return m_pObject; }

    IUnknown *const m_pObject;
    const ObjectNote m_note;
};

// Before each call into a stored object: its file is still loaded and it
// still points to its table; otherwise reports and aborts.
void BeforeCall(const StoredObject &stored, const GUID &key, const char *call) noexcept;
// The same before each call into an advised sink (noted by NoteObject when
// advised), named by its cookie.
void BeforeSinkCall(const void *sink, const ObjectNote &note, unsigned long cookie, const char *call) noexcept;

// Held by QueryObject across the stored object's QueryInterface.
class InsideQueryInterface {
public:
    InsideQueryInterface(const RegistryState &registry, const StoredObject &stored, const GUID &key) noexcept;
    ~InsideQueryInterface();
    InsideQueryInterface(const InsideQueryInterface &) = delete;
    InsideQueryInterface &operator=(const InsideQueryInterface &) = delete;

    const RegistryState *const m_pRegistry;
    IUnknown *const m_pObject;
    const GUID m_key;
    InsideQueryInterface *const m_pOuter;
};

// Held around each change of a registry's table and of its list of
// advised sinks, which the reports read under the same lock.
class TableChange {
public:
    explicit TableChange(RegistryState &registry) noexcept;
    ~TableChange();
    TableChange(const TableChange &) = delete;
    TableChange &operator=(const TableChange &) = delete;
};

// UnregisterObject's reference on its own registry (InnerAddRef under the
// lock, InnerRelease after it), each with m_lOwnReferences.
void TakeOwnReference(RegistryState &registry) noexcept;
void ReleaseOwnReference(RegistryState &registry) noexcept;

void BeginRegistryDestruction(RegistryState &registry) noexcept;

// Whether the registry is live, so that "closed" may be told: one released
// once too often is destroyed already, and Finalize's Release then lands in
// its trap. Reads nothing of the registry.
bool IsLive(const IQEB *registry) noexcept;

#else // the ordinary build

#define QEB_EMPTY_HOOK(name, ...)                                                                                  \
    inline void name(__VA_ARGS__) noexcept {}
QEB_CHECKED_HOOKS(QEB_EMPTY_HOOK)
#undef QEB_EMPTY_HOOK

class ObjectState {};
class RegistryState {
public:
    template <typename Registry>
    explicit RegistryState(Registry *) noexcept {}
};
struct ObjectNote {};

struct Entry {
    Entry(ObjectState &, CallKind, const void *) noexcept {}
};
struct InsideQueryInterface {
    template <typename Registry, typename Stored>
    InsideQueryInterface(const Registry &, const Stored &, const GUID &) noexcept {}
};
struct TableChange {
    template <typename Registry>
    explicit TableChange(Registry &) noexcept {}
};

class StoredObject {
public:
    StoredObject(IUnknown *object, ObjectNote) noexcept : m_pObject(object) {}
    ~StoredObject() { m_pObject->Release(); }
    StoredObject(const StoredObject &) = delete;
    StoredObject &operator=(const StoredObject &) = delete;
    IUnknown *Get() const noexcept { return m_pObject; }

private:
    IUnknown *const m_pObject;
};

inline ObjectNote NoteObject(IUnknown *) noexcept { return {}; }
inline void BeforeCall(const StoredObject &, const GUID &, const char *) noexcept {}
inline void BeforeSinkCall(const void *, const ObjectNote &, unsigned long, const char *) noexcept {}
// No other thread reads the count of an object being destroyed.
inline void PinForDestruction(ObjectState &, volatile platform::Count &count) noexcept { count = count + 1; }
// Templates, so that CQEB is complete where they are used.
template <typename Registry>
inline void TakeOwnReference(Registry &registry) noexcept { registry.InnerAddRef(); }
template <typename Registry>
inline void ReleaseOwnReference(Registry &registry) noexcept { registry.InnerRelease(); }
template <typename Registry>
inline void BeginRegistryDestruction(Registry &) noexcept {}
inline bool IsLive(const IQEB *) noexcept { return true; }

#endif // QEB_CHECKED

} // namespace checked
} // namespace qeb

#endif // QEB_CHECKED_HOOKS_H
