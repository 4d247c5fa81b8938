// SPDX-License-Identifier: MIT
// qeb.hpp's helpers for watching the registry, against the module loaded by
// path: the snapshot as a range, the tracker, and the wait with a deadline,
// also across Finalize and from eight threads at once.
#include "qeb.hpp"

#include "support/deadline.h"
#include "support/mock_object.h"
#include "support/mock_sink.h"
#include "support/table_churn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace qebtest {
QEB_INTERFACE_ID(IMockSecond, IID_IMockSecond);
}

namespace {

using qebtest::CallLog;
using qebtest::IMockSecond;
using qebtest::MakeGuid;
using qebtest::MockObject;
using namespace std::chrono_literals;

const GUID kKeyA = MakeGuid(0xA);
const GUID kKeyB = MakeGuid(0xB);

class WatchHelpersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module.Load(QEB_MODULE_PATH)) << module.Error();
        ASSERT_EQ(module.Initialize(), S_OK);
        ASSERT_EQ(module.GetQEB(registry), S_OK);
    }
    void TearDown() override
    {
        registry.Reset();
        module.Finalize();
    }

    CallLog log;
    qebtest::MockObjects mocks{&log};
    qeb::Module module;
    qeb::Ptr<IQEB> registry;
};

TEST_F(WatchHelpersTest, SnapshotIsARangeOfKeysAndHeldObjects)
{
    MockObject &a = mocks.Add("A"), &b = mocks.Add("B");
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    {
        qeb::Snapshot snapshot;
        ASSERT_EQ(qeb::TakeSnapshot(registry, snapshot), S_OK);
        ASSERT_EQ(registry->UnregisterObject(kKeyA), S_OK);
        std::vector<uint32_t> keys;
        std::vector<IUnknown *> objects;
        for (const auto &[key, object] : snapshot) {
            keys.push_back(key.Data1);
            objects.push_back(object.Get());
        }
        EXPECT_EQ(keys, (std::vector<uint32_t>{0xA, 0xB}));
        EXPECT_EQ(objects, (std::vector<IUnknown *>{&a, &b}));
        EXPECT_EQ(a.Count(), 2) << "held by the snapshot";
    }
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(b.Count(), 2);
    qeb::Snapshot none;
    EXPECT_EQ(qeb::TakeSnapshot(static_cast<IQEB *>(nullptr), none), E_POINTER);
    EXPECT_TRUE(none.empty());
}

// The tracker's view, its callbacks, and nothing after it is gone.
TEST_F(WatchHelpersTest, TrackerFollowsItsKeyAndStopsWhenDestroyed)
{
    MockObject &a = mocks.Add("A"), &other = mocks.Add("Other");
    std::vector<IMockSecond *> seen;
    auto tracker = std::make_unique<qeb::Tracker<IMockSecond>>();
    ASSERT_EQ(tracker->Start(registry, kKeyA, [&](const qeb::Ptr<IMockSecond> &now) { seen.push_back(now.Get()); }),
              S_OK);
    EXPECT_EQ(tracker->Current(), nullptr);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &other), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(tracker->Current().Get(), a.AsSecond());
    ASSERT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(tracker->Current(), nullptr);
    EXPECT_EQ(seen, (std::vector<IMockSecond *>{a.AsSecond(), nullptr}));
    EXPECT_EQ(a.Count(), 1) << "the tracker let go of it";
    tracker.reset();
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(seen.size(), 2u) << "called after it was destroyed";

    // Started after the registration: current before Start returns.
    qeb::Tracker<IMockSecond> late;
    ASSERT_EQ(late.Start(registry, kKeyA), S_OK);
    EXPECT_EQ(late.Current().Get(), a.AsSecond());
}

// Destroyed from inside its own callback: nothing of it is touched after.
TEST_F(WatchHelpersTest, TrackerDestroyedFromItsOwnCallback)
{
    MockObject &a = mocks.Add("A");
    auto *tracker = new qeb::Tracker<IUnknown>;
    int calls = 0;
    ASSERT_EQ(tracker->Start(registry, kKeyA,
                             [&](const qeb::Ptr<IUnknown> &) {
                                 ++calls;
                                 delete tracker;
                             }),
              S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a.Count(), 1);
}

