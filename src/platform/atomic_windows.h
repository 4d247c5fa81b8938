// SPDX-License-Identifier: MIT
// The platform layer's atomic counts on Windows: the interlocked
// operations. Included by platform/platform.h only.
#ifndef QEB_PLATFORM_ATOMIC_WINDOWS_H
#define QEB_PLATFORM_ATOMIC_WINDOWS_H

#include <windows.h>

namespace qeb {
namespace platform {

using Count = LONG;

// The interlocked operations return the new value and are full barriers.
inline Count AtomicIncrement(volatile Count &value) { return InterlockedIncrement(&value); }
inline Count AtomicDecrement(volatile Count &value) { return InterlockedDecrement(&value); }
// A plain read of the volatile count: an aligned 32-bit read is atomic on
// Windows, and after the full barrier of an interlocked operation on the
// same count it sees that operation's value or a later one. An interlocked
// read here would make each AddRef two locked instructions instead of one.
inline Count AtomicRead(volatile Count &value) { return value; }
// A plain store of the volatile count, for a count that only one thread at
// a time writes (volatile stores have release order on x86).
inline void AtomicStore(volatile Count &value, Count to) { value = to; }

// A pointer read, stored or exchanged by several threads: the interlocked
// exchange is a full barrier, and the read is a plain one of an aligned
// pointer, as AtomicRead above.
template <class T>
T *AtomicReadPointer(T *const volatile &pointer)
{
    return pointer;
}
template <class T>
void AtomicStorePointer(T *volatile &pointer, T *value)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&pointer), value);
}
template <class T>
T *AtomicExchangePointer(T *volatile &pointer, T *value)
{
    return static_cast<T *>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&pointer), value));
}

// Lets another thread run while this one waits for a count to change.
inline void YieldThread() { SwitchToThread(); }

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_ATOMIC_WINDOWS_H
