// SPDX-License-Identifier: MIT
// The static lock on the POSIX systems. Included by platform/static_lock.h
// only.
#ifndef QEB_PLATFORM_STATIC_LOCK_POSIX_H
#define QEB_PLATFORM_STATIC_LOCK_POSIX_H

#include "platform/thread_id.h"

#include <pthread.h>

#if defined(QEB_VALGRIND_ANNOTATIONS)
#include <valgrind/helgrind.h>
#include <valgrind/drd.h>
#endif

namespace qeb {
namespace platform {

// A plain mutex from PTHREAD_MUTEX_INITIALIZER, which every POSIX system
// has and which needs no destroy, made recursive by the owner's thread id
// and the depth kept beside it. (A recursive mutex has no portable static
// initialiser: glibc's PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP is glibc's
// own, and musl has none.) Only the owning thread stores its own id in
// m_owner, and it clears it before it leaves, so a thread that reads its
// own id there holds the lock, provided the fork generation beside it is
// this process's (platform/thread_id.h); any other thread reads another id,
// null, or an id of a thread that a parent of fork had.
// ThreadSanitizer, helgrind and DRD see the mutex itself; m_owner is read
// and written atomically, outside the mutex, which helgrind and DRD are told
// (they do not know the atomic builtins).
class StaticLock {
public:
    constexpr StaticLock() noexcept = default;
    StaticLock(const StaticLock &) = delete;
    StaticLock &operator=(const StaticLock &) = delete;

    void Enter() noexcept
    {
        if (EnterAgain())
            return;
        pthread_mutex_lock(&m_mutex);
        Own();
    }
    // Enters the lock if that needs no wait; true if it did.
    bool TryEnter() noexcept
    {
        if (EnterAgain())
            return true;
        if (pthread_mutex_trylock(&m_mutex) != 0)
            return false;
        Own();
        return true;
    }
    void Leave() noexcept
    {
        if (--m_depth != 0)
            return;
        __atomic_store_n(&m_owner, nullptr, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&m_mutex);
    }

private:
    // True if the calling thread holds the lock already, which it then
    // enters once more.
    bool EnterAgain() noexcept
    {
#if defined(QEB_VALGRIND_ANNOTATIONS)
        VALGRIND_HG_DISABLE_CHECKING(&m_owner, sizeof m_owner);
        DRD_IGNORE_VAR(m_owner);
#endif
        if (__atomic_load_n(&m_owner, __ATOMIC_RELAXED) != ThreadId() || m_generation != ForkGeneration())
            return false;
        ++m_depth;
        return true;
    }
    // Called with the mutex just taken.
    void Own() noexcept
    {
        __atomic_store_n(&m_owner, ThreadId(), __ATOMIC_RELAXED);
        m_generation = ForkGeneration();
        m_depth = 1;
    }

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    // The owning thread (ThreadId), or null.
    const void *m_owner = nullptr;
    // How often the owner has entered; touched only by the owner.
    unsigned m_depth = 0;
    // The fork generation in which the owner took the lock.
    unsigned long m_generation = 0;
};

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_STATIC_LOCK_POSIX_H
