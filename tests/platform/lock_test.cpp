// SPDX-License-Identifier: MIT
// The platform's recursive lock: nested entry by its owner, hand-over
// between threads, many threads at once, and waiters that sleep rather than
// spin while the holder is busy for long. The same for the static lock of
// the module's lifecycle, and the build's choice of lock.
#include "platform/platform.h"
#include "platform/static_lock.h"
#include "registry/registry.h"

#include "support/mock_object.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <time.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using qeb::platform::CreateLock;
using qeb::platform::DeleteLock;
using qeb::platform::EnterLock;
using qeb::platform::LeaveLock;
using qeb::platform::Lock;
using qeb::platform::LockGuard;
using qeb::platform::StaticLock;
using qebtest::MakeGuid;
using qebtest::MockObject;
using Clock = std::chrono::steady_clock;

// Long enough for any of these tests on a loaded machine; a lock that never
// lets a thread in fails at the deadline instead of hanging.
const auto kDeadline = std::chrono::seconds(20);

// Polls `done` until it holds or the deadline passes; true if it held.
template <typename Predicate>
bool WaitUntil(Predicate done)
{
    const auto end = Clock::now() + kDeadline;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The processor time the calling thread has used, in seconds.
double ThreadCpuSeconds()
{
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME &time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 100e-9;
#else
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
#endif
}

// A lock created and deleted with the test.
struct TestLock {
    TestLock() { CreateLock(lock); }
    ~TestLock() { DeleteLock(lock); }
    Lock lock;
};

TEST(LockTest, NestedEntryHoldsTheLockUntilTheLastLeave)
{
    TestLock test;
    EnterLock(test.lock);
    EnterLock(test.lock);
    EnterLock(test.lock);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        LockGuard guard(test.lock);
        entered = true;
    });
    for (int leaves = 1; leaves <= 2; ++leaves) {
        LeaveLock(test.lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered.load()) << "another thread entered after " << leaves << " of 3 leaves";
    }
    LeaveLock(test.lock);
    EXPECT_TRUE(WaitUntil([&] { return entered.load(); })) << "the lock stayed taken after the last leave";
    other.join();
}

TEST(LockTest, HandsOverBetweenThreadsTakingTurns)
{
    TestLock test;
    const int kTurns = 2000;
    int turn = 0;           // whose turn it is; under the lock
    int taken[2] = {0, 0};  // turns each thread took; under the lock
    const auto end = Clock::now() + kDeadline;
    auto player = [&](int self) {
        for (bool done = false; !done && Clock::now() < end;) {
            bool mine;
            {
                LockGuard guard(test.lock);
                mine = turn == self;
                if (mine) {
                    LockGuard nested(test.lock); // the owner enters again
                    ++taken[self];
                    turn = 1 - self;
                }
                done = taken[self] == kTurns;
            }
            if (!mine)
                std::this_thread::yield(); // lets the other thread run where CPUs are few
        }
    };
    std::thread first(player, 0), second(player, 1);
    first.join();
    second.join();
    EXPECT_EQ(taken[0], kTurns);
    EXPECT_EQ(taken[1], kTurns);
}

TEST(LockTest, ManyThreadsAtOnceEnterOneAtATime)
{
    TestLock test;
    const int kThreads = 8, kEntries = 20000;
    std::atomic<int> ready{0}, inside{0}, overlaps{0};
    std::atomic<bool> go{false};
    long count = 0; // changed only under the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            const auto end = Clock::now() + kDeadline;
            while (!go) { // all threads start together
                if (Clock::now() > end)
                    return;
                std::this_thread::yield();
            }
            for (int i = 0; i < kEntries; ++i) {
                LockGuard guard(test.lock);
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++count;
                {
                    LockGuard nested(test.lock);
                    ++count;
                }
                inside.fetch_sub(1);
            }
        });
    }
    EXPECT_TRUE(WaitUntil([&] { return ready.load() == kThreads; }));
    go = true;
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0) << "threads were inside the lock together";
    EXPECT_EQ(count, 2L * kThreads * kEntries);
}

