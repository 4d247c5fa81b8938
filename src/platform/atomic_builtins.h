// SPDX-License-Identifier: MIT
// The platform layer's atomic counts on the POSIX systems: the compiler's
// __atomic builtins (gcc and clang). Included by platform/platform.h only.
#ifndef QEB_PLATFORM_ATOMIC_BUILTINS_H
#define QEB_PLATFORM_ATOMIC_BUILTINS_H

#include <stdint.h>

namespace qeb {
namespace platform {

using Count = int32_t;

// Sequentially consistent, like the Windows interlocked operations they
// stand for: each returns the new value and is a full barrier.
inline Count AtomicIncrement(volatile Count &value) { return __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicDecrement(volatile Count &value) { return __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST); }
inline Count AtomicRead(volatile Count &value) { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_ATOMIC_BUILTINS_H
