// SPDX-License-Identifier: MIT
// A watchdog over every test of the program it is linked into: a test that
// hangs anywhere, on any thread, ends the program with its name printed
// after kTestLimit, also where no test runner's time limit applies (as
// under valgrind). Waits inside tests have deadlines of their own, which
// end them far sooner.
#include "support/deadline.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class WatchEveryTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        m_watchdog.reset(new qebtest::Watchdog("the test", qebtest::kTestLimit));
    }
    void OnTestEnd(const ::testing::TestInfo &) override { m_watchdog.reset(); }

    std::unique_ptr<qebtest::Watchdog> m_watchdog;
};

// Appended before main runs the tests; GoogleTest owns the listener.
const bool g_watching = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchEveryTest);
    return true;
}();

} // namespace
