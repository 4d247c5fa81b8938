// SPDX-License-Identifier: MIT
// The hook points of the checked build (CMake option QEB_CHECKED): the
// moments the base, the registry and the module let it look on. Each is
// declared here once, for both builds. In the ordinary build every hook is
// an empty inline function or an empty type, which the compiler removes,
// so the callers' functions read the same in both builds and the ordinary
// one costs nothing. In the checked build src/checked/checked.cpp, which
// stands above the three layers and reads what it reports from them,
// defines them. Declared here, below every caller, so that no layer
// includes the one that observes it.
//
// Rule of the hooks: none calls into a stored object, none waits for a
// registry's lock, and none releases anything the ordinary build would not
// release at the same point. The locks they take are the checked build's
// own: each is the last lock taken (but for the loader's, which finding a
// loaded file takes) and is never held while code outside it runs.
#ifndef QEB_BASE_CHECKED_HOOKS_H
#define QEB_BASE_CHECKED_HOOKS_H

#include "platform/platform.h"
#include "qeb.h"

#include <cstddef>
#include <new>

// The address a function returns to: who called it.
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define QEB_RETURN_ADDRESS() _ReturnAddress()
#else
#define QEB_RETURN_ADDRESS() __builtin_return_address(0)
#endif

// On the functions that open an Entry (below): in the checked build they
// stay out of line, so that the address each returns to is its caller's
// even where the compiler calls one directly; nothing in the ordinary build.
#if QEB_CHECKED
#define QEB_HOOKED QEB_NOINLINE
#else
#define QEB_HOOKED
#endif

namespace qeb {

class CQEB;
class CYPUnknown;

namespace checked {

// The checked build's view of a registry's insides (a friend of CQEB).
struct RegistryAccess;

// What a call through one of an object's IUnknown operations is.
enum class CallKind { QueryInterface, AddRef, Release };

#if QEB_CHECKED

// A loaded file (shared library, DLL or the program); kept for the life of
// the process.
struct LoadedFile;

// The calls into an object of the module by each loaded file that made
// them: how many references each took (GetQEB, AddRef, and QueryInterface,
// which counts as an AddRef) and gave back (Release). Changed and read under
// the checked build's lock.
struct CallerCounts {
    static constexpr int kRows = 8;
    struct Row {
        const LoadedFile *file; // null: files beyond the first kRows
        long getQEB, addRef, release;
    };
    Row rows[kRows + 1];
    int used;
};

// Base of CYPUnknown: what the checked build keeps for each object.
class ObjectState {
public:
    // 1 once the count reached 0 and destruction began, set before the
    // count is pinned: a Release that takes the pinned count to 0 is then
    // one Release too many, and the reports, which read registries that
    // other threads may be releasing, pass over it.
    volatile platform::Count m_lDestroying = 0;
    CallerCounts m_callers{};
};

// Each of an object's IUnknown operations, and the IQEB forwarders, open
// one on entry with the address they return to. It counts the call for the
// file that made it, once however many of the module's own steps it passes
// through (a forwarder, the inner unknown, the AddRef of a QueryInterface),
// as it is made: before a Release changes the count. Its end touches
// nothing of the object.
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

// After the Release that took object's count to count: below zero, or to
// zero a second time, reports and aborts.
void CheckRelease(const CYPUnknown &object, platform::Count count) noexcept;

// Pins the count of an object whose destruction begins (see InnerRelease),
// atomically, since the reports read it from other threads.
void PinForDestruction(ObjectState &object, volatile platform::Count &count) noexcept;

// Links a registry into the list of live registries from its construction
// until its destruction begins, so that the reports, and a debugger, find
// registries that Finalize let go while others still hold them. The list
// and its fields are read by the gdb extension (tools/gdb/qeb.py).
class RegistryLink {
public:
    explicit RegistryLink(CQEB *registry) noexcept;
    ~RegistryLink();
    RegistryLink(const RegistryLink &) = delete;
    RegistryLink &operator=(const RegistryLink &) = delete;

    // Takes the registry off the list: the first step of its destruction.
    void Unlink() noexcept;

    CQEB *const m_pRegistry;
    RegistryLink *m_pPrevious;
    RegistryLink *m_pNext;
};

// Base of CQEB: what the checked build keeps for each registry.
class RegistryState {
public:
    explicit RegistryState(CQEB *registry) noexcept : m_checkedLink(registry) {}

    // The checked build keeps a destroyed registry's storage, poisoned, so
    // that a call on it lands in a trap. Storage whose construction failed
    // is freed.
    static void operator delete(void *storage, std::size_t size) noexcept;
    static void operator delete(void *storage, const std::nothrow_t &) noexcept { ::operator delete(storage); }

