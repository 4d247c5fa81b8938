// SPDX-License-Identifier: MIT
// The platform layer: the only code that knows the operating system.
//
//   Lock                       the recursive lock; a module-level one needs
//                              CreateLock before its first use
//   CreateLock, EnterLock, LeaveLock, DeleteLock
//   HeldByAnotherThread        whether another thread holds it now
//   LockGuard                  holds a lock, or a static lock, for its
//                              own lifetime
//   Count                      a signed 32-bit count
//   AtomicIncrement, AtomicDecrement   return the new value; full barriers
//   AtomicRead
//   AtomicReadPointer, AtomicStorePointer, AtomicExchangePointer
//   kLockName                  which lock this build has, for tests and
//                              messages
//
// The lock, chosen here (CMakeLists.txt makes the same choice):
//   lock_windows.h   Windows: a critical section
//   lock_futex.h     Linux: a futex lock word
//   lock_posix.h     other POSIX systems, and QEB_POSIX_LOCK: a recursive
//                    pthread mutex
// The static lock: platform/static_lock.h.
#ifndef QEB_PLATFORM_H
#define QEB_PLATFORM_H

// Keeps a function out of line even where the compiler would inline it.
#if defined(_MSC_VER)
#define QEB_NOINLINE __declspec(noinline)
#else
#define QEB_NOINLINE __attribute__((noinline))
#endif

// With QEB_CHECK_LOCKS the lock lives in namespace raw, wrapped under the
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

// Holds a Lock or a StaticLock for its own lifetime.
template <typename AnyLock>
class LockGuard {
public:
    explicit LockGuard(AnyLock &lock) noexcept : m_lock(lock) { EnterLock(m_lock); }
    ~LockGuard() { LeaveLock(m_lock); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    AnyLock &m_lock;
};

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_H
