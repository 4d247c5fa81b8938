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

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_ATOMIC_WINDOWS_H
