// SPDX-License-Identifier: MIT
// The checked build (CMake option QEB_CHECKED): the module reports what a
// developer needs to find a leaked or over-released reference. Each report is
// one line starting with "qeb: ", written to standard error and, on Windows,
// also through OutputDebugString:
//   - at Finalize and at unload, every registry still held, with its
//     references and the keys and objects still stored;
//   - a Release that takes an object below zero references, then abort;
//   - a call made on a destroyed registry, then abort: a destroyed
//     registry's storage is never freed but poisoned, and its tables are
//     replaced by tables of traps.
// The ordinary build compiles none of this.
#ifndef QEB_CHECKED_CHECKED_H
#define QEB_CHECKED_CHECKED_H

#if QEB_CHECKED

#include "qeb.h"

#include <cstddef>

namespace qeb {

class CQEB;
class CYPUnknown;

namespace checked {

// Links a registry into the module's list of live registries from its
// construction to its destruction, so that the unload report, and a
// debugger, find registries that Finalize let go while others still hold
// them.
struct RegistryAccess;

class RegistryLink {
public:
    explicit RegistryLink(CQEB *registry) noexcept;
    ~RegistryLink();
    RegistryLink(const RegistryLink &) = delete;
    RegistryLink &operator=(const RegistryLink &) = delete;

    CQEB *const m_pRegistry;
    RegistryLink *m_pPrevious;
    RegistryLink *m_pNext;
};

// Called by the Finalize that took the registry out of the module's slot,
// before it releases the module's reference, outside the lifecycle lock.
void ReportHeldAtFinalize(IQEB *registry) noexcept;

// Called by Finalize when it lets go of the module's registry.
void NoteFinalized() noexcept;

// Called when the module is unloaded, after the module's slot is released.
void ReportHeldAtUnload() noexcept;

// count is where the Release took the object's count.
[[noreturn]] void ReportReleaseBelowZero(const CYPUnknown *object, long count) noexcept;

// The storage of a destroyed registry: poisoned and kept, never freed.
void PoisonRegistryStorage(void *storage, std::size_t size) noexcept;

} // namespace checked
} // namespace qeb

#endif // QEB_CHECKED

#endif // QEB_CHECKED_CHECKED_H
