// SPDX-License-Identifier: MIT
// The platform layer's fork handlers: OnFork(prepare, parent, child) has
// the three functions run around every fork() of the process, once
// registered, however often it is called: prepare in the forking thread
// before the fork, parent in it afterwards, child in the child's only
// thread. False if they could not be registered (no memory). NoteFork
// (platform/thread_id.h) is for the child's handler. Windows has no fork:
// nothing to register, and no handler runs.
#ifndef QEB_PLATFORM_FORK_H
#define QEB_PLATFORM_FORK_H

#if !defined(_WIN32)
#include "platform/thread_id.h"

#include <pthread.h>
#endif

namespace qeb {
namespace platform {

using ForkHandler = void (*)();

#if defined(_WIN32)
inline bool OnFork(ForkHandler, ForkHandler, ForkHandler) { return true; }
inline void NoteFork() {}
#else
// Registered at most once per module, under a mutex of its own; a failed
// registration is tried again on the next call. The C library drops the
// handlers when the module is unloaded (glibc), or never unloads it (musl).
inline bool OnFork(ForkHandler prepare, ForkHandler parent, ForkHandler child)
{
    static pthread_mutex_t serialised = PTHREAD_MUTEX_INITIALIZER;
    static bool registered = false;
    pthread_mutex_lock(&serialised);
    if (!registered)
        registered = pthread_atfork(prepare, parent, child) == 0;
    const bool done = registered;
    pthread_mutex_unlock(&serialised);
    return done;
}
#endif

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_FORK_H
