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
// operations are short, and a wake-up costs more than they do. One thread
// spins at a time; the others sleep, and a long holder costs them no CPU.
//
// The holder's leave wakes nobody while a thread spins: the spinner will
// take the lock. When the spinner gets in and others sleep, the next turn
// to spin is a sleeper's (kTurnDue), and the first thread to fail to enter
// after that (usually the last holder, about to sleep anyway) wakes one for
// it. So a thread that holds the lock makes no system call while others
// wait, and the sleepers get their turns in the kernel's order.
struct Lock {
    // Off the cache lines of its neighbours, which every caller reads.
    char before[64];
    int state;       // 0 free, 1 taken
    unsigned turns;  // the futex sleepers wait on; one more at each wake
    // The waiting threads: bits 0-1 the spinner's role, 2-31 the sleepers,
    // 32-63 the fork generation they belong to. A word of an older
    // generation counts threads of a parent and reads as empty.
    uint64_t waiters;
    // The owner's ThreadId or null, written by the owner only; with the
    // generation, the fork generation it was taken in (an older one was a
    // thread of the parent). Relaxed: the state orders the rest.
    const void *owner;
    unsigned depth;
    unsigned long generation;
    char after[64];
};

enum : uint64_t {
    kNoSpinner = 0,
    kSpinning = 1,
    kTurnDue = 2,   // a sleeper's turn to spin; none woken for it yet
    kTurnWoken = 3, // a sleeper woken for it
    kRole = 3,
    kOneSleeper = 4,
};

inline uint64_t SleepersIn(uint64_t waiters) { return (waiters & 0xffffffffu) >> 2; }

// Sleepers, and nobody spins or was woken to.
inline bool WantsAWake(uint64_t waiters)
{
    const uint64_t role = waiters & kRole;
    return SleepersIn(waiters) != 0 && (role == kNoSpinner || role == kTurnDue);
}