// A stored object's final Release that sleeps while UnregisterObject holds
// the registry's lock: the threads waiting for the lock meanwhile use almost
// no processor time, where a lock that only spins would keep each of them
// busy for the whole sleep.
TEST(LockTest, WaitersSleepWhileTheHolderIsInsideALongRelease)
{
    const auto kSleep = std::chrono::milliseconds(200);
    const int kWaiters = 4;
    IQEB *registry = new qeb::CQEB;
    MockObject slow("Slow"), other("Other");
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &slow), S_OK);
    ASSERT_EQ(registry->RegisterObject(MakeGuid(2), &other), S_OK);
    std::atomic<bool> sleeping{false}, sleptOut{false};
    slow.onRelease = [&] {
        if (sleeping.exchange(true))
            return; // only the registry's Release sleeps
        std::this_thread::sleep_for(kSleep);
        sleptOut = true;
    };
    std::thread holder([&] { EXPECT_EQ(registry->UnregisterObject(MakeGuid(1)), S_OK); });
    ASSERT_TRUE(WaitUntil([&] { return sleeping.load(); }));

    struct Waiter {
        double cpuSeconds = 0;
        bool startedDuringSleep = false, endedAfterSleep = false;
        HRESULT result = E_FAIL; // until QueryObject answers
    };
    std::vector<Waiter> waiters(kWaiters);
    std::vector<std::thread> threads;
    for (Waiter &waiter : waiters) {
        threads.emplace_back([&] {
            waiter.startedDuringSleep = !sleptOut;
            const double before = ThreadCpuSeconds();
            IUnknown *found = nullptr;
            waiter.result = registry->QueryObject(MakeGuid(2), &found);
            waiter.cpuSeconds = ThreadCpuSeconds() - before;
            waiter.endedAfterSleep = sleptOut;
            if (found)
                found->Release();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    holder.join();

    double cpuSeconds = 0;
    for (const Waiter &waiter : waiters) {
        EXPECT_EQ(waiter.result, S_OK);
        EXPECT_TRUE(waiter.startedDuringSleep);
        EXPECT_TRUE(waiter.endedAfterSleep) << "QueryObject ran while the lock was held";
        cpuSeconds += waiter.cpuSeconds;
    }
    const double sleepSeconds = std::chrono::duration<double>(kSleep).count();
    EXPECT_LT(cpuSeconds, 0.25 * sleepSeconds)
        << kWaiters << " waiting threads used " << cpuSeconds * 1000 << " ms of processor time during a "
        << sleepSeconds * 1000 << " ms hold";
    EXPECT_EQ(registry->Release(), 0u);
    EXPECT_EQ(slow.Count(), 1);
    EXPECT_EQ(other.Count(), 1);
}

// The lock compiled here is the one the build configured (CMake option
// QEB_POSIX_LOCK, the platform's own choice otherwise): the module is built
// with the same definitions.
TEST(LockTest, IsTheLockTheBuildChose)
{
    EXPECT_STREQ(qeb::platform::kLockName, QEB_TEST_EXPECTED_LOCK);
}

// A module-level static lock, as the lifecycle's is: no creating, no
// deleting.
QEB_CONSTANT_INIT StaticLock g_staticLock;

// Tries to enter g_staticLock on another thread; true if it could. The
// thread leaves it again at once.
bool OtherThreadCanEnter()
{
    bool entered = false;
    std::thread other([&] {
        entered = g_staticLock.TryEnter();
        if (entered)
            g_staticLock.Leave();
    });
    other.join();
    return entered;
}

// The owner enters again, with Enter and TryEnter, and the lock is held
// until the last of its leaves: another thread's TryEnter fails until then,
// and another thread's Enter waits for it.
TEST(StaticLockTest, NestedEntryHoldsTheLockUntilTheLastLeave)
{
    ASSERT_TRUE(OtherThreadCanEnter()) << "the lock is taken before the test";
    g_staticLock.Enter();
    ASSERT_TRUE(g_staticLock.TryEnter()) << "the owner could not enter again";
    g_staticLock.Enter();
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        LockGuard guard(g_staticLock);
        entered = true;
    });
    for (int leaves = 1; leaves <= 2; ++leaves) {
        EXPECT_FALSE(OtherThreadCanEnter()) << "another thread entered after " << leaves - 1 << " of 3 leaves";
        g_staticLock.Leave();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered.load()) << "another thread entered after " << leaves << " of 3 leaves";
    }
    g_staticLock.Leave();
    EXPECT_TRUE(WaitUntil([&] { return entered.load(); })) << "the lock stayed taken after the last leave";
    waiter.join();
    EXPECT_TRUE(OtherThreadCanEnter()) << "the lock stayed taken after the waiter left";
}

// Threads that enter (and enter again) at once are inside one at a time.
TEST(StaticLockTest, ManyThreadsAtOnceEnterOneAtATime)
{
    const int kThreads = 8, kEntries = 5000;
    std::atomic<int> inside{0}, overlaps{0};
    long count = 0; // changed only under the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i) {
                LockGuard guard(g_staticLock);
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++count;
                if ((i + t) % 2 == 0) {
                    LockGuard nested(g_staticLock);
                    ++count;
                } else if (g_staticLock.TryEnter()) {
                    ++count;
                    g_staticLock.Leave();
                }
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0) << "threads were inside the lock together";
    EXPECT_EQ(count, 2L * kThreads * kEntries);
}

} // namespace
