// SPDX-License-Identifier: MIT
// Watching the module's registry as a host does: "closed" from Finalize and
// from the unload without Finalize, without waiting for the registry's lock.
#include "module_fixture.h"

#include "support/deadline.h"
#include "support/mock_sink.h"

#include <atomic>
#include <deque>
#include <thread>

namespace {

using qebtest::MakeGuid;
using qebtest::MockObject;
using qebtest::MockSink;
using qebtest::ModuleTest;
using Log = std::vector<std::string>;

// Sinks live as long as the program, so that they outlive a registry that a
// test stopped early leaves to the unload.
std::deque<MockSink> g_sinks;

IQEBWatch *WatchOf(IQEB *registry)
{
    IQEBWatch *watch = nullptr;
    EXPECT_EQ(registry->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&watch)), S_OK);
    return watch;
}

// "closed" once, at Finalize or at the unload without it; the registry that
// holders keep after Finalize still delivers its changes.
TEST_F(ModuleTest, FinalizeAndTheUnloadTellAdvisedSinksClosedOnce)
{
    struct Case {
        const char *name;
        bool unload; // the unload without Finalize
    } const cases[] = {{"Finalize", false}, {"unload", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unload) {
            QEB_SKIP_UNLESS_UNLOAD_UNMAPS();
            SetUp(); // loaded again after the first case's unload
        }
        log.Clear();
        MockObject &a = Mock("A");
        MockSink &s = g_sinks.emplace_back("S", &log);
        ASSERT_EQ(Initialize(), S_OK);
        IQEB *registry = Registry();
        IQEBWatch *watch = WatchOf(registry);
        ULONG cookie = 0;
        ASSERT_EQ(watch->Advise(nullptr, &s, &cookie), S_OK);
        watch->Release();
        if (c.unload) {
            registry->Release();
            Unload();
            EXPECT_EQ(log.Entries(), (Log{"S.AddRef", "S.Closed", "S.Release"}));
            continue;
        }
        ASSERT_EQ(Finalize(), S_OK);
        ASSERT_EQ(Finalize(), S_OK);
        ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
        EXPECT_EQ(registry->Release(), 0u);
        EXPECT_EQ(log.Entries(), (Log{"S.AddRef", "S.Closed", "A.AddRef", "S.Registered(1)", "S.Release",
                                      "A.Release"}));
        Unload();
    }
}

// A thread inside a delivery waits for the thread that calls Finalize:
// Finalize tells "closed" without waiting for the registry's lock.
TEST_F(ModuleTest, FinalizeTellsClosedWhileAnotherThreadIsInsideADelivery)
{
    MockObject &a = Mock("A");
    MockSink &s = g_sinks.emplace_back("S", nullptr);
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    IQEBWatch *watch = WatchOf(registry);
    ULONG cookie = 0;
    ASSERT_EQ(watch->Advise(nullptr, &s, &cookie), S_OK);
    std::atomic<bool> inside{false}, finalized{false};
    s.onRegistered = [&](const GUID &, IUnknown *) {
        inside = true;
        EXPECT_TRUE(qebtest::WaitUntil([&] { return finalized.load(); })) << "Finalize waited for the registry";
    };
    std::thread changer([&] { EXPECT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK); });
    ASSERT_TRUE(qebtest::WaitUntil([&] { return inside.load(); }));
    {
        qebtest::Watchdog watchdog("Finalize beside a delivery");
        EXPECT_EQ(Finalize(), S_OK);
    }
    EXPECT_EQ(s.closedCalls, 1);
    finalized = true;
    qebtest::JoinWithin(changer, "the registering thread");
    EXPECT_EQ(watch->Unadvise(cookie), S_OK);
    watch->Release();
    EXPECT_EQ(registry->Release(), 0u);
}

} // namespace
