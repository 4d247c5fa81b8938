// SPDX-License-Identifier: MIT
// The platform layer's atomic counts on the POSIX systems: the compiler's
// __atomic builtins (gcc and clang). Included by platform/platform.h only.
#ifndef QEB_PLATFORM_ATOMIC_BUILTINS_H
#define QEB_PLATFORM_ATOMIC_BUILTINS_H

#include <sched.h>
#include <stdint.h>

namespace qeb {
namespace platform {

using Count = int32_t;

// Sequentially consistent, like the Windows interlocked operations they
// stand for: each returns the new value and is a full barrier.
inline Count AtomicIncrement(volatile Count &value) { return __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicDecrement(volatile Count &value) { return __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicRead(volatile Count &value) { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
// A store with release order (a plain store on x86-64 and arm64's stlr):
// for a count that only one thread at a time writes.
inline void AtomicStore(volatile Count &value, Count to) { __atomic_store_n(&value, to, __ATOMIC_RELEASE); }

// A pointer read, stored or exchanged by several threads, with the same
// order as the counts.
template <class T>
T *AtomicReadPointer(T *const volatile &pointer)
{
    return __atomic_load_n(&pointer, __ATOMIC_SEQ_CST);
}
template <class T>
void AtomicStorePointer(T *volatile &pointer, T *value)
{
    __atomic_store_n(&pointer, value, __ATOMIC_SEQ_CST);
}
template <class T>
T *AtomicExchangePointer(T *volatile &pointer, T *value)
{
    return __atomic_exchange_n(&pointer, value, __ATOMIC_SEQ_CST);
}

// Lets another thread run while this one waits for a count to change.
inline void YieldThread() { sched_yield(); }

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_ATOMIC_BUILTINS_H
