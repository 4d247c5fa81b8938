// SPDX-License-Identifier: MIT
// The checked build's hooks (QEB_CHECKED); empty in the ordinary build. No
// hook calls a stored object, waits for a registry's lock or releases early.
#ifndef QEB_CHECKED_HOOKS_H
#define QEB_CHECKED_HOOKS_H

#include "platform/platform.h"
#include "qeb.h"

#include <cstddef>
#include <new>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define QEB_RETURN_ADDRESS() _ReturnAddress()
#else
#define QEB_RETURN_ADDRESS() __builtin_return_address(0)
#endif

// Out of line in the checked build, so the return address is the caller's.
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

enum class CallKind { QueryInterface, AddRef, Release };

// The hooks that return nothing: HOOK(name, parameters...).
//   CheckRelease         after a Release: below zero, or zero twice, aborts
//   ReportHeldAtFinalize outside the lifecycle lock, before the Release
//   NoteFinalized        under the lifecycle lock
//   ReportHeldAtUnload   after the slot is released
//   BeforeFork...        in the module's fork handlers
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

struct LoadedFile;

// Per object and calling file, references taken and given back; files
// beyond kRows share the last row. Under the state lock.
struct CallerCounts {
    static constexpr int kRows = 8;
    struct Row {
        const LoadedFile *file; // null: the shared row
        long getQEB, addRef, release;
    };
    Row rows[kRows + 1];
    int used;
};

// Base of CYPUnknown.
class ObjectState {
public:
    // Set before the count is pinned: a Release to 0 after it is one too many.
    volatile platform::Count m_lDestroying = 0;
    CallerCounts m_callers{};
};

// Opened by each IUnknown operation and IQEB forwarder: counts the call
// once for the calling file, however many inner steps it takes.
class Entry {
public:
    Entry(ObjectState &object, CallKind kind, const void *caller) noexcept;
    ~Entry();
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    ObjectState &m_object;
    const CallKind m_kind;
    const LoadedFile *m_pFile; // the caller's, if outside the module
    bool m_counted;            // a QueryInterface's reference
    Entry *const m_pOuter;
    Entry *m_pFirst; // the outermost call's
};

// Atomic: the reports read the count from other threads.
void PinForDestruction(ObjectState &object, volatile platform::Count &count) noexcept;

// On the live list, which tools/gdb/qeb.py reads.
class RegistryLink {
public:
    RegistryLink(CQEB *registry, RegistryState *state, const IQEB *iqeb, const IQEBWatch *watch) noexcept;
    ~RegistryLink();
    RegistryLink(const RegistryLink &) = delete;
    RegistryLink &operator=(const RegistryLink &) = delete;

    void Unlink() noexcept;

    CQEB *const m_pRegistry;
    RegistryState *const m_pState;
    RegistryLink *m_pPrevious;
    RegistryLink *m_pNext;
};

struct ObjectNote;
using EntryVisitor = void (*)(const GUID &key, IUnknown *object, const ObjectNote &note, void *context);
using SinkVisitor = void (*)(const void *sink, const ObjectNote &note, unsigned long cookie, void *context);

// A registry's parts, so the checked build needs none of its classes.
struct RegistryParts {
    const void *registry;
    IQEB *iqeb;
    ObjectState *object;
    volatile platform::Count *count;
    platform::Lock *lock;
    // Through the registry's own type: no IUnknown lies at its inner unknown.
    ULONG (*innerAddRef)(const void *registry);
    ULONG (*innerRelease)(const void *registry);
    void (*forEachEntry)(const void *registry, EntryVisitor visit, void *context);
    void (*forEachSink)(const void *registry, SinkVisitor visit, void *context);
};

// Base of CQEB (a friend of it).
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

    // Kept poisoned, so a late call traps; failed constructions are freed.
    static void operator delete(void *storage, std::size_t size) noexcept;
    static void operator delete(void *storage, const std::nothrow_t &) noexcept { ::operator delete(storage); }

    const RegistryParts m_parts;
    RegistryLink m_checkedLink;
    // UnregisterObject's references on itself, which reports leave out.
    volatile platform::Count m_lOwnReferences = 0;
    // In a fork child: made before the fork; lock held by a lost thread.
    bool m_fromParent = false;
    bool m_heldAtFork = false;
};

// Noted when stored or advised. file null: unchecked; holder: the file
// the reports name.
struct ObjectNote {
    const void *table;
    const LoadedFile *file;
    const LoadedFile *holder;
};

// Before the registry's lock: it may wait for a loading library, whose
// constructor may wait for the registry.
ObjectNote NoteObject(IUnknown *object) noexcept;

// A last Release inside this thread's QueryObject of it is reported.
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

// Before each call into a stored object or sink: aborts with a report if its
// file is gone or its table changed.
void BeforeCall(const StoredObject &stored, const GUID &key, const char *call) noexcept;
void BeforeSinkCall(const void *sink, const ObjectNote &note, unsigned long cookie, const char *call) noexcept;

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

// Held around each change that the reports read.
class TableChange {
public:
    explicit TableChange(RegistryState &registry) noexcept;
    ~TableChange();
    TableChange(const TableChange &) = delete;
    TableChange &operator=(const TableChange &) = delete;
};

void TakeOwnReference(RegistryState &registry) noexcept;
void ReleaseOwnReference(RegistryState &registry) noexcept;

void BeginRegistryDestruction(RegistryState &registry) noexcept;

// Reads nothing of the registry: one released too often is already gone.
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
inline void PinForDestruction(ObjectState &, volatile platform::Count &count) noexcept { count = count + 1; }
// Templates, so CQEB is complete where used.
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
