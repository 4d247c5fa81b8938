// SPDX-License-Identifier: MIT
// Watching the registry (IQEBWatch): the snapshot, the count, advised sinks
// and what they are told, tested on the registry object directly with mock
// objects and sinks that log every call made into them.
#include "registry/registry.h"

#include "support/allocation_control.h"
#include "support/deadline.h"
#include "support/mock_object.h"
#include "support/mock_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using qeb::CQEB;
using qebtest::CallLog;
using qebtest::MakeGuid;
using qebtest::MockObject;
using qebtest::MockSink;
using Log = std::vector<std::string>;

const GUID kKeyA = MakeGuid(0xA);
const GUID kKeyB = MakeGuid(0xB);
const GUID kKeyC = MakeGuid(0xC);

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(registry->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&watch)), S_OK); }
    void TearDown() override
    {
        if (watch)
            watch->Release();
        if (registry) {
            EXPECT_EQ(registry->Release(), 0u);
        }
    }

    MockObject &Mock(const std::string &name) { return mocks.Add(name); }
    MockSink &Sink(const std::string &name)
    {
        sinks.emplace_back(name, &log);
        return sinks.back();
    }
    // Advised, with the log cleared after.
    ULONG Advise(MockSink &sink, const GUID *key = nullptr)
    {
        ULONG cookie = 0;
        EXPECT_EQ(watch->Advise(key, &sink, &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        log.Clear();
        return cookie;
    }
    // Unlogged, for the tests where the log's own allocations would take
    // the allocation failure meant for the registry.
    MockSink &QuietSink()
    {
        sinks.emplace_back("quiet", nullptr);
        return sinks.back();
    }
    CQEB &Object() { return *static_cast<CQEB *>(registry); }

    CallLog log;
    qebtest::MockObjects mocks{&log};
    qebtest::MockObjects quiet{nullptr};
    std::deque<MockSink> sinks;
    IQEB *registry = new CQEB;
    IQEBWatch *watch = nullptr;
};

TEST_F(WatchTest, SecondInterfaceSharesTheRegistrysIdentityAndCount)
{
    IUnknown *fromRegistry = nullptr, *fromWatch = nullptr;
    ASSERT_EQ(registry->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&fromRegistry)), S_OK);
    ASSERT_EQ(watch->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&fromWatch)), S_OK);
    EXPECT_EQ(fromRegistry, fromWatch);
    IQEBWatch *again = nullptr;
    ASSERT_EQ(fromRegistry->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&again)), S_OK);
    EXPECT_EQ(again, watch);
    IQEB *back = nullptr;
    ASSERT_EQ(watch->QueryInterface(IID_IQEB, reinterpret_cast<void **>(&back)), S_OK);
    EXPECT_EQ(back, registry);
    EXPECT_NE(static_cast<void *>(watch), static_cast<void *>(registry));
    // registry, watch, fromRegistry, fromWatch, again, back
    EXPECT_EQ(watch->AddRef(), 7u);
    EXPECT_EQ(registry->Release(), 6u);
    for (IUnknown *p : {fromRegistry, fromWatch, static_cast<IUnknown *>(again), static_cast<IUnknown *>(back)})
        p->Release();
    EXPECT_EQ(watch->QueryInterface(IID_IQEBSink, reinterpret_cast<void **>(&again)), E_NOINTERFACE);
    EXPECT_EQ(again, nullptr);
}