    RegistryLink m_checkedLink;
    // The references the registry holds on itself while a call of its own
    // runs (UnregisterObject's), which the reports do not count as held.
    // Changed together with the count, under the checked build's lock.
    volatile platform::Count m_lOwnReferences = 0;
};

// What is noted of an object when it is stored: its table, and the loaded
// file that holds it (null if none: then that check is skipped).
struct ObjectNote {
    const void *table;
    const LoadedFile *file;
};

// Before the registry's lock: finding the file may wait for a library being
// loaded, whose constructor may be waiting for this registry. Neither calls
// the object nor takes a lock that a library's constructor may hold.
ObjectNote NoteObject(IUnknown *object) noexcept;

// A stored object, with what was noted of it: the counted reference of a
// table entry, never null. Made, it takes over the reference object carries;
// destroyed, it releases it and, if that Release was the object's last,
// checks whether a QueryObject on this thread is inside the object's own
// QueryInterface.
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

// Before each call into a stored object, and where the reports find it:
// the file that held its table is still loaded, and the object still points
// to that table. Otherwise reports the call, the key and what is wrong, and
// aborts, touching nothing more of the object.
void BeforeCall(const StoredObject &stored, const GUID &key, const char *call) noexcept;

// Held by QueryObject across the stored object's QueryInterface.
class InsideQueryInterface {
public:
    InsideQueryInterface(const StoredObject &stored, const GUID &key) noexcept;
    ~InsideQueryInterface();
    InsideQueryInterface(const InsideQueryInterface &) = delete;
    InsideQueryInterface &operator=(const InsideQueryInterface &) = delete;

    IUnknown *const m_pObject;
    const GUID m_key;
    InsideQueryInterface *const m_pOuter;
};

// Held around each change of a registry's table, which the reports read
// under the same lock instead of the registry's.
class TableChange {
public:
    explicit TableChange(CQEB &registry) noexcept;
    ~TableChange();
    TableChange(const TableChange &) = delete;
    TableChange &operator=(const TableChange &) = delete;
};

// UnregisterObject's reference on its own registry: taken under the
// registry's lock (InnerAddRef), given back after leaving it (InnerRelease),
// each together with m_lOwnReferences.
void TakeOwnReference(CQEB &registry) noexcept;
void ReleaseOwnReference(CQEB &registry) noexcept;

// The first step of a registry's destruction.
void BeginRegistryDestruction(CQEB &registry) noexcept;

// Whether registry is live, so that "closed" may be told: a registry
// released once too often is destroyed already, and Finalize's Release then
// lands in a trap that says so. Reads nothing of the registry.
bool IsLive(const CQEB &registry) noexcept;

// From the module -------------------------------------------------------------

// A GetQEB that handed out the registry with result, called from caller.
void NoteGetQEB(IQEB *registry, HRESULT result, const void *caller) noexcept;

// Called by the Finalize that took the registry out of the module's slot,
// outside the lifecycle lock, on the reference it took, before releasing it.
void ReportHeldAtFinalize(IQEB *registry) noexcept;

// Called by Finalize, under the lifecycle lock, when it lets go of the
// module's registry.
void NoteFinalized(bool finalizing) noexcept;

// Called when the module is unloaded, after the module's slot is released.
void ReportHeldAtUnload() noexcept;

// The module's fork handlers call these after entering, and before leaving,
// the module's own locks: no thread holds one of the checked build's own locks
// while the process is copied, and the child finds them free.
void BeforeFork() noexcept;
void AfterForkInParent() noexcept;
void AfterForkInChild() noexcept;

#else // the ordinary build: every hook is empty

class ObjectState {};

class Entry {
public:
    Entry(ObjectState &, CallKind, const void *) noexcept {}
};

inline void CheckRelease(const CYPUnknown &, platform::Count) noexcept {}

// No other thread reads the count of an object being destroyed: an ordinary
// increment is enough.
inline void PinForDestruction(ObjectState &, volatile platform::Count &count) noexcept { count = count + 1; }

class RegistryState {
public:
    explicit RegistryState(CQEB *) noexcept {}
};

struct ObjectNote {};

inline ObjectNote NoteObject(IUnknown *) noexcept { return {}; }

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

inline void BeforeCall(const StoredObject &, const GUID &, const char *) noexcept {}

class InsideQueryInterface {
public:
    InsideQueryInterface(const StoredObject &, const GUID &) noexcept {}
};

class TableChange {
public:
    template <typename Registry>
    explicit TableChange(Registry &) noexcept
    {
    }
};

// Templates, so that CQEB is complete where they are used.
template <typename Registry>
inline void TakeOwnReference(Registry &registry) noexcept
{
    registry.InnerAddRef();
}
template <typename Registry>
inline void ReleaseOwnReference(Registry &registry) noexcept
{
    registry.InnerRelease();
}

template <typename Registry>
inline void BeginRegistryDestruction(Registry &) noexcept
{
}

template <typename Registry>
inline bool IsLive(const Registry &) noexcept
{
    return true;
}

inline void NoteGetQEB(IQEB *, HRESULT, const void *) noexcept {}
inline void ReportHeldAtFinalize(IQEB *) noexcept {}
inline void NoteFinalized(bool) noexcept {}
inline void ReportHeldAtUnload() noexcept {}
inline void BeforeFork() noexcept {}
inline void AfterForkInParent() noexcept {}
inline void AfterForkInChild() noexcept {}

#endif // QEB_CHECKED

} // namespace checked
} // namespace qeb

#endif // QEB_BASE_CHECKED_HOOKS_H
