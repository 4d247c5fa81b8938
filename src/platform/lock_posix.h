// SPDX-License-Identifier: MIT
// The platform layer's recursive lock on any POSIX system: a pthread mutex
// of the recursive type. Included by platform/platform.h only, which
// chooses it off Linux, on a Linux without the kernel's futex headers, and
// on Linux when QEB_POSIX_LOCK is defined (CMake option QEB_POSIX_LOCK).
//
// ThreadSanitizer, helgrind and DRD know the pthread mutex functions
// themselves and see every entry and leave: this lock needs none of the
// annotations that the futex lock makes (QEB_VALGRIND_ANNOTATIONS changes
// nothing here).
#ifndef QEB_PLATFORM_LOCK_POSIX_H
#define QEB_PLATFORM_LOCK_POSIX_H

#include <pthread.h>
#include <stdlib.h>

namespace qeb {
namespace platform {

QEB_RAW_LOCK_BEGIN
struct Lock {
    // Keeps the mutex off the cache lines of whatever lies before and after
    // it (the registry's interface table pointers, its table's root, which
    // every caller reads), as the futex lock does: each hand-over writes it.
    char before[64];
    pthread_mutex_t mutex;
    char after[64];
};

// A lock that cannot be made would leave the registry unserialised: the
// process stops instead. Making a recursive mutex fails only when the
// system has no memory or resources left for it.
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

// Entering or leaving a live recursive mutex on its owner's terms cannot
// fail; the results are not looked at.
inline void EnterLock(Lock &lock) { pthread_mutex_lock(&lock.mutex); }
// Whether another thread holds the lock now: a recursive mutex this thread
// holds, or a free one, can be entered without a wait.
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
