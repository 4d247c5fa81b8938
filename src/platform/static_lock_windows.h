// SPDX-License-Identifier: MIT
// The static lock on Windows. Included by platform/static_lock.h only.
#ifndef QEB_PLATFORM_STATIC_LOCK_WINDOWS_H
#define QEB_PLATFORM_STATIC_LOCK_WINDOWS_H

#include <windows.h>

namespace qeb {
namespace platform {

// A critical section cannot be initialised statically, a slim reader/writer
// lock can but is not recursive: the owner's thread id and the depth make it
// so. Only the owning thread stores its own id in m_owner, so a thread that
// reads its own id there holds the lock.
class StaticLock {
public:
    constexpr StaticLock() noexcept = default;
    StaticLock(const StaticLock &) = delete;
    StaticLock &operator=(const StaticLock &) = delete;

    void Enter() noexcept
    {
        const LONG self = static_cast<LONG>(GetCurrentThreadId());
        if (InterlockedCompareExchange(&m_owner, 0, 0) == self) {
            ++m_depth;
            return;
        }
        AcquireSRWLockExclusive(&m_lock);
        InterlockedExchange(&m_owner, self);
        m_depth = 1;
    }
    // Enters the lock if that needs no wait; true if it did.
    bool TryEnter() noexcept
    {
        const LONG self = static_cast<LONG>(GetCurrentThreadId());
        if (InterlockedCompareExchange(&m_owner, 0, 0) == self) {
            ++m_depth;
            return true;
        }
        if (!TryAcquireSRWLockExclusive(&m_lock))
            return false;
        InterlockedExchange(&m_owner, self);
        m_depth = 1;
        return true;
    }
    void Leave() noexcept
    {
        if (--m_depth != 0)
            return;
        InterlockedExchange(&m_owner, 0); // no thread has the id 0
        ReleaseSRWLockExclusive(&m_lock);
    }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
    volatile LONG m_owner = 0;
    LONG m_depth = 0;
};

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_STATIC_LOCK_WINDOWS_H
