// SPDX-License-Identifier: MIT
// The module as a host sees it: its states, its entry points and the
// lifetime of the registry they hand out.
#include "qeb.h"

#include "module/module_fixture.h"
#include "support/deadline.h"
#include "support/allocation_control.h"
#include "support/mock_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using qebtest::CallLog;
using qebtest::kUntouched;
using qebtest::MakeGuid;
using qebtest::MockObject;
using qebtest::ModuleTest;
using Log = std::vector<std::string>;

// A result no call of the module gives: what a call that never ran left.
const HRESULT kNotCalled = static_cast<HRESULT>(0x8000FFFF);

// The identifiers' bytes in memory are part of the binary interface:
// hosts and components built against 1.0.0 ask for these.
TEST(IdentifierTest, IidsKeepTheirBytes)
{
    const uint8_t iqeb[16] = {0x27, 0x34, 0x82, 0x16, 0x54, 0x85, 0x51, 0x4F,
                              0xAE, 0x2D, 0x29, 0xD5, 0xB1, 0x4D, 0x04, 0x59};
    const uint8_t unknown[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    EXPECT_EQ(std::memcmp(&IID_IQEB, iqeb, sizeof iqeb), 0);
    EXPECT_EQ(std::memcmp(&IID_IUnknown, unknown, sizeof unknown), 0);
}

TEST_F(ModuleTest, GetQEBWithoutRegistryFailsAndWritesNothing)
{
    IQEB *registry = kUntouched;
    EXPECT_EQ(GetQEB(&registry), E_FAIL) << "before Initialize";
    EXPECT_EQ(registry, kUntouched);
    ASSERT_EQ(Initialize(), S_OK);
    ASSERT_EQ(Finalize(), S_OK);
    EXPECT_EQ(GetQEB(&registry), E_FAIL) << "after Finalize";
    EXPECT_EQ(registry, kUntouched);
}

TEST_F(ModuleTest, GetQEBWithNullAddressFailsInEveryState)
{
    EXPECT_EQ(GetQEB(nullptr), E_POINTER) << "before Initialize";
    ASSERT_EQ(Initialize(), S_OK);
    EXPECT_EQ(GetQEB(nullptr), E_POINTER) << "live";
    ASSERT_EQ(Finalize(), S_OK);
    EXPECT_EQ(GetQEB(nullptr), E_POINTER) << "after Finalize";
}

TEST_F(ModuleTest, InitializeTwiceKeepsTheOneRegistry)
{
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *first = Registry();
    EXPECT_EQ(Initialize(), S_FALSE);
    IQEB *second = Registry();
    EXPECT_EQ(first, second);
    first->Release();
    second->Release();
    EXPECT_EQ(Finalize(), S_OK);
    IQEB *registry = kUntouched;
    EXPECT_EQ(GetQEB(&registry), E_FAIL) << "one Finalize empties the slot";
}

TEST_F(ModuleTest, FinalizeWithoutRegistryDoesNothing)
{
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(Finalize(), S_OK);
    ASSERT_EQ(Initialize(), S_OK);
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(Finalize(), S_OK);
}

TEST_F(ModuleTest, EachGetQEBAddsOneReferenceAndTheLastReleaseDestroys)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *p1 = Registry();
    IQEB *p2 = Registry();
    // The module's reference and the two handed out.
    EXPECT_EQ(p1->AddRef(), 4u);
    EXPECT_EQ(p1->Release(), 3u);
    ASSERT_EQ(p1->RegisterObject(MakeGuid(1), &a), S_OK);
    EXPECT_EQ(p1->Release(), 2u);
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(a.Count(), 2) << "a holder keeps the registry alive";
    EXPECT_EQ(p2->Release(), 0u);
    EXPECT_EQ(a.Count(), 1);
}

