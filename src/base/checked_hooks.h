// SPDX-License-Identifier: MIT
// Where the checked build (CMake option QEB_CHECKED) looks on. The base,
// the registry and the module call these at the moments the checked build
// reports on; src/checked/checked.cpp, which stands above all three and
// reads what it reports from them, defines them. Declared here, below every
// caller, so that no layer includes the one that observes it. The ordinary
// build declares and compiles none of this.
#ifndef QEB_BASE_CHECKED_HOOKS_H
#define QEB_BASE_CHECKED_HOOKS_H

#if QEB_CHECKED

#include "base/unknown.h"
#include "qeb.h"

#include <cstddef>

namespace qeb {

class CQEB;

namespace checked {

// From the base --------------------------------------------------------------

// A Release took object below zero references; count is where it took the
// count. Reports, then aborts.
[[noreturn]] void ReportReleaseBelowZero(const CYPUnknown *object, long count) noexcept;

// From the registry ----------------------------------------------------------

// The checked build's view of a registry's insides (a friend of CQEB).
struct RegistryAccess;

// Links a registry into the list of live registries from its construction
// until its destruction begins, so that the unload report, and a debugger,
// find registries that Finalize let go while others still hold them. The
// list and its fields are read by the gdb extension (tools/gdb/qeb.py).
class RegistryLink {
public:
    explicit RegistryLink(CQEB *registry) noexcept;
    // Unlinks, if Unlink has not.
    ~RegistryLink();
    RegistryLink(const RegistryLink &) = delete;
    RegistryLink &operator=(const RegistryLink &) = delete;

    // Takes the registry off the list: the first step of its destruction.
    void Unlink() noexcept;

    CQEB *const m_pRegistry;
    RegistryLink *m_pPrevious;
    RegistryLink *m_pNext;
};

// The storage of a destroyed registry: poisoned and kept, never freed.
void PoisonRegistryStorage(void *storage, std::size_t size) noexcept;

// A loaded file (shared library, DLL or the program) that holds the function
// table of a stored object; kept for the life of the process.
struct LoadedFile;

// The loaded file that holds the function table of object (its first
// pointer), or null if the table lies in none: then the object goes
// unchecked. Neither calls the object nor takes a lock that a library's
// constructor may hold while it calls the registry.
const LoadedFile *FileOfTable(IUnknown *object) noexcept;

// A stored object and the file that held its table when it was stored.
class StoredObject : public UnknownRef<IUnknown> {
public:
    // Takes over the reference object carries, as UnknownRef's take-over.
    StoredObject(IUnknown *object, TakeOverTag, const LoadedFile *file) noexcept
        : UnknownRef<IUnknown>(object, TakeOver), m_pFile(file)
    {
    }
    const LoadedFile *const m_pFile;
};

// Before each call into a stored object (and where Finalize and the unload
// report find it): if the file that held its table is no longer loaded, the
// call would run code that is gone; reports the call, the key and the file,
// and aborts. Touches nothing of the object. One of no file passes.
void RequireLoaded(const StoredObject &stored, const GUID &key, const char *call) noexcept;

// Called by the registry's UnregisterObject, under the registry's lock, to
// let go of the reference it took on itself for the call (with
// m_lOwnReferences) when that is not the last one: count and own
// references then change together, under the lock the reports read them
// under. False if it is the last: the caller releases it after leaving the
// lock.
bool DropOwnReference(CQEB *registry) noexcept;

// From the module -------------------------------------------------------------

// Called by the Finalize that took the registry out of the module's slot,
// outside the lifecycle lock, on the reference it took, before releasing it.
void ReportHeldAtFinalize(IQEB *registry) noexcept;

// Called by Finalize, under the lifecycle lock, when it lets go of the
// module's registry.
void NoteFinalized() noexcept;

// Called when the module is unloaded, after the module's slot is released.
void ReportHeldAtUnload() noexcept;

} // namespace checked
} // namespace qeb

#endif // QEB_CHECKED

#endif // QEB_BASE_CHECKED_HOOKS_H
