// SPDX-License-Identifier: MIT
// The recursive lock on Linux: a lock word on the kernel's futex. Included
// by platform/platform.h only.
#ifndef QEB_PLATFORM_LOCK_FUTEX_H
#define QEB_PLATFORM_LOCK_FUTEX_H

#include "platform/thread_id.h"

#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__) && defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define QEB_SINGLE_THREADED_FLAG 1
#endif
#endif
// The race detectors do not know the futex, so the lock tells them what it
// does: ThreadSanitizer in its builds, helgrind and DRD with
// QEB_VALGRIND_ANNOTATIONS (their requests cost even outside valgrind).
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
// The owner and depth are kept beside the lock word. A thread that finds
// the lock taken spins a while before it sleeps in the kernel: the guarded
// operations are short, and a wake-up per hand-over costs more than they
// do. One thread spins at a time, so waiters do not fight over the cache
// line; the others sleep, and a long holder costs them no CPU.
struct Lock {
    // Off the cache lines of its neighbours, which every caller reads.
    char before[64];
    // 0 free, 1 taken, 2 taken with a sleeper maybe. A thread that slept
    // takes it as 2, so its own leave wakes the next.
    int state;
    int spinning; // 1 while a thread spins for it
    // The owner's ThreadId or null, written by the owner only; with the
    // generation, the fork generation it was taken in (an older one was a
    // thread of the parent). Relaxed: the state orders the rest.
    const void *owner;
    unsigned depth;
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
    // A writer lock to DRD and helgrind; its fields are accessed atomically.
    ANNOTATE_RWLOCK_CREATE(&lock);
    VALGRIND_HG_DISABLE_CHECKING(&lock.state, sizeof lock.state);
    VALGRIND_HG_DISABLE_CHECKING(&lock.spinning, sizeof lock.spinning);
    VALGRIND_HG_DISABLE_CHECKING(&lock.owner, sizeof lock.owner);
    DRD_IGNORE_VAR(lock.state);
    DRD_IGNORE_VAR(lock.spinning);
    DRD_IGNORE_VAR(lock.owner);
#endif
}

// As glibc's locks: no locked instruction (5 ns on AMD EPYC family 26)
// while the process has one thread, which alone can start another.
inline bool SingleThreaded()
{
#if defined(QEB_SINGLE_THREADED_FLAG)
    return __atomic_load_n(&__libc_single_threaded, __ATOMIC_RELAXED) != 0;
#else
    return false;
#endif
}

inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// Spins for the lock unless another thread does: at most 2 048 pauses,
// looking every 64, the first time too. Each look takes the cache line
// from the holder, and an early one takes the lock in the middle of the
// holder's run: then the lock's and the guarded data's lines move for
// each operation. Looking seldom lets the holder run many operations on
// its own lines (an x86-64 pause costs 24 ns on AMD EPYC family 26, so 64
// are 1.5 us). Takes the lock as `taken` (1 or 2); true if it did.
inline bool SpinToEnter(Lock &lock, int taken)
{
    if (__atomic_load_n(&lock.spinning, __ATOMIC_RELAXED) ||
        __atomic_exchange_n(&lock.spinning, 1, __ATOMIC_RELAXED))
        return false;
    bool entered = false;
    for (unsigned spent = 0; spent < 2048 && !entered; spent += 64) {
        for (unsigned i = 0; i < 64; ++i)
            SpinPause();
        int expected = 0;
        entered = __atomic_load_n(&lock.state, __ATOMIC_RELAXED) == 0 &&
                  __atomic_compare_exchange_n(&lock.state, &expected, taken, false, __ATOMIC_ACQUIRE,
                                              __ATOMIC_RELAXED);
    }
    __atomic_store_n(&lock.spinning, 0, __ATOMIC_RELAXED);
    return entered;
}

// The way in when the lock is taken: spin, or sleep and try again.
QEB_NOINLINE inline void EnterTakenLock(Lock &lock)
{
    if (SpinToEnter(lock, 1))
        return;
    // 2 tells the holder to wake a sleeper; if it was free, it is ours.
    while (__atomic_exchange_n(&lock.state, 2, __ATOMIC_ACQUIRE) != 0) {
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
    if (SingleThreaded() && __atomic_load_n(&lock.state, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&lock.state, 1, __ATOMIC_RELAXED);
    else if (!__atomic_compare_exchange_n(&lock.state, &expected, 1, false, __ATOMIC_ACQUIRE,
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

// For the checked build's reports, which must not wait. Orders nothing.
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
    int was;
    if (SingleThreaded()) {
        was = __atomic_load_n(&lock.state, __ATOMIC_RELAXED);
        __atomic_store_n(&lock.state, 0, __ATOMIC_RELEASE);
    } else {
        was = __atomic_exchange_n(&lock.state, 0, __ATOMIC_RELEASE);
    }
    if (was == 2)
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
    (void)lock; // the kernel keeps nothing for an idle futex
}

QEB_RAW_LOCK_END

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_LOCK_FUTEX_H
