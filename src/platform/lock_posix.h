// SPDX-License-Identifier: MIT
// The recursive lock on any POSIX system: a recursive pthread mutex, which
// the race detectors know without annotations. Included by
// platform/platform.h only.
#ifndef QEB_PLATFORM_LOCK_POSIX_H
#define QEB_PLATFORM_LOCK_POSIX_H

#include <pthread.h>
#include <stdlib.h>

namespace qeb {
namespace platform {

QEB_RAW_LOCK_BEGIN
struct Lock {
    // Off the cache lines of its neighbours, which every caller reads.
    char before[64];
    pthread_mutex_t mutex;
    char after[64];
};

// Without the lock the registry would be unserialised: the process stops
// instead (this fails only without memory or resources).
inline void CreateLock(Lock &lock)
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        abort();
    const bool made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                      pthread_mutex_init(&lock.mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!made)
        abort();
}

// Cannot fail on a live mutex used by its owner.
inline void EnterLock(Lock &lock) { pthread_mutex_lock(&lock.mutex); }
// One that this thread holds, or a free one, can be entered at once.
inline bool HeldByAnotherThread(Lock &lock)
{
    if (pthread_mutex_trylock(&lock.mutex) != 0)
        return true;
    pthread_mutex_unlock(&lock.mutex);
    return false;
}
inline void LeaveLock(Lock &lock) { pthread_mutex_unlock(&lock.mutex); }
inline void DeleteLock(Lock &lock) { pthread_mutex_destroy(&lock.mutex); }
QEB_RAW_LOCK_END

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_LOCK_POSIX_H
