// SPDX-License-Identifier: MIT
// The platform layer's static lock: a recursive lock that exists for the
// module's whole life. It is initialised statically, before any of the
// module's code can run, needs no creating and is never deleted, so no call
// can find it missing, not even while the module is being unloaded.
//
//   StaticLock        Enter, TryEnter (true if it entered without a wait),
//                     Leave; its owner may enter again
//   EnterLock, LeaveLock   the same, for LockGuard (platform/platform.h)
//
// One file per implementation, chosen here: static_lock_windows.h (a slim
// reader/writer lock), static_lock_posix.h (a statically initialised
// pthread mutex).
#ifndef QEB_PLATFORM_STATIC_LOCK_H
#define QEB_PLATFORM_STATIC_LOCK_H

#if defined(_WIN32)
#include "platform/static_lock_windows.h"
#else
#include "platform/static_lock_posix.h"
#endif

#include "platform/platform.h"

#include <type_traits>

namespace qeb {
namespace platform {

// A module-level StaticLock is constant-initialised (its constructor is
// constexpr, its fields' initialisers are constants) and trivially
// destroyed, so it works before the module's other module-level objects
// are built and after they are destroyed. Declared QEB_CONSTANT_INIT, a
// compiler that can check the first (clang) refuses a lock that would be
// initialised at run time. (pthread_mutex_t is not a literal type in every
// C library, so a static_assert cannot make one; constant initialisation
// allows that.)
static_assert(std::is_trivially_destructible<StaticLock>::value, "a StaticLock needs no destructor");
#if defined(__clang__)
#define QEB_CONSTANT_INIT [[clang::require_constant_initialization]]
#else
#define QEB_CONSTANT_INIT
#endif

// For LockGuard (platform/platform.h).
inline void EnterLock(StaticLock &lock) noexcept { lock.Enter(); }
inline void LeaveLock(StaticLock &lock) noexcept { lock.Leave(); }

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_STATIC_LOCK_H
