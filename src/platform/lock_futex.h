// SPDX-License-Identifier: MIT
// The platform layer's recursive lock on Linux: a lock word on the kernel's
// futex. Included by platform/platform.h only, which chooses it where the
// kernel's futex headers are there and QEB_POSIX_LOCK is not defined.
#ifndef QEB_PLATFORM_LOCK_FUTEX_H
#define QEB_PLATFORM_LOCK_FUTEX_H

#include "platform/thread_id.h"

#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>
// The lock is built on the kernel's futex, which the race detectors do not
// know: it tells them itself what it does (Lock below). ThreadSanitizer
// when the module is built with it; helgrind and DRD when it is built with
// QEB_VALGRIND_ANNOTATIONS (CMake option QEB_VALGRIND), since their
// requests cost a few dozen instructions on every entry even outside
// valgrind.
#if defined(__SANITIZE_THREAD__)
#define QEB_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEB_TSAN_ANNOTATIONS 1
#endif
#endif
#if defined(QEB_TSAN_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
#endif
#if defined(QEB_VALGRIND_ANNOTATIONS)
#include <valgrind/helgrind.h>
#include <valgrind/drd.h>
#endif

namespace qeb {
namespace platform {

QEB_RAW_LOCK_BEGIN
// The recursive lock: a lock word on the kernel's futex, with the owning
// thread and the depth kept beside it, and a short, bounded spin before a
// thread that finds it taken sleeps in the kernel. The operations it guards
// are short, so under contention the holder usually leaves within a few
// hundred nanoseconds; a thread that sleeps at once, as it does in a plain
// recursive mutex, must then be woken for every hand-over, which costs more
// than the operation. Only one thread spins at a time: waiters that all
// spin fight over the lock's cache line at each hand-over. The others sleep,
// so a holder that stays long (a stored object's Release doing real work)
// costs the waiting threads no CPU beyond one bounded spin each. A thread
// woken from its sleep may take the place of the spinner, which keeps one
// ready to take the lock over. (glibc's adaptive mutex spins too, but lets
// every waiter spin and puts a woken thread straight back to sleep; side by
// side with the plain recursive mutex it gained little from 4 threads on.)
struct Lock {
    // Keeps the fields below off the cache lines of whatever lies before and
    // after the lock: each hand-over writes them, and a neighbour read by
    // every caller (the registry's interface table pointers, its table's
    // root) would be fetched again by each.
    char before[64];
    // 0 free, 1 taken, 2 taken and a thread may be asleep waiting for it.
    // A thread that has slept takes the lock as 2, so that its own leave
    // wakes the next sleeper.
    int state;
    // 1 while a thread spins for the lock.
    int spinning;
    // The owning thread (ThreadId), or null. Written only by the owner while
    // it holds the lock; read by any entering thread, which is the owner
    // exactly when it reads its own id and the generation beside it is this
    // process's, since only it can have written both and it clears the id
    // before it leaves. (The same id with an earlier generation was a
    // thread of a parent of fork, which held the lock at the fork.) Relaxed:
    // the state's acquire and release order everything else.
    const void *owner;
    // How often the owner has entered; touched only by the owner.
    unsigned depth;
    // The fork generation (ForkGeneration) in which the owner took the
    // lock; written by the owner, read by a thread that finds its own id.
    unsigned long generation;
    char after[64];
};

inline void CreateLock(Lock &lock)
{
    lock.state = 0;
    lock.spinning = 0;
    lock.owner = nullptr;
    lock.depth = 0;
    lock.generation = 0;
#if defined(QEB_TSAN_ANNOTATIONS)
    __tsan_mutex_create(&lock, __tsan_mutex_not_static);
#endif
#if defined(QEB_VALGRIND_ANNOTATIONS)
    // The lock as a writer lock: drd.h's annotations, which helgrind
    // understands as well.
    ANNOTATE_RWLOCK_CREATE(&lock);
    // The lock's own fields are read and written atomically, without the
    // lock: not races.
    VALGRIND_HG_DISABLE_CHECKING(&lock.state, sizeof lock.state);
    VALGRIND_HG_DISABLE_CHECKING(&lock.spinning, sizeof lock.spinning);
    VALGRIND_HG_DISABLE_CHECKING(&lock.owner, sizeof lock.owner);
    DRD_IGNORE_VAR(lock.state);
    DRD_IGNORE_VAR(lock.spinning);
    DRD_IGNORE_VAR(lock.owner);
#endif
}

// Lets the other hardware thread of the core run while this one waits.
inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// Spins for the lock unless another thread spins for it already: at most
// 1 024 pauses (some 3 to 40 microseconds, by processor), looking at the
// lock after 1, 2, 4, 8 and then every 16 pauses, so that the holder's own
// writes to the lock find its cache line less often taken away. Takes the
// lock as `taken` (1 or 2); true if it did.
inline bool SpinToEnter(Lock &lock, int taken)
{
    if (__atomic_load_n(&lock.spinning, __ATOMIC_RELAXED) ||
        __atomic_exchange_n(&lock.spinning, 1, __ATOMIC_RELAXED))
        return false;
    bool entered = false;
    unsigned pauses = 1;
    for (unsigned spent = 0; spent < 1024 && !entered; spent += pauses) {
        for (unsigned i = 0; i < pauses; ++i)
            SpinPause();
        if (pauses < 16)
            pauses *= 2;
        int expected = 0;
        entered = __atomic_load_n(&lock.state, __ATOMIC_RELAXED) == 0 &&
                  __atomic_compare_exchange_n(&lock.state, &expected, taken, false, __ATOMIC_ACQUIRE,
                                              __ATOMIC_RELAXED);
    }
    __atomic_store_n(&lock.spinning, 0, __ATOMIC_RELAXED);
    return entered;
}

// The way in when the lock is taken: spin, or sleep until woken and try
// again.
QEB_NOINLINE inline void EnterTakenLock(Lock &lock)
{
    if (SpinToEnter(lock, 1))
        return;
    // From here on the lock is taken as 2. Setting 2 tells the holder to
    // wake a sleeper when it leaves; if the lock was free meanwhile, it is
    // ours.
    while (__atomic_exchange_n(&lock.state, 2, __ATOMIC_ACQUIRE) != 0) {
        // Sleeps only while the state is still 2; returns at once otherwise.
        syscall(SYS_futex, &lock.state, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        if (SpinToEnter(lock, 2))
            return;
    }
}

inline void EnterLock(Lock &lock)
{
    const void *const self = ThreadId();
    const unsigned long generation = ForkGeneration();
    if (__atomic_load_n(&lock.owner, __ATOMIC_RELAXED) == self && lock.generation == generation) {
        ++lock.depth;
        return;
    }
#if defined(QEB_TSAN_ANNOTATIONS)
    __tsan_mutex_pre_lock(&lock, 0);
#endif
    int expected = 0;
    if (!__atomic_compare_exchange_n(&lock.state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        EnterTakenLock(lock);
#if defined(QEB_TSAN_ANNOTATIONS)
    __tsan_mutex_post_lock(&lock, 0, 0);
#endif
#if defined(QEB_VALGRIND_ANNOTATIONS)
    ANNOTATE_RWLOCK_ACQUIRED(&lock, 1);
#endif
    __atomic_store_n(&lock.owner, self, __ATOMIC_RELAXED);
    lock.generation = generation;
    lock.depth = 1;
}

// Whether another thread holds the lock now; for the checked build's
// reports, which must not wait for it. Relaxed: orders nothing.
inline bool HeldByAnotherThread(Lock &lock)
{
    const void *const owner = __atomic_load_n(&lock.owner, __ATOMIC_RELAXED);
    return owner && owner != ThreadId();
}

inline void LeaveLock(Lock &lock)
{
    if (--lock.depth != 0)
        return;
#if defined(QEB_TSAN_ANNOTATIONS)
    __tsan_mutex_pre_unlock(&lock, 0);
#endif
#if defined(QEB_VALGRIND_ANNOTATIONS)
    ANNOTATE_RWLOCK_RELEASED(&lock, 1);
#endif
    __atomic_store_n(&lock.owner, nullptr, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&lock.state, 0, __ATOMIC_RELEASE) == 2)
        syscall(SYS_futex, &lock.state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#if defined(QEB_TSAN_ANNOTATIONS)
    __tsan_mutex_post_unlock(&lock, 0);
#endif
}

inline void DeleteLock(Lock &lock)
{
#if defined(QEB_TSAN_ANNOTATIONS)
    __tsan_mutex_destroy(&lock, 0);
#endif
#if defined(QEB_VALGRIND_ANNOTATIONS)
    ANNOTATE_RWLOCK_DESTROY(&lock);
#endif
    (void)lock; // nothing to free: the kernel keeps no state for a futex nobody waits on
}

QEB_RAW_LOCK_END

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_LOCK_FUTEX_H