inline void CreateLock(Lock &lock)
{
    lock.state = 0;
    lock.turns = 0;
    lock.waiters = 0;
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
    VALGRIND_HG_DISABLE_CHECKING(&lock.turns, sizeof lock.turns);
    VALGRIND_HG_DISABLE_CHECKING(&lock.waiters, sizeof lock.waiters);
    VALGRIND_HG_DISABLE_CHECKING(&lock.owner, sizeof lock.owner);
    DRD_IGNORE_VAR(lock.state);
    DRD_IGNORE_VAR(lock.turns);
    DRD_IGNORE_VAR(lock.waiters);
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

// Changes the waiters word of `generation` by `change(word, next)`, which
// may decline (false). True if the word was changed.
template <typename Change>
inline bool ChangeWaiters(Lock &lock, unsigned long generation, Change change)
{
    const uint64_t mine = static_cast<uint64_t>(static_cast<uint32_t>(generation)) << 32;
    uint64_t seen = __atomic_load_n(&lock.waiters, __ATOMIC_SEQ_CST);
    for (;;) {
        const uint64_t word = (seen & ~uint64_t{0xffffffffu}) == mine ? seen : mine;
        uint64_t next = word;
        if (!change(word, next))
            return false;
        if (__atomic_compare_exchange_n(&lock.waiters, &seen, next, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
}

inline void WakeSleeper(Lock &lock)
{
    __atomic_fetch_add(&lock.turns, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &lock.turns, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Wakes a sleeper for the turn when it is one's and nobody was woken yet.
inline void WakeForTurn(Lock &lock, unsigned long generation)
{
    if (ChangeWaiters(lock, generation, [](uint64_t word, uint64_t &next) {
            next = (word & ~kRole) | kTurnWoken;
            return WantsAWake(word);
        }))
        WakeSleeper(lock);
}

// Spins for the lock as the spinner: at most 2 048 pauses, looking every
// 64, the first time too. Each look takes the cache line from the holder,
// and an early one takes the lock in the middle of the holder's run: then
// the lock's and the guarded data's lines move for each operation. Looking
// seldom lets the holder run many operations on its own lines (an x86-64
// pause costs 24 ns on AMD EPYC family 26, so 64 are 1.5 us). Then hands
// the role on; true if it took the lock.
inline bool SpinToEnter(Lock &lock, unsigned long generation)
{
    bool entered = false;
    for (unsigned spent = 0; spent < 2048 && !entered; spent += 64) {
        for (unsigned i = 0; i < 64; ++i)
            SpinPause();
        int expected = 0;
        entered = __atomic_load_n(&lock.state, __ATOMIC_RELAXED) == 0 &&
                  __atomic_compare_exchange_n(&lock.state, &expected, 1, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_RELAXED);
    }
    ChangeWaiters(lock, generation, [entered](uint64_t word, uint64_t &next) {
        next = (word & ~kRole) | (entered && SleepersIn(word) != 0 ? kTurnDue : kNoSpinner);
        return true;
    });
    return entered;
}

// The way in when the lock is taken: spin if nobody does, else sleep. A
// sleeper reads `turns` before it is counted or looks at the lock, so a
// wake meant for it after that finds it awake or fails its wait.
QEB_NOINLINE inline void EnterTakenLock(Lock &lock, unsigned long generation)
{
    const auto claim = [](uint64_t word, uint64_t &next) {
        next = (word & ~kRole) | kSpinning;
        return (word & kRole) == kNoSpinner;
    };
    if (ChangeWaiters(lock, generation, claim) && SpinToEnter(lock, generation))
        return;
    for (;;) {
        // A turn due to the sleepers goes to one that slept before this one.
        if (ChangeWaiters(lock, generation, [](uint64_t word, uint64_t &next) {
                next = (word & ~kRole) | kTurnWoken;
                return (word & kRole) == kTurnDue;
            }))
            WakeSleeper(lock);
        unsigned turn = __atomic_load_n(&lock.turns, __ATOMIC_SEQ_CST);
        ChangeWaiters(lock, generation, [](uint64_t word, uint64_t &next) {
            next = word + kOneSleeper;
            return true;
        });
        for (bool slept = false;;) {
            int expected = 0;
            if (__atomic_load_n(&lock.state, __ATOMIC_SEQ_CST) == 0 &&
                __atomic_compare_exchange_n(&lock.state, &expected, 1, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_RELAXED)) {
                // In without a turn. Unless a thread spins, the next turn
                // is a sleeper's, as after a spinner's entry: a turn woken
                // for may have been this thread's, and a spinner that gave
                // up and came in this way must not keep the sleepers out.
                ChangeWaiters(lock, generation, [](uint64_t word, uint64_t &next) {
                    next = word - kOneSleeper;
                    if ((word & kRole) != kSpinning)
                        next = (next & ~kRole) | (SleepersIn(next) != 0 ? kTurnDue : kNoSpinner);
                    return true;
                });
                return;
            }
            // Once it has slept, a sleeper takes any turn nobody spins in.
            if (slept && ChangeWaiters(lock, generation, [](uint64_t word, uint64_t &next) {
                    next = ((word - kOneSleeper) & ~kRole) | kSpinning;
                    return (word & kRole) != kSpinning;
                }))
                break;
            syscall(SYS_futex, &lock.turns, FUTEX_WAIT_PRIVATE, turn, nullptr, nullptr, 0);
            slept = true;
            turn = __atomic_load_n(&lock.turns, __ATOMIC_SEQ_CST);
        }
        if (SpinToEnter(lock, generation))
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
        EnterTakenLock(lock, generation);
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
    // This process's generation, not the lock's: a lock taken before a
    // fork and left in the child has the child's waiters.
    const unsigned long generation = ForkGeneration();
    __atomic_store_n(&lock.owner, nullptr, __ATOMIC_RELAXED);
    // An exchange rather than a store-release, so that the waiters are
    // read after the lock is seen free: arm64 keeps a load-acquire after
    // a store-release, but qemu-user does not, and every system keeps a
    // load after an exchange.
    if (SingleThreaded())
        __atomic_store_n(&lock.state, 0, __ATOMIC_RELEASE);
    else
        __atomic_exchange_n(&lock.state, 0, __ATOMIC_SEQ_CST);
    // The load is on the line just written, so it costs the holder nothing
    // while others spin or sleep.
    const uint64_t waiters = __atomic_load_n(&lock.waiters, __ATOMIC_SEQ_CST);
    if ((waiters >> 32) == static_cast<uint32_t>(generation) && WantsAWake(waiters))
        WakeForTurn(lock, generation);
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