TEST_F(WatchTest, BadInputGetsItsResultAndCallsNothing)
{
    MockSink &s = Sink("S");
    ULONG cookie = 77;
    IQEBSnapshot *snapshot = nullptr;
    struct Case {
        const char *call;
        std::function<HRESULT()> run;
        HRESULT expected;
    } cases[] = {
        {"GetSnapshot(null)", [&] { return watch->GetSnapshot(nullptr); }, E_POINTER},
        {"GetCount(null)", [&] { return watch->GetCount(nullptr); }, E_POINTER},
        {"Advise(null sink)", [&] { return watch->Advise(nullptr, nullptr, &cookie); }, E_POINTER},
        {"Advise(null cookie)", [&] { return watch->Advise(nullptr, &s, nullptr); }, E_POINTER},
        {"Unadvise(0)", [&] { return watch->Unadvise(0); }, S_FALSE},
        {"Unadvise(never given)", [&] { return watch->Unadvise(12345); }, S_FALSE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.call;
    EXPECT_EQ(cookie, 77u);
    EXPECT_EQ(log.Entries(), Log{});

    cookie = Advise(s);
    EXPECT_EQ(watch->Unadvise(cookie), S_OK);
    EXPECT_EQ(watch->Unadvise(cookie), S_FALSE) << "a cookie twice";
    EXPECT_EQ(log.Entries(), Log{"S.Release"});

    ASSERT_EQ(watch->GetSnapshot(&snapshot), S_OK);
    GUID key{};
    IUnknown *object = qebtest::kUntouchedObject;
    EXPECT_EQ(snapshot->GetCount(nullptr), E_POINTER);
    EXPECT_EQ(snapshot->GetEntry(0, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(snapshot->GetEntry(0, &key, &object), S_FALSE) << "past the end";
    EXPECT_EQ(object, qebtest::kUntouchedObject);
    EXPECT_EQ(snapshot->Release(), 0u);
}

TEST_F(WatchTest, SnapshotHoldsEachObjectOnceInKeyOrderAndStaysAsTaken)
{
    MockObject &a = Mock("A"), &b = Mock("B"), &c = Mock("C");
    ASSERT_EQ(registry->RegisterObject(kKeyC, &c), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyA, a.AsSecond()), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    ULONG count = 0;
    ASSERT_EQ(watch->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3u);
    log.Clear();
    IQEBSnapshot *snapshot = nullptr;
    ASSERT_EQ(watch->GetSnapshot(&snapshot), S_OK);
    EXPECT_EQ(log.Entries(), (Log{"A.AddRef", "B.AddRef", "C.AddRef"}));
    ASSERT_EQ(registry->UnregisterObject(kKeyB), S_OK);
    ASSERT_EQ(registry->RegisterObject(MakeGuid(0xD), &a), S_OK);

    ASSERT_EQ(snapshot->GetCount(&count), S_OK);
    ASSERT_EQ(count, 3u);
    const GUID keys[] = {kKeyA, kKeyB, kKeyC};
    IUnknown *const objects[] = {a.AsSecond(), &b, &c};
    for (ULONG i = 0; i < 3; ++i) {
        GUID key{};
        IUnknown *object = nullptr;
        ASSERT_EQ(snapshot->GetEntry(i, &key, &object), S_OK);
        EXPECT_TRUE(IsEqualGUID(key, keys[i])) << i;
        EXPECT_EQ(object, objects[i]) << "the pointer as registered, " << i;
        object->Release();
    }
    EXPECT_EQ(b.Count(), 2) << "the snapshot's reference";
    log.Clear();
    EXPECT_EQ(snapshot->Release(), 0u);
    EXPECT_EQ(log.Entries(), (Log{"C.Release", "B.Release", "A.Release"}));
    EXPECT_EQ(b.Count(), 1);
}

// Every allocation the snapshot makes fails once in turn: E_OUTOFMEMORY,
// nothing held, nothing leaked, the pointer left alone.
TEST_F(WatchTest, SnapshotOutOfMemoryHoldsNothing)
{
    MockObject &a = quiet.Add("A"), &b = quiet.Add("B");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    int failures = 0;
    for (long n = 1;; ++n) {
        IQEBSnapshot *snapshot = reinterpret_cast<IQEBSnapshot *>(0x1234);
        const long before = qebtest::LiveAllocations();
        HRESULT hr;
        {
            qebtest::ScopedAllocationFailure fail(n);
            hr = watch->GetSnapshot(&snapshot);
        }
        if (hr == S_OK) {
            snapshot->Release();
            break;
        }
        ++failures;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << n;
        EXPECT_EQ(snapshot, reinterpret_cast<IQEBSnapshot *>(0x1234)) << n;
        EXPECT_EQ(qebtest::LiveAllocations(), before) << n;
        EXPECT_EQ(a.Count(), 2) << n;
        EXPECT_EQ(b.Count(), 2) << n;
    }
    EXPECT_GE(failures, 2) << "the object and its list";
}

TEST_F(WatchTest, AdviseTellsPresentEntriesInKeyOrderForItsKeyOrAll)
{
    MockObject &a = Mock("A"), &b = Mock("B"), &c = Mock("C");
    ASSERT_EQ(registry->RegisterObject(kKeyC, &c), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    MockSink &all = Sink("All"), &one = Sink("One"), &none = Sink("None");
    log.Clear();
    ULONG cookies[3] = {};
    const GUID absent = MakeGuid(0xE);
    ASSERT_EQ(watch->Advise(nullptr, &all, &cookies[0]), S_OK);
    ASSERT_EQ(watch->Advise(&kKeyB, &one, &cookies[1]), S_OK);
    ASSERT_EQ(watch->Advise(&absent, &none, &cookies[2]), S_OK);
    EXPECT_EQ(log.Entries(), (Log{"All.AddRef", "All.Registered(A)", "All.Registered(B)", "All.Registered(C)",
                                  "One.AddRef", "One.Registered(B)", "None.AddRef"}));
    EXPECT_NE(cookies[0], cookies[1]);
    EXPECT_NE(cookies[1], cookies[2]);
    EXPECT_EQ(all.Count(), 2);
}

TEST_F(WatchTest, ChangesReachSinksForTheirKeyWhileTheEntryIsThere)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    MockSink &all = Sink("All"), &forA = Sink("ForA");
    Advise(all);
    Advise(forA, &kKeyA);
    // Inside each delivery, what QueryObject finds for the key.
    std::vector<HRESULT> found;
    auto query = [&](const GUID &key, IUnknown *) {
        IUnknown *object = nullptr;
        const HRESULT hr = registry->QueryObject(key, &object);
        found.push_back(hr);
        if (SUCCEEDED(hr))
            object->Release();
    };
    all.onRegistered = query;
    all.onUnregistering = query;
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    ASSERT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(log.Entries(), (Log{"A.AddRef", "All.Registered(A)", "A.QueryInterface", "A.AddRef", "A.Release",
                                  "ForA.Registered(A)", "B.AddRef", "All.Registered(B)", "B.QueryInterface",
                                  "B.AddRef", "B.Release", "All.Unregistering(A)", "A.QueryInterface", "A.AddRef",
                                  "A.Release", "ForA.Unregistering(A)", "A.Release"}));
    EXPECT_EQ(found, (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
}

// A change made from a delivery reaches every sink after the current one,
// so that the sinks after the one that made it see the table's order too.
TEST_F(WatchTest, ChangeMadeFromADeliveryIsDeliveredAfterItToEverySink)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    MockSink &first = Sink("First"), &second = Sink("Second");
    Advise(first);
    Advise(second);
    first.onRegistered = [&](const GUID &key, IUnknown *) {
        if (IsEqualGUID(key, kKeyA)) {
            EXPECT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
            IUnknown *object = nullptr;
            EXPECT_EQ(registry->QueryObject(kKeyB, &object), S_OK) << "stored at once";
            if (object)
                object->Release();
        }
    };
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(log.Entries(), (Log{"A.AddRef", "First.Registered(A)", "B.AddRef", "B.QueryInterface", "B.AddRef",
                                  "B.Release", "Second.Registered(A)", "First.Registered(B)",
                                  "Second.Registered(B)"}));
}

// Taken out from a delivery: out of the table at once, its object held
// until its own "unregistering" has reached every sink, after the current
// delivery; the entry being told as unregistering cannot be taken twice.
TEST_F(WatchTest, RemovalFromADeliveryIsOutAtOnceAndReleasedAfterItIsTold)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    MockSink &first = Sink("First"), &second = Sink("Second");
    Advise(first);
    Advise(second);
    HRESULT again = 0, other = 0, query = 0;
    first.onUnregistering = [&](const GUID &key, IUnknown *) {
        if (!IsEqualGUID(key, kKeyA))
            return;
        again = registry->UnregisterObject(kKeyA);
        other = registry->UnregisterObject(kKeyB);
        IUnknown *object = qebtest::kUntouchedObject;
        query = registry->QueryObject(kKeyB, &object);
    };
    ASSERT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(again, S_FALSE) << "A is on its way out";
    EXPECT_EQ(other, S_OK);
    EXPECT_EQ(query, E_FAIL) << "B is out of the table at once";
    EXPECT_EQ(log.Entries(), (Log{"First.Unregistering(A)", "Second.Unregistering(A)", "A.Release",
                                  "First.Unregistering(B)", "Second.Unregistering(B)", "B.Release"}));
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(b.Count(), 1);
}

// Unadvised from inside a delivery, itself or another: no delivery to it
// begins after; its reference goes once the call into it has returned.
TEST_F(WatchTest, UnadviseFromInsideADeliveryStopsItAtOnce)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    MockSink &self = Sink("Self"), &other = Sink("Other"), &last = Sink("Last");
    const ULONG selfCookie = Advise(self);
    Advise(other);
    const ULONG lastCookie = Advise(last);
    self.onRegistered = [&](const GUID &, IUnknown *) {
        EXPECT_EQ(watch->Unadvise(selfCookie), S_OK);
        EXPECT_EQ(self.Count(), 2) << "not released while it runs";
    };
    other.onRegistered = [&](const GUID &key, IUnknown *) {
        if (IsEqualGUID(key, kKeyA)) {
            EXPECT_EQ(watch->Unadvise(lastCookie), S_OK);
        }
    };
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    EXPECT_EQ(log.Entries(), (Log{"A.AddRef", "Self.Registered(A)", "Self.Release", "Other.Registered(A)",
                                  "Last.Release", "B.AddRef", "Other.Registered(B)"}));
    EXPECT_EQ(self.Count(), 1);
    EXPECT_EQ(last.Count(), 1);
}

// Advised from inside a delivery: told what is there now, and then only
// the changes that began after: the one being delivered is not told twice.
TEST_F(WatchTest, AdviseFromInsideADeliveryNeitherMissesNorRepeats)
{
    MockObject &a = Mock("A"), &b = Mock("B"), &c = Mock("C");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    MockSink &first = Sink("First"), &late = Sink("Late"), &leaving = Sink("Leaving");
    Advise(first);
    first.onRegistered = [&](const GUID &key, IUnknown *) {
        if (IsEqualGUID(key, kKeyB)) {
            EXPECT_EQ(registry->RegisterObject(kKeyC, &c), S_OK); // queued before Late
            ULONG cookie = 0;
            EXPECT_EQ(watch->Advise(nullptr, &late, &cookie), S_OK);
        }
    };
    first.onUnregistering = [&](const GUID &key, IUnknown *) {
        if (IsEqualGUID(key, kKeyA)) {
            ULONG cookie = 0;
            EXPECT_EQ(watch->Advise(&kKeyA, &leaving, &cookie), S_OK);
        }
    };
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    ASSERT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(log.Entries(),
              (Log{"B.AddRef", "First.Registered(B)", "C.AddRef", "Late.AddRef", "Late.Registered(A)",
                   "Late.Registered(B)", "Late.Registered(C)", "First.Registered(C)", "First.Unregistering(A)",
                   "Leaving.AddRef", "Late.Unregistering(A)", "A.Release"}))
        << "Leaving is not told of A, which is on its way out";
}

TEST_F(WatchTest, DestroyedRegistryTellsNothingAndReleasesItsSinks)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    MockSink &s = Sink("S"), &t = Sink("T");
    Advise(s);
    Advise(t, &kKeyA);
    watch->Release();
    watch = nullptr;
    EXPECT_EQ(registry->Release(), 0u);
    registry = nullptr;
    EXPECT_EQ(log.Entries(), (Log{"S.Release", "T.Release", "A.Release"}));
}

// The last reference to the registry is held by an object or a sink that
// lets go of it when its own last reference goes, and a call made through
// that reference releases it: the holder A, by a removal a sink makes inside
// a delivery, or the holder sink S, when it is unadvised. The registry must
// outlive its own call and be destroyed only after it has left its lock
// (a use of freed memory otherwise).
TEST_F(WatchTest, CallMayDropTheLastReferenceToTheRegistryThroughADelivery)
{
    struct Case {
        const char *what;
        bool sinkHolds;     // S holds the registry, else A
        bool advisedBefore; // S advised for every key before the call
        // Arms S, then makes the call.
        std::function<HRESULT(IQEB *, IQEBWatch *, MockSink &, ULONG &, IUnknown *)> call;
    };
    const Case cases[] = {
        {"RegisterObject, whose delivery unregisters A", false, true,
         [](IQEB *r, IQEBWatch *, MockSink &s, ULONG &, IUnknown *b) {
             s.onRegistered = [r](const GUID &key, IUnknown *) {
                 if (IsEqualGUID(key, kKeyB)) {
                     EXPECT_EQ(r->UnregisterObject(kKeyA), S_OK);
                 }
             };
             return r->RegisterObject(kKeyB, b);
         }},
        {"Advise, whose first delivery unregisters A", false, false,
         [](IQEB *r, IQEBWatch *w, MockSink &s, ULONG &cookie, IUnknown *) {
             s.onRegistered = [r](const GUID &, IUnknown *) { EXPECT_EQ(r->UnregisterObject(kKeyA), S_OK); };
             return w->Advise(nullptr, &s, &cookie);
         }},
        {"Unadvise of S", true, true,
         [](IQEB *, IQEBWatch *w, MockSink &, ULONG &cookie, IUnknown *) { return w->Unadvise(cookie); }},
        {"RegisterObject, whose delivery unadvises S", true, true,
         [](IQEB *r, IQEBWatch *w, MockSink &s, ULONG &cookie, IUnknown *b) {
             s.onRegistered = [w, &cookie](const GUID &, IUnknown *) { EXPECT_EQ(w->Unadvise(cookie), S_OK); };
             return r->RegisterObject(kKeyB, b);
         }},
    };
    for (const Case &c : cases) {
        MockObject &a = quiet.Add("A"), &b = quiet.Add("B");
        MockSink &s = QuietSink();
        IQEB *r = new CQEB;
        IQEBWatch *w = nullptr;
        ASSERT_EQ(r->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&w)), S_OK);
        ASSERT_EQ(r->RegisterObject(kKeyA, &a), S_OK);
        ULONG cookie = 0;
        if (c.advisedBefore) {
            ASSERT_EQ(w->Advise(nullptr, &s, &cookie), S_OK);
        }
        // The test's two references pass to the holder, which lets go of
        // them when its count reaches zero.
        bool dropped = false;
        const auto drop = [&] {
            ASSERT_FALSE(dropped) << c.what;
            dropped = true;
            w->Release();
            r->Release();
        };
        if (c.sinkHolds) {
            s.onRelease = [&] {
                if (s.Count() == 0)
                    drop();
            };
            s.Release(); // the registry's reference is now S's last
        } else {
            a.onRelease = [&] {
                if (a.Count() == 0)
                    drop();
            };
            a.Release(); // the registry's reference is now A's last
        }
        EXPECT_EQ(c.call(r, w, s, cookie, &b), S_OK) << c.what;
        EXPECT_TRUE(dropped) << c.what;
        EXPECT_EQ(a.Count(), c.sinkHolds ? 1 : 0) << c.what << ": A released once, and by the registry";
        EXPECT_EQ(s.Count(), c.sinkHolds ? 0 : 1) << c.what << ": S released once, and by the registry";
        EXPECT_EQ(b.Count(), 1) << c.what;
        a.onRelease = nullptr;
        s.onRelease = nullptr;
        s.onRegistered = nullptr;
    }
}