TEST_F(WatchHelpersTest, WaitReturnsTheObjectATimeoutOrClosed)
{
    MockObject &a = mocks.Add("A");
    qeb::Ptr<IMockSecond> found;
    HRESULT hr = E_FAIL;
    EXPECT_EQ(qeb::WaitForObject(registry, kKeyA, 1ms, found, &hr), qeb::WaitResult::Timeout);
    EXPECT_EQ(found, nullptr);

    // Registered by another thread while it waits.
    std::thread registrar([&] {
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    });
    EXPECT_EQ(qeb::WaitForObject(registry, kKeyA, qebtest::kWaitLimit, found), qeb::WaitResult::Object);
    qebtest::JoinWithin(registrar, "the registering thread");
    EXPECT_EQ(found.Get(), a.AsSecond());
    found.Reset();
    // Present already; and present without the interface asked for.
    EXPECT_EQ(qeb::WaitForObject(registry, kKeyA, 0ms, found), qeb::WaitResult::Object);
    qeb::Ptr<IQEB> wrong;
    EXPECT_EQ(qeb::WaitForObject(registry, kKeyA, 0ms, wrong, &hr), qeb::WaitResult::Failed);
    EXPECT_EQ(hr, E_NOINTERFACE);
    found.Reset();

    // Finalize on another thread ends a wait with a long deadline at once.
    std::thread finalizer([&] {
        std::this_thread::sleep_for(10ms);
        module.Finalize();
    });
    {
        qebtest::Watchdog watchdog("a wait across Finalize", qebtest::kWaitLimit / 2);
        EXPECT_EQ(qeb::WaitForObject(registry, kKeyB, qebtest::kWaitLimit, found), qeb::WaitResult::Closed);
    }
    qebtest::JoinWithin(finalizer, "the finalizing thread");
    // After it, with the registry still held: closed at once.
    EXPECT_EQ(qeb::WaitForObject(registry, kKeyB, qebtest::kWaitLimit, found), qeb::WaitResult::Closed);
    qeb::Tracker<IUnknown> tracker;
    ASSERT_EQ(tracker.Start(registry, kKeyB), S_OK);
    EXPECT_TRUE(tracker.Closed());
    EXPECT_EQ(qeb::WaitForObject(static_cast<IQEB *>(nullptr), kKeyB, 0ms, found, &hr), qeb::WaitResult::Failed);
    EXPECT_EQ(hr, E_POINTER);
}

// A timeout too long for the clock, such as milliseconds::max() meant as
// "until it comes", waits as long as needed; the most negative one is a
// timeout at once. Neither may overflow into a deadline in the past.
TEST_F(WatchHelpersTest, WaitWithATimeoutBeyondTheClocksRange)
{
    MockObject &a = mocks.Add("A");
    enum class Then { Nothing, Register, Finalize };
    const struct Case {
        const char *what;
        std::chrono::milliseconds timeout;
        Then then;
        qeb::WaitResult expected;
    } cases[] = {
        {"min(), nothing comes", std::chrono::milliseconds::min(), Then::Nothing, qeb::WaitResult::Timeout},
        {"max(), registered later", std::chrono::milliseconds::max(), Then::Register, qeb::WaitResult::Object},
        {"a thousand years, registered later", std::chrono::hours(24 * 365 * 1000), Then::Register,
         qeb::WaitResult::Object},
        {"max(), Finalize later", std::chrono::milliseconds::max(), Then::Finalize, qeb::WaitResult::Closed},
    };
    for (const Case &c : cases) {
        std::thread other([&] {
            std::this_thread::sleep_for(20ms);
            if (c.then == Then::Register) {
                EXPECT_EQ(registry->RegisterObject(kKeyA, &a), S_OK) << c.what;
            } else if (c.then == Then::Finalize) {
                module.Finalize();
            }
        });
        qeb::Ptr<IUnknown> found;
        {
            qebtest::Watchdog watchdog(std::string("a wait with ") + c.what, qebtest::kWaitLimit / 2);
            EXPECT_EQ(qeb::WaitForObject(registry, kKeyA, c.timeout, found), c.expected) << c.what;
        }
        qebtest::JoinWithin(other, "the other thread");
        EXPECT_EQ(found.Get(), c.expected == qeb::WaitResult::Object ? a.AsUnknown() : nullptr) << c.what;
        found.Reset();
        if (c.then == Then::Register) {
            EXPECT_EQ(registry->UnregisterObject(kKeyA), S_OK) << c.what;
        }
    }
    EXPECT_EQ(a.Count(), 1);
}

