// SPDX-License-Identifier: MIT
// The platform layer: the only place that knows which operating system the
// module is built for. It provides the recursive lock (create, enter, leave,
// delete), a scoped guard over it, and the atomic 32-bit increment and
// decrement used for reference counts. Everything else is platform-free.
//
//   Lock                       the recursive lock; a module-level one needs
//                              CreateLock before its first use
//   CreateLock, EnterLock, LeaveLock, DeleteLock
//   HeldByAnotherThread        whether another thread holds it now
//   LockGuard                  holds a lock, or a static lock, for its
//                              own lifetime
//   Count                      a signed 32-bit count
//   AtomicIncrement, AtomicDecrement   return the new value; full barriers
//   AtomicRead, AtomicStore
//   AtomicReadPointer, AtomicStorePointer, AtomicExchangePointer
//   YieldThread                lets another thread run, in a wait
//   kLockName                  which lock this build has, for tests and
//                              messages
//
// Each implementation is a file of its own, chosen here once:
//   lock_windows.h   Windows: a critical section
//   lock_futex.h     Linux: a lock word on the kernel's futex
//   lock_posix.h     any other POSIX system, a Linux without the kernel's
//                    futex headers, and Linux built with QEB_POSIX_LOCK:
//                    a recursive pthread mutex
// The CMake build makes the same choice and defines QEB_POSIX_LOCK for the
// last (CMakeLists.txt), so that it can say which lock it builds.
// The lifecycle's static lock is platform/static_lock.h.
#ifndef QEB_PLATFORM_H
#define QEB_PLATFORM_H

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

// Holds a lock (a Lock, or the StaticLock of platform/static_lock.h) for its
// own lifetime, so every return path leaves it.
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
