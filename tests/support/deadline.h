// SPDX-License-Identifier: MIT
// Waiting with a deadline in tests. A lock that never lets go, or one that
// lets a thread in too early, makes a wait end with a failure that names
// the test and what it waited for, within seconds, instead of a hang.
#ifndef QEB_TESTS_DEADLINE_H
#define QEB_TESTS_DEADLINE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QEB_TEST_KNOWS_VALGRIND 1
#endif
#endif

namespace qebtest {

// valgrind runs one thread at a time, and one that makes no system call
// keeps it for a whole time slice: a lock that hands over without system
// calls lets the holder's thread run on, and the others' waits grow. The
// limits are three times as long there.
inline int TimeScale()
{
#if defined(QEB_TEST_KNOWS_VALGRIND)
    return RUNNING_ON_VALGRIND ? 3 : 1;
#else
    return 1;
#endif
}

// How long a test waits for any one thing: a call that should return at
// once, or the threads of a workload that takes well under a second, under
// valgrind and ThreadSanitizer too, on a busy machine.
inline const std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20) * TimeScale();

// How long any one test may take as a whole (test_watchdog.cpp).
inline const std::chrono::milliseconds kTestLimit = std::chrono::seconds(60) * TimeScale();

// Yields until done() is true or the timeout has passed; the last answer
// of done(), so false means the timeout.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = kWaitLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::yield();
    }
    return true;
}

// The name of the running test, as GoogleTest prints it.
inline std::string CurrentTestName()
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("(no test)");
}

// For what a test cannot give up on, such as joining a thread that may be
// stuck inside a broken lock: if the watchdog is still alive at its
// deadline, it prints the test's name and what did not finish, and ends
// the program with a failure, since the stuck thread would keep the test
// from ever ending. Destroying the watchdog in time disarms it.
class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::milliseconds timeout = kWaitLimit)
        : m_what(std::move(what)), m_test(CurrentTestName()), m_thread([this, timeout] { Watch(timeout); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_disarmed = true;
        }
        m_changed.notify_one();
        m_thread.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    void Watch(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_for(lock, timeout, [this] { return m_disarmed; }))
            return;
        std::fprintf(stderr, "%s: FAILED: %s did not finish within %lld ms\n", m_test.c_str(), m_what.c_str(),
                     static_cast<long long>(timeout.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }

    const std::string m_what;
    const std::string m_test;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_disarmed = false;
    std::thread m_thread; // last: it starts once the fields above exist
};

// Joins a thread that may be stuck, under a Watchdog named what.
inline void JoinWithin(std::thread &thread, const std::string &what,
                       std::chrono::milliseconds timeout = kWaitLimit)
{
    Watchdog watchdog(what, timeout);
    thread.join();
}

} // namespace qebtest

#endif // QEB_TESTS_DEADLINE_H
