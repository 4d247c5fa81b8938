// SPDX-License-Identifier: MIT
// The platform's lock in a process that starts with one thread, where the
// Linux lock enters and leaves without a locked instruction: a thread
// started while the lock is held must wait and then be woken, and once the
// process has threads the lock must serialise them. A program of its own,
// since a test runner has threads before any test runs. Exit status 0 when
// all held, 1 otherwise, 77 where the process is not seen to have one
// thread (skipped).
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <string.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__) && defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define QEB_TEST_SINGLE_THREADED_FLAG 1
#endif
#endif

#if !defined(QEB_TEST_SINGLE_THREADED_FLAG)
int main()
{
    std::printf("single_thread_lock: skipped, the C library does not say whether the process has one thread\n");
    return 77;
}
#else
namespace {

namespace platform = qeb::platform;

// What the program waits for, named by the time limit's report.
const char *volatile g_step = "the start";

void OnTimeLimit(int)
{
    const char *const step = g_step;
    const char head[] = "single_thread_lock: FAILED: no end within 20 s, waiting for ";
    if (write(2, head, sizeof head - 1) < 0 || write(2, step, strlen(step)) < 0 || write(2, "\n", 1) < 0)
        _exit(1);
    _exit(1);
}

int Fail(const char *what)
{
    std::fprintf(stderr, "single_thread_lock: FAILED: %s\n", what);
    return 1;
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

int main()
{
    signal(SIGALRM, OnTimeLimit);
    alarm(20); // no thread of its own: a watchdog thread would end the one-thread state
    if (!__libc_single_threaded) {
        std::printf("single_thread_lock: skipped, the process has more than one thread at its start\n");
        return 77;
    }
    static platform::Lock lock;
    platform::CreateLock(lock);
    // Entered twice while the process has one thread.
    platform::EnterLock(lock);
    platform::EnterLock(lock);
    std::atomic<bool> started{false}, inside{false};
    std::thread waiter([&] {
        started = true;
        platform::EnterLock(lock);
        inside = true;
        platform::LeaveLock(lock);
    });
    if (!WaitUntil([&] { return started.load(); }, std::chrono::seconds(10)))
        return Fail("the waiting thread did not start");
    // Past its spin: asleep in the kernel, waiting to be woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (inside)
        return Fail("a thread entered the lock while the first thread held it");
    platform::LeaveLock(lock);
    if (inside)
        return Fail("the first leave of a nested entry let another thread in");
    g_step = "the waiting thread to be let in after the last leave";
    platform::LeaveLock(lock);
    if (!WaitUntil([&] { return inside.load(); }, std::chrono::seconds(10)))
        return Fail("the waiting thread was not let in within 10 s of the last leave");
    waiter.join();

    // Now the process has had a second thread: four threads count under
    // the lock without an atomic increment of their own.
    const int kThreads = 4, kRounds = 200000;
    long counted = 0;
    g_step = "four threads counting under the lock (a lost wake-up)";
    std::vector<std::thread> counters;
    for (int t = 0; t < kThreads; ++t) {
        counters.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                platform::EnterLock(lock);
                counted = counted + 1;
                platform::LeaveLock(lock);
            }
        });
    }
    for (std::thread &counter : counters)
        counter.join();
    if (counted != static_cast<long>(kThreads) * kRounds)
        return Fail("threads inside the lock at once: increments were lost");
    platform::DeleteLock(lock);
    std::printf("single_thread_lock: 2 passed, 0 failed\n");
    return 0;
}
#endif