// The helpers' own mutexes are never held across a call into the object:
// its AddRef, made on the delivering thread, here waits for another thread
// that needs the mutex, a reader of the tracker's Current() or Finalize
// telling the waiter "closed". Under the mutex, the AddRef would give up.
TEST_F(WatchHelpersTest, HelpersCallNoObjectUnderTheirMutex)
{
    MockObject &a = mocks.Add("A");
    std::atomic<int> progress{0}; // the other thread's calls that returned
    std::atomic<int> stuck{0};    // AddRefs that saw the other thread blocked
    std::atomic<std::thread::id> deliverer{};
    std::atomic<bool> armed{true};
    a.onAddRef = [&] {
        if (std::this_thread::get_id() != deliverer.load() || !armed)
            return;
        const int before = progress;
        if (!qebtest::WaitUntil([&] { return progress > before; }, 5s))
            ++stuck;
    };

    // A reader calls Current() all along.
    qeb::Tracker<IUnknown> tracker;
    ASSERT_EQ(tracker.Start(registry, kKeyA), S_OK);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            tracker.Current();
            ++progress;
        }
    });
    deliverer = std::this_thread::get_id();
    EXPECT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    deliverer = std::thread::id();
    stop = true;
    qebtest::JoinWithin(reader, "the reader of Current()");
    EXPECT_EQ(stuck, 0) << "an AddRef under the tracker's mutex";
    EXPECT_EQ(tracker.Current().Get(), a.AsUnknown());
    tracker.Stop();
    ASSERT_EQ(registry->UnregisterObject(kKeyA), S_OK);

    // A waiter; Finalize comes once the waiter's sink has begun its AddRef
    // (armed by a sink advised before it, so told before it).
    qebtest::MockSink first("first", nullptr);
    qeb::Ptr<IQEBWatch> watch;
    ASSERT_EQ(registry.Query(watch), S_OK);
    ULONG cookie = 0;
    ASSERT_EQ(watch->Advise(&kKeyA, &first, &cookie), S_OK);
    armed = false;
    first.onRegistered = [&](const GUID &, IUnknown *) { armed = true; };
    progress = 0;
    std::atomic<bool> inside{false}, waiting{false};
    a.onAddRef = [&] {
        if (std::this_thread::get_id() != deliverer.load() || !armed)
            return;
        inside = true;
        if (!qebtest::WaitUntil([&] { return progress > 0; }, 5s))
            ++stuck;
    };
    std::thread finalizer([&] {
        EXPECT_TRUE(qebtest::WaitUntil([&] { return inside.load(); }));
        module.Finalize();
        ++progress;
    });
    std::thread registrar([&] {
        EXPECT_TRUE(qebtest::WaitUntil([&] { return waiting.load(); }));
        std::this_thread::sleep_for(50ms); // the waiter advises meanwhile
        deliverer = std::this_thread::get_id();
        EXPECT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    });
    qeb::Ptr<IUnknown> found;
    {
        qebtest::Watchdog watchdog("a wait across a slow AddRef", qebtest::kWaitLimit / 2);
        waiting = true;
        // Which of the two the waiter sees first depends on when it wakes.
        const qeb::WaitResult result = qeb::WaitForObject(registry, kKeyA, qebtest::kWaitLimit, found);
        EXPECT_TRUE(result == qeb::WaitResult::Closed || result == qeb::WaitResult::Object);
    }
    qebtest::JoinWithin(registrar, "the registering thread");
    qebtest::JoinWithin(finalizer, "the finalizing thread");
    EXPECT_EQ(stuck, 0) << "an AddRef under the waiter's mutex";
    a.onAddRef = nullptr;
    found.Reset();
    EXPECT_EQ(watch->Unadvise(cookie), S_OK);
    EXPECT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(first.Count(), 1);
}