TEST_F(ModuleTest, InterfaceOutlivesFinalizeWithItsEntries)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
    ASSERT_EQ(Finalize(), S_OK);

    IUnknown *found = nullptr;
    ASSERT_EQ(registry->QueryObject(MakeGuid(1), &found), S_OK);
    EXPECT_EQ(found, a.AsUnknown());
    found->Release();
    EXPECT_EQ(registry->RegisterObject(MakeGuid(2), &b), S_OK);
    log.Clear();
    EXPECT_EQ(registry->Release(), 0u);
    EXPECT_EQ(log.Entries(), (Log{"B.Release", "A.Release"}));
}

TEST_F(ModuleTest, InitializeAfterFinalizeStartsAnEmptyRegistry)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *first = Registry();
    ASSERT_EQ(first->RegisterObject(MakeGuid(1), &a), S_OK);
    ASSERT_EQ(Finalize(), S_OK);
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *second = Registry();
    EXPECT_NE(first, second);
    IUnknown *found = nullptr;
    EXPECT_EQ(second->QueryObject(MakeGuid(1), &found), E_FAIL);
    ASSERT_EQ(first->QueryObject(MakeGuid(1), &found), S_OK) << "holders keep the first";
    found->Release();
    second->Release();
    first->Release();
    EXPECT_EQ(a.Count(), 1);
    ASSERT_EQ(Finalize(), S_OK);
}

TEST_F(ModuleTest, FinalizeReleasesEveryObjectOnceGreatestKeyFirst)
{
    MockObject &low = Mock("low"), &mid = Mock("mid"), &high = Mock("high"), &zero = Mock("zero");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(5, 0, 0, {0x01, 0, 0, 0}), &mid), S_OK);
    ASSERT_EQ(registry->RegisterObject(MakeGuid(0), &zero), S_OK);
    ASSERT_EQ(registry->RegisterObject(MakeGuid(5, 0, 0, {0, 0x01, 0, 0}), &high), S_OK);
    ASSERT_EQ(registry->RegisterObject(MakeGuid(0, 0, 0, {0, 0, 0, 0, 1}), &low), S_OK);
    registry->Release();
    log.Clear();
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(log.Entries(), (Log{"high.Release", "mid.Release", "low.Release", "zero.Release"}));
}

