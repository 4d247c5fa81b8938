// SPDX-License-Identifier: MIT
// Atomic counts on Windows. Included by platform/platform.h only.
#ifndef QEB_PLATFORM_ATOMIC_WINDOWS_H
#define QEB_PLATFORM_ATOMIC_WINDOWS_H

#include <windows.h>

namespace qeb {
namespace platform {

using Count = LONG;

// The interlocked operations return the new value and are full barriers.
inline Count AtomicIncrement(volatile Count &value) { return InterlockedIncrement(&value); }
inline Count AtomicDecrement(volatile Count &value) { return InterlockedDecrement(&value); }
// A plain read: aligned 32-bit reads are atomic here, and an interlocked
// one would make each AddRef two locked instructions.
inline Count AtomicRead(volatile Count &value) { return value; }

// Stores and exchanges are full barriers; reads plain, as AtomicRead.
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

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_ATOMIC_WINDOWS_H
