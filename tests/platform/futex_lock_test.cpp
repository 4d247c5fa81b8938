// SPDX-License-Identifier: MIT
// The Linux lock's waiting: a thread that finds the lock taken spins or
// sleeps, and whoever leaves or gives up spinning must see that a sleeper
// is woken. A lost wake-up leaves a thread asleep with the lock free; here
// it ends the test at its watchdog's deadline, with the test's name.
#include "platform/platform.h"

#include "support/deadline.h"
#include "support/sanitizers.h"

#include <gtest/gtest.h>

#if defined(__linux__) && !defined(QEB_POSIX_LOCK)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

// The futex lock itself, also where the checked build wraps it.
#if defined(QEB_CHECK_LOCKS)
namespace futex = qeb::platform::raw;
#else
namespace futex = qeb::platform;
#endif
using Clock = std::chrono::steady_clock;

// Holds the lock for `hold`, busy, as a caller doing work under it does.
void HoldFor(std::chrono::microseconds hold)
{
    const auto end = Clock::now() + hold;
    while (Clock::now() < end) {
    }
}

// Every way in and out at once: holds shorter and longer than a spinner
// spins (so spinners give up and sleep), nested entries, and pauses outside
// the lock, on 8 threads. Each thread's mix is its own, so the sleepers, the
// spinner and the turns change hands in every order.
TEST(FutexLockTest, NoThreadSleepsOnWhileTheLockIsFree)
{
    futex::Lock lock;
    futex::CreateLock(lock);
    const int kThreads = 8, kEntries = 3000;
    std::atomic<int> inside{0}, overlaps{0};
    long count = 0; // under the lock
    qebtest::Watchdog watchdog("8 threads entering with mixed holds");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            for (int i = 0; i < kEntries; ++i) {
                const unsigned draw = static_cast<unsigned>(random() % 100);
                futex::EnterLock(lock);
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++count;
                if (draw < 3)
                    HoldFor(std::chrono::microseconds(80)); // past a spinner's 2 048 pauses
                else if (draw < 10)
                    HoldFor(std::chrono::microseconds(5));
                if (draw % 7 == 0) {
                    futex::EnterLock(lock);
                    ++count;
                    futex::LeaveLock(lock);
                }
                inside.fetch_sub(1);
                futex::LeaveLock(lock);
                if (draw >= 95)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0) << "threads were inside the lock together";
    long expected = 0;
    for (int t = 0; t < kThreads; ++t) {
        std::minstd_rand random(static_cast<unsigned>(t) + 1);
        for (int i = 0; i < kEntries; ++i)
            expected += static_cast<unsigned>(random() % 100) % 7 == 0 ? 2 : 1;
    }
    EXPECT_EQ(count, expected);
    futex::DeleteLock(lock);
}

// Why a child of fork cannot start a thread in this build, or null.
const char *WhyAChildCannotStartAThread()
{
#if defined(QEB_TEST_TSAN)
    return "ThreadSanitizer stops a child of fork that starts a thread where one of the parent's was";
#elif defined(QEB_TEST_ASAN)
    // Seen: about one child in 16 under load never ran its new thread.
    return "AddressSanitizer can hang a child of fork in starting a thread, on a lock of its own that a "
           "thread of the parent held";
#elif defined(QEB_TEST_USER_EMULATOR)
    return "qemu-user cannot start a thread in a child of fork";
#else
    return nullptr;
#endif
}

// Runs child() in a child of fork; true if it returned there within the
// deadline. The child says so through a pipe, then kills itself, so that
// nothing it inherited from the parent runs at its end (a leak checker
// would count the parent's threads' memory as lost).
bool ReturnsInAChild(const std::function<void()> &child)
{
    int answer[2];
    if (pipe(answer) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(answer[0]);
        alarm(static_cast<unsigned>(qebtest::kWaitLimit.count() / 2000)); // the last resort
        qeb::platform::NoteFork(); // as the module's fork handler does
        child();
        if (write(answer[1], "y", 1) != 1)
            _exit(1);
        kill(getpid(), SIGKILL);
    }
    close(answer[1]);
    if (pid < 0) {
        close(answer[0]);
        return false;
    }
    int status = 0;
    const auto deadline = Clock::now() + qebtest::kWaitLimit;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    char got = 0;
    const bool answered = read(answer[0], &got, 1) == 1 && got == 'y';
    close(answer[0]);
    return answered;
}

// A thread of the parent spun for the lock, and another slept for it, at
// the fork: in the child neither exists. The child's threads must not wait
// for them: a thread that took the parent's spinner for a live one would
// sleep with nobody to wake it. The parent's waiters are made by hand,
// since a real spinner's turn at the moment of a fork is a matter of
// chance.
TEST(FutexLockTest, AChildOfForkDoesNotWaitForTheParentsSpinner)
{
    if (const char *why = WhyAChildCannotStartAThread())
        GTEST_SKIP() << why;
    futex::Lock lock;
    futex::CreateLock(lock);
    futex::ChangeWaiters(lock, qeb::platform::ForkGeneration(), [](uint64_t word, uint64_t &next) {
        next = word + futex::kOneSleeper + futex::kSpinning;
        return (word & futex::kRole) == futex::kNoSpinner;
    });
    EXPECT_TRUE(ReturnsInAChild([&] {
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            futex::EnterLock(lock);
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            futex::LeaveLock(lock);
        });
        while (!holding)
            std::this_thread::yield();
        futex::EnterLock(lock); // waits for the holder, past any spin
        futex::LeaveLock(lock);
        holder.join();
    })) << "the child's second thread was never let in";
    futex::DeleteLock(lock);
}

// The forking thread holds the lock across the fork, as the module's fork
// handler holds its own, and leaves it in the child, where a new thread
// already sleeps for it: that leave must wake the child's sleeper, though
// the lock was taken in the parent.
TEST(FutexLockTest, ALockTakenBeforeAForkWakesTheChildsSleeper)
{
    if (const char *why = WhyAChildCannotStartAThread())
        GTEST_SKIP() << why;
    futex::Lock lock;
    futex::CreateLock(lock);
    futex::EnterLock(lock);
    EXPECT_TRUE(ReturnsInAChild([&] {
        std::thread waiter([&] {
            futex::EnterLock(lock);
            futex::LeaveLock(lock);
        });
        const unsigned long generation = qeb::platform::ForkGeneration();
        const auto asleep = [&] {
            const uint64_t word = __atomic_load_n(&lock.waiters, __ATOMIC_SEQ_CST);
            return (word >> 32) == static_cast<uint32_t>(generation) && futex::SleepersIn(word) == 1;
        };
        while (!asleep())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // into its futex wait
        futex::LeaveLock(lock);
        waiter.join();
    })) << "the child's thread slept on after the lock was left";
    futex::LeaveLock(lock);
    futex::DeleteLock(lock);
}

} // namespace
#endif
