// SPDX-License-Identifier: MIT
// The static lock's parts on the POSIX systems. Included by
// platform/static_lock.h only.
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

// PTHREAD_MUTEX_INITIALIZER needs no destroy; a recursive mutex has no
// portable static initialiser (glibc's is its own, musl has none).
class StaticMutex {
public:
    constexpr StaticMutex() noexcept = default;
    void Lock() noexcept { pthread_mutex_lock(&m_mutex); }
    bool TryLock() noexcept { return pthread_mutex_trylock(&m_mutex) == 0; }
    void Unlock() noexcept { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
};

// The owning thread and the fork generation it took the lock in: in a child
// of fork, a thread of the parent owns nothing. m_id is read outside the
// mutex, atomically (helgrind and DRD are told: they do not know the atomic
// builtins); m_generation is read only by a thread that found its own id.
class StaticOwner {
public:
    constexpr StaticOwner() noexcept = default;
    bool IsCallingThread() noexcept
    {
#if defined(QEB_VALGRIND_ANNOTATIONS)
        VALGRIND_HG_DISABLE_CHECKING(&m_id, sizeof m_id);
        DRD_IGNORE_VAR(m_id);
#endif
        return __atomic_load_n(&m_id, __ATOMIC_RELAXED) == ThreadId() && m_generation == ForkGeneration();
    }
    void SetCallingThread() noexcept
    {
        __atomic_store_n(&m_id, ThreadId(), __ATOMIC_RELAXED);
        m_generation = ForkGeneration();
    }
    void Clear() noexcept { __atomic_store_n(&m_id, nullptr, __ATOMIC_RELAXED); }

private:
    const void *m_id = nullptr;
    unsigned long m_generation = 0;
};

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_STATIC_LOCK_POSIX_H
