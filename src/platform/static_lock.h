// SPDX-License-Identifier: MIT
// The static lock: a recursive lock for the module's whole life,
// initialised statically and never deleted, so no call finds it missing.
//
//   StaticLock        Enter, TryEnter (true if it entered without a wait),
//                     Leave; its owner may enter again
//   EnterLock, LeaveLock   the same, for LockGuard (platform/platform.h)
//
// static_lock_windows.h: a slim reader/writer lock; static_lock_posix.h: a
// statically initialised pthread mutex.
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

// Constant-initialised and trivially destroyed, so it works before and
// after the module's other objects live. QEB_CONSTANT_INIT: clang refuses
// one initialised at run time (pthread_mutex_t is not a literal type
// everywhere, so no static_assert can).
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
