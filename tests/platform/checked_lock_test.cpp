// SPDX-License-Identifier: MIT
// The checked lock of a build with QEB_CHECK_LOCKS: every step outside the
// lock's lifetime, and every other broken lock rule, aborts with a message
// that says what happened; steps within the rules run as on the platform's
// own lock.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using qeb::platform::CreateLock;
using qeb::platform::DeleteLock;
using qeb::platform::EnterLock;
using qeb::platform::LeaveLock;
using qeb::platform::Lock;

TEST(CheckedLockTest, StepsWithinTheRulesRun)
{
    Lock lock{}; // as a module-level lock starts: never created
    CreateLock(lock);
    EnterLock(lock);
    EnterLock(lock); // recursive
    LeaveLock(lock);
    LeaveLock(lock);
    DeleteLock(lock);
    CreateLock(lock); // a deleted lock may be created again
    {
        qeb::platform::LockGuard guard(lock);
    }
    DeleteLock(lock);
}

TEST(CheckedLockTest, EveryBrokenRuleAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        std::function<void(Lock &)> steps;
        const char *message;
    };
    const Case cases[] = {
        {"enter, never created", [](Lock &l) { EnterLock(l); }, "entered before it was created"},
        {"leave, never created", [](Lock &l) { LeaveLock(l); }, "left before it was created"},
        {"delete, never created", [](Lock &l) { DeleteLock(l); }, "deleted before it was created"},
        {"enter after delete",
         [](Lock &l) {
             CreateLock(l);
             DeleteLock(l);
             EnterLock(l);
         },
         "entered after it was deleted"},
        {"leave after delete",
         [](Lock &l) {
             CreateLock(l);
             EnterLock(l);
             LeaveLock(l);
             DeleteLock(l);
             LeaveLock(l);
         },
         "left after it was deleted"},
        {"delete twice",
         [](Lock &l) {
             CreateLock(l);
             DeleteLock(l);
             DeleteLock(l);
         },
         "deleted after it was deleted"},
        {"create twice",
         [](Lock &l) {
             CreateLock(l);
             CreateLock(l);
         },
         "created again while it exists"},
        {"delete while held",
         [](Lock &l) {
             CreateLock(l);
             EnterLock(l);
             DeleteLock(l);
         },
         "deleted while it is held"},
        {"leave, not held",
         [](Lock &l) {
             CreateLock(l);
             LeaveLock(l);
         },
         "left but not held"},
    };
    for (const Case &c : cases) {
        Lock lock{};
        EXPECT_DEATH(c.steps(lock), c.message) << c.name;
    }
}

} // namespace
