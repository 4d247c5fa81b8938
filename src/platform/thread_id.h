// SPDX-License-Identifier: MIT
// The platform layer's thread id, for the POSIX systems: ThreadId() gives
// an id of the calling thread, distinct from that of every other running
// thread, and ForkGeneration() the number of forks that lie between the
// module's first process and this one. Used by the locks that keep their
// owner themselves.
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

// A thread's id is no longer its own once it is in a child of fork, where
// the other threads of the parent do not exist: glibc hands the stack of
// such a thread, thread pointer included, to the child's next new thread,
// which then bears its id. So a lock keeps beside its owner the generation
// in which the owner took it: an owner of an earlier generation is no
// thread of this process, whatever its id. The count goes up in the child
// of every fork (NoteFork, from the module's fork handler, while the child
// has one thread) and is read by a thread that takes a lock.
inline unsigned long g_forkGeneration = 0;

inline unsigned long ForkGeneration() { return __atomic_load_n(&g_forkGeneration, __ATOMIC_RELAXED); }
inline void NoteFork() { __atomic_store_n(&g_forkGeneration, ForkGeneration() + 1, __ATOMIC_RELAXED); }

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_THREAD_ID_H