TEST_F(WatchTest, CloseTellsEachSinkOnceAndLaterChangesStillArrive)
{
    MockObject &a = Mock("A");
    MockSink &s = Sink("S"), &t = Sink("T");
    Advise(s);
    Advise(t, &kKeyB);
    Object().Close();
    Object().Close();
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    MockSink &late = Sink("Late");
    ULONG cookie = 0;
    ASSERT_EQ(watch->Advise(nullptr, &late, &cookie), S_OK);
    EXPECT_EQ(log.Entries(), (Log{"S.Closed", "T.Closed", "A.AddRef", "S.Registered(A)", "Late.AddRef",
                                  "Late.Registered(A)", "Late.Closed"}));
}

// Close takes no lock that a thread inside a registry call holds: here that
// thread waits, inside a delivery, for Close to be done.
TEST_F(WatchTest, CloseDoesNotWaitForTheRegistrysLock)
{
    MockObject &a = Mock("A");
    MockSink &s = Sink("S");
    Advise(s);
    std::atomic<bool> inside{false}, closed{false};
    s.onRegistered = [&](const GUID &, IUnknown *) {
        inside = true;
        EXPECT_TRUE(qebtest::WaitUntil([&] { return closed.load(); })) << "Close waited for the registry's lock";
    };
    std::thread changer([&] { EXPECT_EQ(registry->RegisterObject(kKeyA, &a), S_OK); });
    ASSERT_TRUE(qebtest::WaitUntil([&] { return inside.load(); }));
    {
        qebtest::Watchdog watchdog("Close beside a delivery");
        Object().Close();
    }
    closed = true;
    qebtest::JoinWithin(changer, "the registering thread");
    EXPECT_EQ(s.closedCalls, 1);
}

