// SPDX-License-Identifier: MIT
// The platform layer's thread id, for the POSIX systems: ThreadId() gives
// an id of the calling thread, distinct from that of every other running
// thread. Used by the locks that keep their owner themselves.
#ifndef QEB_PLATFORM_THREAD_ID_H
#define QEB_PLATFORM_THREAD_ID_H

#include <pthread.h>

// On Linux every thread has a thread pointer of its own (it points to the
// thread's own block of thread-local storage and the C library's thread
// data), so it tells threads apart, and reading it costs one instruction.
// glibc's and musl's pthread_self() return it too on x86-64. Elsewhere the
// compiler may refuse the builtin (x86-64 macOS) or read a register the
// system does not use for threads (arm64 macOS): there pthread_self().
#if defined(__linux__) && defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define QEB_THREAD_POINTER 1
#endif
#endif

namespace qeb {
namespace platform {

#if defined(QEB_THREAD_POINTER)
inline const void *ThreadId() { return __builtin_thread_pointer(); }
#else
// pthread_t is an integer or a pointer on the systems the module is built
// for; either converts to the id.
inline const void *ThreadId() { return reinterpret_cast<const void *>(pthread_self()); }
#endif

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_THREAD_ID_H
