// SPDX-License-Identifier: MIT
// The static lock's parts on Windows. Included by platform/static_lock.h
// only.
#ifndef QEB_PLATFORM_STATIC_LOCK_WINDOWS_H
#define QEB_PLATFORM_STATIC_LOCK_WINDOWS_H

#include <windows.h>

namespace qeb {
namespace platform {

// A critical section cannot be initialised statically; a slim
// reader/writer lock can.
class StaticMutex {
public:
    constexpr StaticMutex() noexcept = default;
    void Lock() noexcept { AcquireSRWLockExclusive(&m_lock); }
    bool TryLock() noexcept { return TryAcquireSRWLockExclusive(&m_lock) != 0; }
    void Unlock() noexcept { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

// The owning thread's id, or 0, which no thread has.
class StaticOwner {
public:
    constexpr StaticOwner() noexcept = default;
    bool IsCallingThread() noexcept
    {
        return InterlockedCompareExchange(&m_id, 0, 0) == static_cast<LONG>(GetCurrentThreadId());
    }
    void SetCallingThread() noexcept { InterlockedExchange(&m_id, static_cast<LONG>(GetCurrentThreadId())); }
    void Clear() noexcept { InterlockedExchange(&m_id, 0); }

private:
    volatile LONG m_id = 0;
};

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_STATIC_LOCK_WINDOWS_H