// A sink advised, for no key or another, adds no allocation to a change.
TEST_F(WatchTest, SinkForAnotherKeyCostsAChangeNoAllocation)
{
    MockObject &a = quiet.Add("A");
    MockSink &s = QuietSink();
    Advise(s, &kKeyB);
    const long before = qebtest::TotalAllocations();
    ASSERT_EQ(registry->RegisterObject(kKeyC, &a), S_OK);
    ASSERT_EQ(registry->UnregisterObject(kKeyC), S_OK);
    EXPECT_EQ(qebtest::TotalAllocations(), before + 1) << "the entry's own";
    EXPECT_EQ(s.Count(), 2) << "not called";
}

// Every allocation that Advise makes fails once in turn: E_OUTOFMEMORY,
// the sink neither held nor called, nothing leaked.
TEST_F(WatchTest, AdviseOutOfMemoryLeavesTheSinkAlone)
{
    MockObject &a = quiet.Add("A");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    MockSink &s = QuietSink();
    // What the registry makes at its first Advise, kept until it is
    // destroyed, made before the count is taken.
    ULONG first = 0;
    ASSERT_EQ(watch->Advise(&kKeyB, &QuietSink(), &first), S_OK);
    ASSERT_EQ(watch->Unadvise(first), S_OK);
    int failures = 0;
    for (long n = 1;; ++n) {
        ULONG cookie = 0;
        const long before = qebtest::LiveAllocations();
        HRESULT hr;
        {
            qebtest::ScopedAllocationFailure fail(n);
            hr = watch->Advise(nullptr, &s, &cookie);
        }
        if (hr == S_OK)
            break;
        ++failures;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << n;
        EXPECT_EQ(cookie, 0u) << n;
        EXPECT_EQ(qebtest::LiveAllocations(), before) << n;
        EXPECT_EQ(s.Count(), 1) << n;
    }
    EXPECT_GE(failures, 2);
    EXPECT_EQ(s.Count(), 2);
    EXPECT_EQ(a.Count(), 2);
}

// A change from a delivery that finds no memory for its event: nothing changed.
TEST_F(WatchTest, ChangeFromADeliveryOutOfMemoryChangesNothing)
{
    MockObject &a = quiet.Add("A"), &b = quiet.Add("B"), &c = quiet.Add("C");
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    MockSink &s = QuietSink();
    ULONG cookie = 0;
    ASSERT_EQ(watch->Advise(nullptr, &s, &cookie), S_OK);
    HRESULT registered = 0, unregistered = 0;
    s.onRegistered = [&](const GUID &key, IUnknown *) {
        if (!IsEqualGUID(key, kKeyA))
            return;
        {
            qebtest::ScopedAllocationFailure fail(1);
            registered = registry->RegisterObject(kKeyC, &c);
        }
        {
            qebtest::ScopedAllocationFailure fail(1);
            unregistered = registry->UnregisterObject(kKeyB);
        }
    };
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(registered, E_OUTOFMEMORY);
    EXPECT_EQ(unregistered, E_OUTOFMEMORY);
    EXPECT_EQ(c.Count(), 1);
    ULONG count = 0;
    ASSERT_EQ(watch->GetCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
}

} // namespace