TEST_F(ModuleTest, InitializeWithoutMemoryStaysUninitialised)
{
    QEB_SKIP_UNLESS_MODULE_ALLOCATIONS_REACHABLE();
    SettleExceptionState();
    // Fail the first allocation of Initialize, then the second, ... until it
    // needs no more than it gets.
    for (long n = 1;; ++n) {
        const long before = qebtest::LiveAllocations();
        HRESULT hr;
        bool failed;
        {
            qebtest::ScopedAllocationFailure fail(n);
            hr = Initialize();
            failed = qebtest::AllocationFailed();
        }
        if (!failed) {
            EXPECT_EQ(hr, S_OK) << "with every allocation available";
            EXPECT_GT(n, 1) << "Initialize allocated nothing that this program can fail";
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n << " failed";
        EXPECT_EQ(qebtest::LiveAllocations(), before) << "allocation " << n << " failed";
        IQEB *registry = kUntouched;
        EXPECT_EQ(GetQEB(&registry), E_FAIL) << "the module stays uninitialised";
        EXPECT_EQ(registry, kUntouched);
        ASSERT_LT(n, 100);
    }
    IQEB *registry = Registry();
    ASSERT_NE(registry, nullptr);
    registry->Release();
    EXPECT_EQ(Finalize(), S_OK);
}

// What the platform does at an unload and with the module's allocations is
// what the tests skipped for it assume: the last unload unmaps the module
// (not on musl), and the program's operator new counts the registry that
// Initialize allocates (not where the module has a C++ runtime of its own).
// A platform detected wrongly fails here, instead of skipping tests that
// could run.
TEST_F(ModuleTest, UnloadAndAllocationsAreWhatTheSkippedTestsAssume)
{
    const long before = qebtest::LiveAllocations();
    ASSERT_EQ(Initialize(), S_OK);
    const long registries = qebtest::LiveAllocations() - before;
    EXPECT_EQ(Finalize(), S_OK);
    if (qebtest::kModuleAllocationsReachable) {
        EXPECT_GT(registries, 0) << "Initialize's allocation was not counted";
    } else {
        EXPECT_EQ(registries, 0) << "Initialize's allocation was counted: the allocation tests should run";
    }
    Unload();
    if (QEB_UNLOAD_UNMAPS) {
        EXPECT_FALSE(qeb_is_loaded(qebtest::kModulePath)) << "the module stayed loaded after its last unload";
    } else {
        EXPECT_TRUE(qeb_is_loaded(qebtest::kModulePath)) << "the module was unmapped: the unload tests should run";
    }
}

// Unloaded without Finalize, the module releases its registry, which
// releases the stored objects, greatest key first; after Finalize the
// unload releases nothing.
TEST_F(ModuleTest, UnloadReleasesTheStoredObjectsUnlessFinalized)
{
    QEB_SKIP_UNLESS_UNLOAD_UNMAPS();
    struct Case {
        bool finalized;
        Log releases;
    };
    const Case cases[] = {
        {false, Log{"B.Release", "A.Release"}},
        {true, Log{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.finalized ? "after Finalize" : "without Finalize");
        if (c.finalized) {
            SetUp(); // loaded again, after the first case's unload
        }
        MockObject &a = Mock("A"), &b = Mock("B");
        ASSERT_EQ(Initialize(), S_OK);
        IQEB *registry = Registry();
        ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
        ASSERT_EQ(registry->RegisterObject(MakeGuid(2), &b), S_OK);
        registry->Release();
        if (c.finalized) {
            ASSERT_EQ(Finalize(), S_OK);
        }
        log.Clear();
        Unload();
        EXPECT_EQ(log.Entries(), c.releases);
        EXPECT_EQ(a.Count(), 1);
        EXPECT_EQ(b.Count(), 1);
    }
}

// An object that the unload's clean-up releases may start a new registry
// (Initialize) and store an object in it: that registry goes at the unload
// too, and the same way, the module's slot emptied first, so that the
// stored object's final Release, calling GetQEB, finds no registry instead
// of being handed the one being destroyed.
TEST_F(ModuleTest, RegistryStartedDuringTheUnloadGoesTheSameWay)
{
    QEB_SKIP_UNLESS_UNLOAD_UNMAPS();
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
    registry->Release();

    const PFN_Initialize initialize = Initialize;
    const PFN_GetQEB getQEB = GetQEB;
    HRESULT initialized = kNotCalled, stored = kNotCalled, getInside = kNotCalled;
    bool started = false;
    a.onRelease = [&] {
        if (started)
            return;
        started = true;
        initialized = initialize();
        IQEB *fresh = nullptr;
        if (getQEB(&fresh) != S_OK)
            return;
        stored = fresh->RegisterObject(MakeGuid(2), &b);
        fresh->Release();
    };
    b.onRelease = [&] {
        IQEB *found = kUntouched;
        getInside = getQEB(&found);
        if (getInside == S_OK)
            found->Release();
    };
    Unload();
    a.onRelease = nullptr;
    b.onRelease = nullptr;
    EXPECT_EQ(initialized, S_OK);
    EXPECT_EQ(stored, S_OK);
    EXPECT_EQ(getInside, E_FAIL) << "handed the registry that the unload was destroying";
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(b.Count(), 1) << "the registry started during the unload kept its object";
}

#if defined(_WIN32)
// FreeLibrary without Finalize: the stored objects are released inside the
// FreeLibrary call, on its thread, while the module is still mapped, and the
// module is gone once FreeLibrary returns. That is the runtime's detach
// step, which calls DllMain and, once it has returned, runs the module's
// exit list with g_spRegistry's destructor; the dll_entry test checks that
// the runtime's entry routine is the DLL's entry point.
TEST_F(ModuleTest, FreeLibraryReleasesInsideTheModulesDetach)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(MakeGuid(2), &b), S_OK);
    registry->Release();

    struct Seen {
        bool released = false;
        bool moduleMapped = false;
        DWORD thread = 0;
    };
    Seen seenA, seenB;
    auto record = [&](Seen &seen) {
        return [&] {
            seen.released = true;
            seen.moduleMapped = qeb_is_loaded(qebtest::kModulePath);
            seen.thread = GetCurrentThreadId();
        };
    };
    a.onRelease = record(seenA);
    b.onRelease = record(seenB);
    log.Clear();
    Unload();
    EXPECT_EQ(log.Entries(), (Log{"B.Release", "A.Release"}));
    for (const Seen *seen : {&seenA, &seenB}) {
        EXPECT_TRUE(seen->released);
        EXPECT_TRUE(seen->moduleMapped) << "released after the module was unmapped";
        EXPECT_EQ(seen->thread, GetCurrentThreadId()) << "released on another thread";
    }
}
#endif

