// SPDX-License-Identifier: MIT
// The static lock: a recursive lock for the module's whole life,
// initialised statically and never deleted, so no call finds it missing.
//
//   StaticLock        Enter, TryEnter (true if it entered without a wait),
//                     Leave; its owner may enter again
//   EnterLock, LeaveLock   the same, for LockGuard (platform/platform.h)
//
// A plain mutex that needs no creating, made recursive by its owner and
// depth kept beside it; the platform's parts (StaticMutex, StaticOwner) are
// static_lock_windows.h and static_lock_posix.h.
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

// Only the owner stores itself in m_owner, and clears it before it leaves,
// so a thread that finds itself there holds the lock.
class StaticLock {
public:
    constexpr StaticLock() noexcept = default;
    StaticLock(const StaticLock &) = delete;
    StaticLock &operator=(const StaticLock &) = delete;

    void Enter() noexcept
    {
        if (EnterAgain())
            return;
        m_mutex.Lock();
        Own();
    }
    // Enters the lock if that needs no wait; true if it did.
    bool TryEnter() noexcept
    {
        if (EnterAgain())
            return true;
        if (!m_mutex.TryLock())
            return false;
        Own();
        return true;
    }
    void Leave() noexcept
    {
        if (--m_depth != 0)
            return;
        m_owner.Clear();
        m_mutex.Unlock();
    }

private:
    bool EnterAgain() noexcept
    {
        if (!m_owner.IsCallingThread())
            return false;
        ++m_depth;
        return true;
    }
    void Own() noexcept
    {
        m_owner.SetCallingThread();
        m_depth = 1;
    }

    StaticMutex m_mutex;
    StaticOwner m_owner;
    unsigned m_depth = 0; // touched only by the owner
};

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
