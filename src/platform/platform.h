// The platform layer: the only place that knows which operating system the
// module is built for. It provides the recursive lock (create, enter, leave,
// delete), a scoped guard over it, and the atomic 32-bit increment and
// decrement used for reference counts. Everything else is platform-free.
#ifndef QEB_PLATFORM_H
#define QEB_PLATFORM_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <stdint.h>
#endif

// Keeps a function out of line even where the compiler would inline it.
#if defined(_MSC_VER)
#define QEB_NOINLINE __declspec(noinline)
#else
#define QEB_NOINLINE __attribute__((noinline))
#endif

// In a build with QEB_CHECK_LOCKS, the platform's lock is defined in
// namespace raw and wrapped, under the same names, by the checked lock of
// platform/checked_lock.h.
#if defined(QEB_CHECK_LOCKS)
#define QEB_RAW_LOCK_BEGIN namespace raw {
#define QEB_RAW_LOCK_END }
#else
#define QEB_RAW_LOCK_BEGIN
#define QEB_RAW_LOCK_END
#endif

namespace qeb {
namespace platform {

#if defined(_WIN32)

using Count = LONG;
QEB_RAW_LOCK_BEGIN
using Lock = CRITICAL_SECTION;

inline void CreateLock(Lock &lock) { InitializeCriticalSection(&lock); }
inline void EnterLock(Lock &lock) { EnterCriticalSection(&lock); }
inline void LeaveLock(Lock &lock) { LeaveCriticalSection(&lock); }
inline void DeleteLock(Lock &lock) { DeleteCriticalSection(&lock); }
QEB_RAW_LOCK_END

// The interlocked operations return the new value and are full barriers.
inline Count AtomicIncrement(volatile Count &value) { return InterlockedIncrement(&value); }
inline Count AtomicDecrement(volatile Count &value) { return InterlockedDecrement(&value); }
inline Count AtomicRead(volatile Count &value) { return InterlockedCompareExchange(&value, 0, 0); }

#else

using Count = int32_t;
QEB_RAW_LOCK_BEGIN
using Lock = pthread_mutex_t;

// A recursive mutex stands in for a critical section: its owning thread may
// enter it again. With these attributes glibc's calls cannot fail, so their
// results are not examined.
inline void CreateLock(Lock &lock)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
inline void EnterLock(Lock &lock) { pthread_mutex_lock(&lock); }
inline void LeaveLock(Lock &lock) { pthread_mutex_unlock(&lock); }
inline void DeleteLock(Lock &lock) { pthread_mutex_destroy(&lock); }
QEB_RAW_LOCK_END

// Sequentially consistent, like the Windows interlocked operations they
// stand for: each returns the new value and is a full barrier.
inline Count AtomicIncrement(volatile Count &value) { return __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicDecrement(volatile Count &value) { return __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicRead(volatile Count &value) { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }

#endif

} // namespace platform
} // namespace qeb

#if defined(QEB_CHECK_LOCKS)
#include "platform/checked_lock.h"
#endif

namespace qeb {
namespace platform {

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