TEST_F(ModuleTest, ObjectsMayCallGetQEBFromInsideTheRegistry)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
    // Under the registry's lock, GetQEB takes the module lock: no deadlock.
    HRESULT inside = E_FAIL;
    a.onQueryInterface = [&] {
        IQEB *again = nullptr;
        inside = GetQEB(&again);
        if (inside == S_OK)
            again->Release();
    };
    IUnknown *found = nullptr;
    ASSERT_EQ(registry->QueryObject(MakeGuid(1), &found), S_OK);
    found->Release();
    EXPECT_EQ(inside, S_OK);

    // Released while Finalize destroys the registry: the slot already reads
    // empty.
    registry->Release();
    HRESULT whileFinalizing = S_OK;
    IQEB *seen = kUntouched;
    a.onRelease = [&] { whileFinalizing = GetQEB(&seen); };
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(whileFinalizing, E_FAIL);
    EXPECT_EQ(seen, kUntouched);
}

// An object released while Finalize destroys the registry starts a new one
// with Initialize: the module is live again, with a module lock that
// Finalize leaves alone, and the next GetQEB and Finalize work on it.
TEST_F(ModuleTest, ObjectReleasedByFinalizeMayInitializeAgain)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *first = Registry();
    ASSERT_EQ(first->RegisterObject(MakeGuid(1), &a), S_OK);
    first->Release();
    HRESULT initializeInside = E_FAIL, getInside = S_OK;
    IQEB *seenInside = kUntouched;
    a.onRelease = [&] {
        getInside = GetQEB(&seenInside);
        initializeInside = Initialize();
    };
    ASSERT_EQ(Finalize(), S_OK);
    a.onRelease = nullptr;
    EXPECT_EQ(getInside, E_FAIL) << "the slot is empty before the registry goes";
    EXPECT_EQ(seenInside, kUntouched);
    EXPECT_EQ(initializeInside, S_OK);

    IQEB *second = Registry();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->RegisterObject(MakeGuid(2), &b), S_OK);
    second->Release();
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(b.Count(), 1) << "the last Finalize destroyed the second registry";
    IQEB *none = kUntouched;
    EXPECT_EQ(GetQEB(&none), E_FAIL);
    EXPECT_EQ(none, kUntouched);
}

// Finalize called again from inside the Release that Finalize makes, on the
// same thread: it finds no registry and returns, without waiting for the
// outer call.
TEST_F(ModuleTest, ObjectReleasedByFinalizeMayCallFinalize)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
    registry->Release();
    HRESULT inside = E_FAIL;
    a.onRelease = [&] { inside = Finalize(); };
    EXPECT_EQ(Finalize(), S_OK);
    a.onRelease = nullptr;
    EXPECT_EQ(inside, S_OK);
    EXPECT_EQ(a.Count(), 1);
}

