// SPDX-License-Identifier: MIT
// The platform layer: the only place that knows the operating system.
//
//   Lock                       the recursive lock; CreateLock before use
//   CreateLock, EnterLock, LeaveLock, DeleteLock
//   HeldByAnotherThread        whether another thread holds it now
//   LockGuard                  holds a lock for its own lifetime
//   Count                      a signed 32-bit count
//   AtomicIncrement, AtomicDecrement   return the new value; full barriers
//   AtomicRead
//   AtomicReadPointer, AtomicStorePointer, AtomicExchangePointer
//   kLockName                  which lock this build has
//
// The lock, chosen here (CMakeLists.txt makes the same choice):
//   lock_windows.h   a critical section
//   lock_futex.h     Linux: a lock word on the kernel's futex
//   lock_posix.h     other POSIX systems, and Linux with QEB_POSIX_LOCK or
//                    without the futex headers: a recursive pthread mutex
// The lifecycle's static lock is platform/static_lock.h.
#ifndef QEB_PLATFORM_H
#define QEB_PLATFORM_H

#if defined(_MSC_VER)
#define QEB_NOINLINE __declspec(noinline)
#else
#define QEB_NOINLINE __attribute__((noinline))
#endif

// With QEB_CHECK_LOCKS the lock is in namespace raw, wrapped under the
// same names by platform/checked_lock.h.
#if defined(QEB_CHECK_LOCKS)
#define QEB_RAW_LOCK_BEGIN namespace raw {
#define QEB_RAW_LOCK_END }
#else
#define QEB_RAW_LOCK_BEGIN
#define QEB_RAW_LOCK_END
#endif

#if defined(_WIN32)
#include "platform/atomic_windows.h"
#include "platform/lock_windows.h"
#define QEB_LOCK_NAME "windows"
#elif defined(__linux__) && !defined(QEB_POSIX_LOCK)
#include "platform/atomic_builtins.h"
#include "platform/lock_futex.h"
#define QEB_LOCK_NAME "futex"
#else
#include "platform/atomic_builtins.h"
#include "platform/lock_posix.h"
#define QEB_LOCK_NAME "posix"
#endif

#if defined(QEB_CHECK_LOCKS)
#include "platform/checked_lock.h"
#endif

namespace qeb {
namespace platform {

const char *const kLockName = QEB_LOCK_NAME;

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
