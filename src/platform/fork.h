// SPDX-License-Identifier: MIT
// Fork handlers: OnFork(prepare, parent, child) registers them once,
// however often it is called; false without memory. NoteFork
// (platform/thread_id.h) is for the child's handler. Windows has no fork.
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
// Retried after a failure. Once registered, no mutex: one that another
// thread held at a fork stays held in the child. glibc drops the handlers
// at unload; musl never unloads.
inline bool OnFork(ForkHandler prepare, ForkHandler parent, ForkHandler child)
{
    static pthread_mutex_t serialised = PTHREAD_MUTEX_INITIALIZER;
    static bool registered = false;
    if (__atomic_load_n(&registered, __ATOMIC_ACQUIRE))
        return true;
    pthread_mutex_lock(&serialised);
    if (!registered)
        __atomic_store_n(&registered, pthread_atfork(prepare, parent, child) == 0, __ATOMIC_RELEASE);
    const bool done = registered;
    pthread_mutex_unlock(&serialised);
    return done;
}
#endif

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_FORK_H