// A component whose destructor waits for a worker thread of its own (it
// joins it), while that thread calls Initialize or Finalize: the registry's
// destruction, which runs that destructor, holds no lock the worker needs.
// Made by Finalize and by the unload without Finalize. The wait has a
// deadline, so a module that holds its lifecycle lock across the
// destruction fails here instead of hanging; the worker then finishes once
// the lock is free.
TEST_F(ModuleTest, ObjectReleasedByTheRegistryMayWaitForItsThreadCallingTheModule)
{
    struct Case {
        const char *what;
        bool unload; // the registry goes with the unload, not with Finalize
        bool initializes; // the worker starts a registry of its own, then ends it
    };
    const Case cases[] = {
        {"Finalize; the worker calls Initialize, GetQEB and Finalize", false, true},
        {"Finalize; the worker calls Finalize", false, false},
#if !defined(_WIN32) && !defined(QEB_TEST_DLCLOSE_KEEPS_LIBRARIES)
        // On Windows the loader has begun to take the module out of the
        // process when the module's clean-up runs (Wine then no longer runs
        // the module's code on another thread), so no thread may call it
        // then; elsewhere its code stays in place until the clean-up is done.
        // Not on musl, whose dlclose leaves the module loaded and runs no
        // clean-up (QEB_UNLOAD_KEEPS_WHY).
        {"unload; the worker calls Finalize", true, false},
#endif
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!first)
            SetUp(); // loaded again after the earlier case's unload
        first = false;
        MockObject &a = Mock("A");
        ASSERT_EQ(Initialize(), S_OK);
        IQEB *registry = Registry();
        ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
        registry->Release();
        a.Release(); // the registry's reference is now A's last

        std::atomic<bool> go{false}, done{false};
        HRESULT initialized = kNotCalled, got = kNotCalled, finalized = kNotCalled;
        const PFN_Initialize initialize = Initialize;
        const PFN_Finalize finalize = Finalize;
        const PFN_GetQEB getQEB = GetQEB;
        std::thread worker([&] {
            if (!qebtest::WaitUntil([&] { return go.load(); }))
                return;
            if (c.initializes) {
                initialized = initialize();
                IQEB *own = nullptr;
                got = getQEB(&own);
                if (own)
                    own->Release();
            }
            finalized = finalize();
            done = true;
        });
        bool workerFinished = false;
        HRESULT getInside = kNotCalled;
        a.onRelease = [&] {
            if (a.Count() != 0)
                return;
            IQEB *none = kUntouched;
            getInside = GetQEB(&none);
            // What the component's destructor does: let its thread go and
            // wait for it to end.
            go = true;
            workerFinished = qebtest::WaitUntil([&] { return done.load(); }, std::chrono::seconds(5));
        };
        if (c.unload)
            Unload();
        else
            EXPECT_EQ(Finalize(), S_OK);
        worker.join();
        a.onRelease = nullptr;
        a.AddRef();
        EXPECT_TRUE(workerFinished) << "the worker waited for a lock held across the registry's destruction";
        if (!c.unload) {
            EXPECT_EQ(getInside, E_FAIL) << "no registry while the old one is destroyed";
        }
        if (c.initializes) {
            EXPECT_EQ(initialized, S_OK) << "a new registry meanwhile";
            EXPECT_EQ(got, S_OK);
        }
        EXPECT_EQ(finalized, S_OK);
        if (!c.unload)
            Unload();
    }
}

