// SPDX-License-Identifier: MIT
// Atomic counts on POSIX: gcc's and clang's __atomic builtins. Included by
// platform/platform.h only.
#ifndef QEB_PLATFORM_ATOMIC_BUILTINS_H
#define QEB_PLATFORM_ATOMIC_BUILTINS_H

#include <stdint.h>

namespace qeb {
namespace platform {

using Count = int32_t;

// Full barriers returning the new value, as Windows' interlocked ones.
inline Count AtomicIncrement(volatile Count &value) { return __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicDecrement(volatile Count &value) { return __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicRead(volatile Count &value) { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
// Pointers, in the same order as the counts.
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

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_ATOMIC_BUILTINS_H
