// The platform layer: the only place that knows which operating system the
// module is built for. It provides the recursive lock (create, enter, leave,
// delete), a scoped guard over it, and the atomic 32-bit increment and
// decrement used for reference counts. Everything else is platform-free.
#ifndef QEB_PLATFORM_H
#define QEB_PLATFORM_H

#include "qeb.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <stdint.h>
// Where valgrind's headers are installed, the lock tells helgrind and DRD
// about its relaxed atomic fields (Lock below).
#if defined(__has_include)
#if __has_include(<valgrind/helgrind.h>) && __has_include(<valgrind/drd.h>)
#include <valgrind/helgrind.h>
#include <valgrind/drd.h>
#define QEB_VALGRIND_ANNOTATIONS 1
#endif
#endif
#endif

// Keeps a function out of line even where the compiler would inline it.
#if defined(_MSC_VER)
#define QEB_NOINLINE __declspec(noinline)
#else
#define QEB_NOINLINE __attribute__((noinline))
#endif

namespace qeb {
namespace platform {

#if defined(_WIN32)

using Count = LONG;
using Lock = CRITICAL_SECTION;

inline void CreateLock(Lock &lock) { InitializeCriticalSection(&lock); }
inline void EnterLock(Lock &lock) { EnterCriticalSection(&lock); }
inline void LeaveLock(Lock &lock) { LeaveCriticalSection(&lock); }
inline void DeleteLock(Lock &lock) { DeleteCriticalSection(&lock); }

// The interlocked operations return the new value and are full barriers.
inline Count AtomicIncrement(volatile Count &value) { return InterlockedIncrement(&value); }
inline Count AtomicDecrement(volatile Count &value) { return InterlockedDecrement(&value); }
// A plain read of the volatile count: an aligned 32-bit read is atomic on
// Windows, and after the full barrier of an interlocked operation on the
// same count it sees that operation's value or a later one. An interlocked
// read here would make each AddRef two locked instructions instead of one.
inline Count AtomicRead(volatile Count &value) { return value; }

#else

using Count = int32_t;

// The recursive lock: a plain (not recursive) pthread mutex, with the owning
// thread and the depth kept beside it, and a short, bounded spin before a
// thread that finds it taken sleeps in the mutex. The operations it guards
// are short, so under contention the holder usually leaves within a few
// hundred nanoseconds; a thread that sleeps at once, as a plain recursive
// mutex has it do, must then be woken for every hand-over, which costs more
// than the operation. Only one thread spins at a time: waiters that all
// spin fight over the lock's cache line at each hand-over, and the others
// sleep, so a holder that stays long (a stored object's Release doing real
// work) costs the waiting threads no CPU beyond one bounded spin each. The
// mutex does the locking and the ordering, so ThreadSanitizer, helgrind and
// DRD see an ordinary mutex.
struct Lock {
    // Keeps the fields below off the cache lines of whatever lies before and
    // after the lock: each hand-over writes them, and a neighbour read by
    // every caller (the registry's interface table pointers, its table's
    // root) would be fetched again by each.
    char before[64];
    pthread_mutex_t mutex;
    // The owning thread, or 0. Written only by the owner while it holds the
    // mutex; read by any entering thread, which is the owner exactly when it
    // reads its own id, since only it can have written that and it clears it
    // before it leaves. Relaxed atomic accesses: the mutex orders the rest.
    pthread_t owner;
    // How often the owner has entered; touched only by the owner.
    unsigned depth;
    // 1 while a thread spins for the lock.
    int spinning;
    char after[64];
};

inline void CreateLock(Lock &lock)
{
    pthread_mutex_init(&lock.mutex, nullptr); // a default mutex: cannot fail
    lock.owner = pthread_t();
    lock.depth = 0;
    lock.spinning = 0;
#if defined(QEB_VALGRIND_ANNOTATIONS)
    // helgrind and DRD do not see atomic accesses as such; these two fields
    // are read without the mutex by design, and their accesses are atomic.
    VALGRIND_HG_DISABLE_CHECKING(&lock.owner, sizeof lock.owner);
    VALGRIND_HG_DISABLE_CHECKING(&lock.spinning, sizeof lock.spinning);
    DRD_IGNORE_VAR(lock.owner);
    DRD_IGNORE_VAR(lock.spinning);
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
// writes to the lock find its cache line less often taken away. True if
// it entered the mutex.
QEB_NOINLINE inline bool SpinToEnter(Lock &lock)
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
        entered = __atomic_load_n(&lock.owner, __ATOMIC_RELAXED) == pthread_t() &&
                  pthread_mutex_trylock(&lock.mutex) == 0;
    }
    __atomic_store_n(&lock.spinning, 0, __ATOMIC_RELAXED);
    return entered;
}

inline void EnterLock(Lock &lock)
{
    const pthread_t self = pthread_self();
    if (__atomic_load_n(&lock.owner, __ATOMIC_RELAXED) == self) {
        ++lock.depth;
        return;
    }
    if (pthread_mutex_trylock(&lock.mutex) != 0 && !SpinToEnter(lock))
        pthread_mutex_lock(&lock.mutex);
    __atomic_store_n(&lock.owner, self, __ATOMIC_RELAXED);
    lock.depth = 1;
}
inline void LeaveLock(Lock &lock)
{
    if (--lock.depth == 0) {
        __atomic_store_n(&lock.owner, pthread_t(), __ATOMIC_RELAXED);
        pthread_mutex_unlock(&lock.mutex);
    }
}
inline void DeleteLock(Lock &lock) { pthread_mutex_destroy(&lock.mutex); }

// Sequentially consistent, like the Windows interlocked operations they
// stand for: each returns the new value and is a full barrier.
inline Count AtomicIncrement(volatile Count &value) { return __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicDecrement(volatile Count &value) { return __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicRead(volatile Count &value) { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }

#endif

// Holds a lock for the lifetime of the guard, so every return path leaves it.
class LockGuard {
public:
    explicit LockGuard(Lock &lock) : m_lock(lock) { EnterLock(m_lock); }
    ~LockGuard() { LeaveLock(m_lock); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    Lock &m_lock;
};

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_H