// Two threads calling Initialize at once on an empty slot make one registry
// between them: exactly one S_OK, and nothing leaked. The creation is made
// to wait inside itself (at its allocation) for the other thread to arrive
// as well, for up to a second: two calls that did not take turns would
// both be inside it then, every time, instead of by chance.
TEST_F(ModuleTest, ConcurrentInitializeMakesOneRegistry)
{
    QEB_SKIP_UNLESS_MODULE_ALLOCATIONS_REACHABLE();
    SettleExceptionState();
    const long before = qebtest::LiveAllocations();
    std::atomic<int> inside{0};
    HRESULT results[2] = {kNotCalled, kNotCalled};
    {
        std::vector<std::thread> threads;
        for (HRESULT &result : results)
            threads.emplace_back([&] {
                // This thread's next allocation is the registry, inside
                // Initialize: wait there for the other thread.
                qebtest::OnNextAllocation([&] {
                    ++inside;
                    qebtest::WaitUntil([&] { return inside.load() == 2; }, std::chrono::seconds(1));
                });
                result = Initialize();
                qebtest::OnNextAllocation(nullptr);
            });
        qebtest::Watchdog watchdog("two threads calling Initialize");
        for (auto &thread : threads)
            thread.join();
    }
    EXPECT_EQ(inside.load(), 1) << "both threads were inside the registry's creation at once";
    const int created = (results[0] == S_OK) + (results[1] == S_OK);
    EXPECT_EQ(created, 1) << results[0] << " " << results[1];
    EXPECT_TRUE(results[0] == S_FALSE || results[1] == S_FALSE) << results[0] << " " << results[1];
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(qebtest::LiveAllocations(), before) << "a registry was made and lost";
}

// Threads calling Initialize and Finalize at once: they take turns, so no
// two registries are made for one slot and none is left behind or leaked.
TEST_F(ModuleTest, ConcurrentInitializeAndFinalizeTakeTurns)
{
    const long before = qebtest::LiveAllocations();
    const int kThreads = 8, kRounds = 5000;
    std::atomic<int> created{0}, unexpected{0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    const HRESULT hr = Initialize();
                    if (hr == S_OK)
                        ++created;
                    else if (hr != S_FALSE)
                        ++unexpected;
                    if ((t + round) % 3 == 0 && Finalize() != S_OK)
                        ++unexpected;
                }
            });
        }
        qebtest::Watchdog watchdog("the threads calling Initialize and Finalize");
        for (auto &thread : threads)
            thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(created.load(), 1) << "Finalize made room for a new registry";
    // The last call of some thread may have been a Finalize.
    const HRESULT last = Initialize();
    EXPECT_TRUE(last == S_OK || last == S_FALSE) << last;
    IQEB *registry = Registry();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->Release(), 1u) << "only the module's reference is left";
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(qebtest::LiveAllocations(), before) << "a registry was made and lost";
}

TEST_F(ModuleTest, ThreadsSharingTheModuleBalanceEveryCount)
{
    ASSERT_EQ(Initialize(), S_OK);
    const int kThreads = 8, kRounds = 1000, kKeys = 8;
    std::vector<std::unique_ptr<MockObject>> objects;
    for (int i = 0; i < kKeys; ++i)
        objects.emplace_back(new MockObject("O" + std::to_string(i)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                IQEB *registry = nullptr;
                if (GetQEB(&registry) != S_OK) {
                    ++failures;
                    continue;
                }
                const int k = (t + round) % kKeys;
                registry->RegisterObject(MakeGuid(k), objects[k].get());
                IUnknown *found = nullptr;
                if (registry->QueryObject(MakeGuid(k), &found) == S_OK)
                    found->Release();
                if (round % 2)
                    registry->UnregisterObject(MakeGuid(k));
                registry->Release();
            }
        });
    }
    {
        qebtest::Watchdog watchdog("the threads sharing the module");
        for (auto &thread : threads)
            thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(Finalize(), S_OK);
    for (const auto &object : objects) {
        EXPECT_EQ(object->Count(), 1) << object->Name();
        EXPECT_EQ(object->addRefCalls.load(), object->releaseCalls.load()) << object->Name();
    }
}

} // namespace
