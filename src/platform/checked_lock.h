// SPDX-License-Identifier: MIT
// The checked lock of a build with QEB_CHECK_LOCKS: the platform's lock
// (namespace raw, platform/platform.h) with a record of where it is in its
// life. Entering, leaving or deleting it outside its creation..deletion
// lifetime, creating it twice, deleting it while it is held or leaving it
// when it is not held prints what happened and aborts the process, so that
// a broken lock rule is a failure even where the platform's lock would
// carry on silently. Included by platform/platform.h only.
#ifndef QEB_PLATFORM_CHECKED_LOCK_H
#define QEB_PLATFORM_CHECKED_LOCK_H

#if !defined(_WIN32)
#include "platform/thread_id.h"
#endif

#include <cstdio>
#include <cstdlib>

namespace qeb {
namespace platform {

struct Lock {
    raw::Lock lock;
    // kNeverCreated (0, as a module-level lock starts), kLive, kDeleted.
    volatile Count state;
    // Entries not yet left; changed only by the thread that holds the lock.
    volatile Count depth;
    // The fork generation of the first of them: a lock held at a fork may
    // be deleted in the child, where its holder may not exist.
    unsigned long generation;
};

#if defined(_WIN32)
inline unsigned long ForkGeneration() { return 0; }
#endif

namespace checked {

const Count kNeverCreated = 0;
const Count kLive = 0x4C495645;    // "LIVE"
const Count kDeleted = 0x44454144; // "DEAD"

[[noreturn]] inline void Fail(const Lock &lock, const char *what)
{
    std::fprintf(stderr, "qeb: lock at %p %s\n", static_cast<const void *>(&lock), what);
    std::fflush(stderr);
    std::abort();
}

// Only a live lock may be entered, left or deleted.
inline void RequireLive(Lock &lock, const char *operation)
{
    const Count state = AtomicRead(lock.state);
    if (state == kLive)
        return;
    char what[96];
    std::snprintf(what, sizeof what, "%s %s", operation,
                  state == kDeleted ? "after it was deleted" : "before it was created");
    Fail(lock, what);
}

} // namespace checked

inline void CreateLock(Lock &lock)
{
    if (AtomicRead(lock.state) == checked::kLive)
        checked::Fail(lock, "created again while it exists");
    raw::CreateLock(lock.lock);
    lock.depth = 0;
    lock.state = checked::kLive;
}

inline void EnterLock(Lock &lock)
{
    checked::RequireLive(lock, "entered");
    raw::EnterLock(lock.lock);
    if (lock.depth == 0)
        lock.generation = ForkGeneration();
    lock.depth = lock.depth + 1;
}

inline bool HeldByAnotherThread(Lock &lock) { return raw::HeldByAnotherThread(lock.lock); }

inline void LeaveLock(Lock &lock)
{
    checked::RequireLive(lock, "left");
    if (lock.depth <= 0)
        checked::Fail(lock, "left but not held");
    lock.depth = lock.depth - 1;
    raw::LeaveLock(lock.lock);
}

inline void DeleteLock(Lock &lock)
{
    checked::RequireLive(lock, "deleted");
    if (lock.depth != 0 && lock.generation == ForkGeneration())
        checked::Fail(lock, "deleted while it is held");
    lock.state = checked::kDeleted;
    raw::DeleteLock(lock.lock);
}

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_CHECKED_LOCK_H