// Eight threads: four register and unregister, two follow keys with
// trackers that stop and start themselves (from inside their callbacks
// too), one waits for a key nobody registers, one calls Finalize.
TEST_F(WatchHelpersTest, EightThreadsChangeTrackWaitAndFinalize)
{
    constexpr int kKeys = 8;
    std::deque<MockObject> objects;
    for (int i = 0; i < kKeys; ++i)
        objects.emplace_back("O" + std::to_string(i));
    std::atomic<bool> stop{false};
    std::atomic<bool> finalized{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.push_back(qebtest::ChurnTable(registry.Get(), objects, stop, t + 1));
    std::atomic<int> trackerFaults{0};
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t + 10));
            for (int round = 0; round < 100 && !stop; ++round) {
                const GUID key = MakeGuid(static_cast<uint32_t>(random() % kKeys + 1));
                // Changed in deliveries, under the registry's lock.
                int calls = 0;
                IUnknown *last = nullptr;
                const bool stopInside = round % 2 == 0;
                const std::thread::id owner = std::this_thread::get_id();
                qeb::Tracker<IUnknown> tracker; // last: what its callback reads outlives it
                ASSERT_EQ(tracker.Start(registry, key,
                                        [&](const qeb::Ptr<IUnknown> &now) {
                                            // Told each change once: an object, then none, in
                                            // turn; an object told is the one the registry holds.
                                            qeb::Ptr<IUnknown> held;
                                            registry->QueryObject(key, held.Put());
                                            if ((now != nullptr) == (last != nullptr) || (now && held != now))
                                                ++trackerFaults;
                                            last = now.Get();
                                            // A tracker is used from one thread at a time:
                                            // stopped from inside its callback on its own.
                                            if (++calls >= 2 && stopInside && std::this_thread::get_id() == owner)
                                                tracker.Stop();
                                        }),
                          S_OK);
                MockObject &mine = objects[static_cast<size_t>(round % kKeys)];
                if (registry->RegisterObject(key, &mine) == S_OK)
                    registry->UnregisterObject(key);
            }
        });
    }
    qeb::WaitResult waited = qeb::WaitResult::Failed;
    threads.emplace_back([&] {
        qeb::Ptr<IUnknown> never;
        waited = qeb::WaitForObject(registry, MakeGuid(0x999), qebtest::kWaitLimit, never);
    });
    threads.emplace_back([&] {
        std::this_thread::sleep_for(20ms);
        module.Finalize();
        finalized = true;
    });
    qebtest::JoinWithin(threads[7], "Finalize");
    qebtest::JoinWithin(threads[6], "the waiter, after Finalize");
    for (int t = 4; t < 6; ++t)
        qebtest::JoinWithin(threads[static_cast<size_t>(t)], "a tracker's thread");
    stop = true;
    for (int t = 0; t < 4; ++t)
        qebtest::JoinWithin(threads[static_cast<size_t>(t)], "a changing thread");
    EXPECT_TRUE(finalized);
    EXPECT_EQ(waited, qeb::WaitResult::Closed);
    EXPECT_EQ(trackerFaults, 0);
    for (int i = 0; i < kKeys; ++i)
        registry->UnregisterObject(MakeGuid(static_cast<uint32_t>(i + 1)));
    for (const MockObject &object : objects)
        EXPECT_EQ(object.Count(), 1);
}

} // namespace
