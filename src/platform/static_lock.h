// SPDX-License-Identifier: MIT
// The platform layer's static lock: a recursive lock that exists for the
// module's whole life. It is initialised statically, before any of the
// module's code can run, needs no creating and is never deleted, so no call
// can find it missing, not even while the module is being unloaded.
#ifndef QEB_PLATFORM_STATIC_LOCK_H
#define QEB_PLATFORM_STATIC_LOCK_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace qeb {
namespace platform {

// A module-level StaticLock is constant-initialised (its constructor is
// constexpr) and trivially destroyed, so it works before the module's
// other module-level objects are built and after they are destroyed.
class StaticLock {
public:
    constexpr StaticLock() noexcept = default;
    StaticLock(const StaticLock &) = delete;
    StaticLock &operator=(const StaticLock &) = delete;

#if defined(_WIN32)
    // A critical section cannot be initialised statically, a slim
    // reader/writer lock can but is not recursive: the owner's thread id
    // and the depth make it so. Only the owning thread stores its own id in
    // m_owner, so a thread that reads its own id there holds the lock.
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
#else
    // glibc's statically initialised recursive mutex; it needs no destroy.
    void Enter() noexcept { pthread_mutex_lock(&m_mutex); }
    void Leave() noexcept { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
#endif
};

// Holds a static lock for the lifetime of the guard.
class StaticLockGuard {
public:
    explicit StaticLockGuard(StaticLock &lock) noexcept : m_lock(lock) { m_lock.Enter(); }
    ~StaticLockGuard() { m_lock.Leave(); }
    StaticLockGuard(const StaticLockGuard &) = delete;
    StaticLockGuard &operator=(const StaticLockGuard &) = delete;

private:
    StaticLock &m_lock;
};

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_STATIC_LOCK_H
