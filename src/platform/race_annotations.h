// SPDX-License-Identifier: MIT
// What helgrind and DRD cannot see for themselves, as they do not know the
// atomic builtins: which atomic accesses order a thread's earlier work
// before another thread's later work (a reference count brought to zero, a
// pointer published in one thread and read in another), and which
// variables are only ever accessed atomically. Told to them in builds with
// QEB_VALGRIND_ANNOTATIONS (CMake option QEB_VALGRIND), whose requests cost
// a few instructions even outside valgrind; nothing otherwise.
// ThreadSanitizer knows the builtins.
#ifndef QEB_PLATFORM_RACE_ANNOTATIONS_H
#define QEB_PLATFORM_RACE_ANNOTATIONS_H

#include <cstddef>

#if defined(QEB_VALGRIND_ANNOTATIONS)
// helgrind's definitions first: drd.h then keeps them, and DRD reads them too.
#include <valgrind/helgrind.h>
#include <valgrind/drd.h>
#endif

namespace qeb {
namespace platform {

#if defined(QEB_VALGRIND_ANNOTATIONS)
// A variable read and written only atomically: not checked itself.
inline void AccessedAtomically(const volatile void *variable, std::size_t size) noexcept
{
    VALGRIND_HG_DISABLE_CHECKING(variable, size);
    ANNOTATE_BENIGN_RACE_SIZED(variable, size, "accessed atomically");
}
// Before an atomic access to variable: what this thread did so far comes
// before what another thread does after its HappensAfter on the same one.
inline void HappensBefore(const volatile void *variable) noexcept
{
    ANNOTATE_HAPPENS_BEFORE(const_cast<void *>(variable));
}
inline void HappensAfter(const volatile void *variable) noexcept
{
    ANNOTATE_HAPPENS_AFTER(const_cast<void *>(variable));
}
#else
inline void AccessedAtomically(const volatile void *, std::size_t) noexcept {}
inline void HappensBefore(const volatile void *) noexcept {}
inline void HappensAfter(const volatile void *) noexcept {}
#endif

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_RACE_ANNOTATIONS_H
