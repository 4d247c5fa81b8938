// SPDX-License-Identifier: MIT
// The module under faults and bad input: every allocation failed in turn,
// null pointers in every position and every module state, identifiers and
// keys one byte away from known ones, and objects handed in through an
// interface other than their IUnknown.
#include "module/module_fixture.h"
#include "support/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using qebtest::kUntouched;
using qebtest::kUntouchedObject;
using qebtest::MakeGuid;
using qebtest::MockObject;
using Log = std::vector<std::string>;

class ModuleFaultsTest : public qebtest::ModuleTest {
protected:
    // The registry's count, read through an AddRef/Release pair.
    static ULONG CountOf(IUnknown *registry)
    {
        registry->AddRef();
        return registry->Release();
    }
};

// Every allocation RegisterObject makes, failed in turn, wherever the new
// key falls in the table: E_OUTOFMEMORY, no exception, no leak, no reference
// kept, the table as before; with memory again the same call succeeds.
TEST_F(ModuleFaultsTest, EveryAllocationOfRegisterObjectFailedInTurn)
{
    QEB_SKIP_UNLESS_MODULE_ALLOCATIONS_REACHABLE();
    struct Case {
        const char *where;
        std::vector<GUID> present;
        GUID key;
    };
    const Case cases[] = {
        {"into an empty table", {}, MakeGuid(5)},
        {"before every key", {MakeGuid(5), MakeGuid(9)}, MakeGuid(0)},
        {"between two keys", {MakeGuid(5), MakeGuid(9)}, MakeGuid(7)},
        {"after every key", {MakeGuid(5), MakeGuid(9), MakeGuid(11)}, MakeGuid(0xFFFFFFFF)},
    };
    SettleExceptionState();
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        // Unlogged: logging allocates, and only the module's allocations
        // are to fail here.
        MockObject resident("resident"), fresh("fresh");
        for (const GUID &key : c.present)
            ASSERT_EQ(registry->RegisterObject(key, &resident), S_OK);
        const int residentCount = resident.Count();
        const ULONG registryCount = CountOf(registry);

        long n = 1;
        for (;; ++n) {
            const long before = qebtest::LiveAllocations();
            HRESULT hr = S_OK;
            bool failed = false;
            {
                qebtest::ScopedAllocationFailure fail(n);
                EXPECT_NO_THROW(hr = registry->RegisterObject(c.key, &fresh)) << "allocation " << n;
                failed = qebtest::AllocationFailed();
            }
            if (!failed) {
                EXPECT_EQ(hr, S_OK) << "with every allocation available";
                break;
            }
            EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n << " failed";
            EXPECT_EQ(qebtest::LiveAllocations(), before) << "allocation " << n << " failed";
            EXPECT_EQ(fresh.Count(), 1) << "no reference kept";
            EXPECT_EQ(fresh.addRefCalls.load(), fresh.releaseCalls.load());
            EXPECT_EQ(fresh.queryInterfaceCalls.load(), 0);
            EXPECT_EQ(resident.Count(), residentCount);
            EXPECT_EQ(CountOf(registry), registryCount);
            IUnknown *found = kUntouchedObject;
            EXPECT_EQ(registry->QueryObject(c.key, &found), E_FAIL) << "the key is not in the table";
            EXPECT_EQ(found, kUntouchedObject);
            for (const GUID &key : c.present) {
                ASSERT_EQ(registry->QueryObject(key, &found), S_OK) << "the table is unchanged";
                EXPECT_EQ(found, resident.AsUnknown());
                found->Release();
            }
            ASSERT_LT(n, 100);
        }
        EXPECT_GT(n, 1) << "RegisterObject allocated nothing that this program can fail";

        IUnknown *found = nullptr;
        ASSERT_EQ(registry->QueryObject(c.key, &found), S_OK);
        EXPECT_EQ(found, fresh.AsUnknown());
        found->Release();
        EXPECT_EQ(registry->UnregisterObject(c.key), S_OK);
        for (const GUID &key : c.present)
            EXPECT_EQ(registry->UnregisterObject(key), S_OK);
        EXPECT_EQ(fresh.Count(), 1);
        EXPECT_EQ(resident.Count(), 1);
    }
    registry->Release();
    EXPECT_EQ(Finalize(), S_OK);
}

// A failed Initialize touches nothing that exists: with a registry from
// before still held by a client, it stays whole and usable.
TEST_F(ModuleFaultsTest, FailedInitializeLeavesAnEarlierRegistryAlone)
{
    QEB_SKIP_UNLESS_MODULE_ALLOCATIONS_REACHABLE();
    MockObject &a = Mock("A");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *old = Registry();
    ASSERT_EQ(old->RegisterObject(MakeGuid(1), &a), S_OK);
    ASSERT_EQ(Finalize(), S_OK);
    log.Clear();
    {
        qebtest::ScopedAllocationFailure fail(1);
        EXPECT_EQ(Initialize(), E_OUTOFMEMORY);
    }
    // A live module needs no memory to say so.
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *live = Registry();
    HRESULT again = S_OK;
    bool failed = false;
    {
        qebtest::ScopedAllocationFailure fail(1);
        again = Initialize();
        failed = qebtest::AllocationFailed();
    }
    EXPECT_EQ(again, S_FALSE);
    EXPECT_FALSE(failed);
    live->Release();
    ASSERT_EQ(Finalize(), S_OK);
    EXPECT_TRUE(log.Entries().empty()) << "the old registry's objects were not touched";
    EXPECT_EQ(CountOf(old), 1u);
    IUnknown *found = nullptr;
    ASSERT_EQ(old->QueryObject(MakeGuid(1), &found), S_OK);
    found->Release();
    EXPECT_EQ(old->Release(), 0u);
    EXPECT_EQ(a.Count(), 1);
}

// Null pointers in every position that takes one, in every state of the
// module: E_POINTER, nothing written, nothing called, no count changed.
// In the states without a registry GetQEB fails with E_FAIL and writes
// nothing, and Finalize (also twice) does nothing.
TEST_F(ModuleFaultsTest, NullPointersInEveryPositionAndState)
{
    MockObject &stored = Mock("stored");
    const GUID present = MakeGuid(0x10), absent = MakeGuid(0x20);
    IQEB *registry = nullptr; // held from the live state on
    IUnknown *identity = nullptr;

    struct Call {
        const char *name;
        bool needsRegistry;
        std::function<HRESULT()> run;
    };
    const Call calls[] = {
        {"GetQEB(null)", false, [&] { return GetQEB(nullptr); }},
        {"IQEB QueryInterface(IID_IQEB, null)", true,
         [&] { return registry->QueryInterface(IID_IQEB, nullptr); }},
        {"IQEB QueryInterface(IID_IUnknown, null)", true,
         [&] { return registry->QueryInterface(IID_IUnknown, nullptr); }},
        {"IQEB QueryInterface(other, null)", true,
         [&] { return registry->QueryInterface(qebtest::IID_IMockSecond, nullptr); }},
        {"identity QueryInterface(IID_IQEB, null)", true,
         [&] { return identity->QueryInterface(IID_IQEB, nullptr); }},
        {"identity QueryInterface(IID_IUnknown, null)", true,
         [&] { return identity->QueryInterface(IID_IUnknown, nullptr); }},
        {"RegisterObject(absent key, null)", true, [&] { return registry->RegisterObject(absent, nullptr); }},
        {"RegisterObject(present key, null)", true, [&] { return registry->RegisterObject(present, nullptr); }},
        {"QueryObject(absent key, null)", true, [&] { return registry->QueryObject(absent, nullptr); }},
        {"QueryObject(present key, null)", true, [&] { return registry->QueryObject(present, nullptr); }},
    };

    auto checkState = [&](const char *state, bool live) {
        SCOPED_TRACE(state);
        const ULONG registryCount = registry ? CountOf(registry) : 0;
        const int storedCount = stored.Count();
        log.Clear();
        for (const Call &call : calls) {
            if (call.needsRegistry && !registry)
                continue;
            EXPECT_EQ(call.run(), E_POINTER) << call.name;
            if (registry) {
                EXPECT_EQ(CountOf(registry), registryCount) << call.name;
            }
        }
        EXPECT_TRUE(log.Entries().empty()) << "a stored object was called";
        EXPECT_EQ(stored.Count(), storedCount);

        IQEB *got = kUntouched;
        if (live) {
            EXPECT_EQ(GetQEB(&got), S_OK);
            EXPECT_EQ(got, registry);
            if (got != kUntouched)
                got->Release();
        } else {
            EXPECT_EQ(GetQEB(&got), E_FAIL);
            EXPECT_EQ(got, kUntouched) << "GetQEB without a registry wrote to its argument";
            EXPECT_EQ(Finalize(), S_OK);
            EXPECT_EQ(Finalize(), S_OK);
            EXPECT_EQ(GetQEB(&got), E_FAIL) << "Finalize made a registry";
        }
    };

    checkState("never initialised", false);
    // Where the module's allocations cannot be made to fail, that state is
    // left out.
    if (qebtest::kModuleAllocationsReachable) {
        qebtest::ScopedAllocationFailure fail(1);
        ASSERT_EQ(Initialize(), E_OUTOFMEMORY);
    }
    checkState("after a failed Initialize", false);

    ASSERT_EQ(Initialize(), S_OK);
    registry = Registry();
    ASSERT_EQ(registry->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)), S_OK);
    ASSERT_EQ(registry->RegisterObject(present, &stored), S_OK);
    checkState("live", true);

    ASSERT_EQ(Finalize(), S_OK);
    checkState("after Finalize, registry still held", false);

    identity->Release();
    log.Clear();
    EXPECT_EQ(registry->Release(), 0u);
    EXPECT_EQ(log.Entries(), Log{"stored.Release"});
}

// Null pointers are refused before the registry's lock is taken: while
// another thread is inside a stored object, under that lock, they still get
// their answer at once.
TEST_F(ModuleFaultsTest, NullPointersAreRefusedWithoutWaitingForTheLock)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
    std::atomic<bool> inside{false}, letGo{false};
    a.onQueryInterface = [&] {
        inside = true;
        qebtest::WaitUntil([&] { return letGo.load(); });
    };
    std::thread holder([&] {
        IUnknown *found = nullptr;
        if (registry->QueryObject(MakeGuid(1), &found) == S_OK)
            found->Release();
    });
    EXPECT_TRUE(qebtest::WaitUntil([&] { return inside.load(); })) << "QueryObject never reached the object";

    auto refused = std::async(std::launch::async, [&] {
        return registry->RegisterObject(MakeGuid(2), nullptr) == E_POINTER &&
               registry->RegisterObject(MakeGuid(1), nullptr) == E_POINTER &&
               registry->QueryObject(MakeGuid(1), nullptr) == E_POINTER &&
               registry->QueryObject(MakeGuid(2), nullptr) == E_POINTER && GetQEB(nullptr) == E_POINTER;
    });
    const bool answered = refused.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a null pointer waited for the registry's lock";
    letGo = true;
    qebtest::JoinWithin(holder, "QueryObject inside the stored object");
    {
        qebtest::Watchdog watchdog("the calls with null pointers");
        EXPECT_TRUE(refused.get());
    }
    a.onQueryInterface = nullptr;
    registry->Release();
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(a.Count(), 1);
}

// Identifiers one byte away from IID_IQEB or IID_IUnknown are strangers to
// the registry, and keys one byte away from a stored key are other keys.
TEST_F(ModuleFaultsTest, IdentifiersAndKeysOneByteAway)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    const GUID key = {0x16823427, 0x8554, 0x4F51, {0xAE, 0x2D, 0x29, 0xD5, 0xB1, 0x4D, 0x04, 0x59}};
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    IUnknown *identity = nullptr;
    ASSERT_EQ(registry->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)), S_OK);
    ASSERT_EQ(registry->RegisterObject(key, &a), S_OK);
    const ULONG registryCount = CountOf(registry);
    log.Clear();

    auto oneByteAway = [](GUID guid, int byte, uint8_t flip) {
        reinterpret_cast<uint8_t *>(&guid)[byte] ^= flip;
        return guid;
    };
    for (int byte = 0; byte < 16; ++byte) {
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
            SCOPED_TRACE(testing::Message() << "byte " << byte << " xor " << int(flip));
            for (const GUID *known : {&IID_IQEB, &IID_IUnknown}) {
                const GUID iid = oneByteAway(*known, byte, flip);
                for (IUnknown *through : {static_cast<IUnknown *>(registry), identity}) {
                    void *out = kUntouched;
                    EXPECT_EQ(through->QueryInterface(iid, &out), E_NOINTERFACE);
                    EXPECT_EQ(out, nullptr);
                }
            }
            EXPECT_EQ(CountOf(registry), registryCount);

            const GUID nearby = oneByteAway(key, byte, flip);
            IUnknown *found = kUntouchedObject;
            EXPECT_EQ(registry->QueryObject(nearby, &found), E_FAIL);
            EXPECT_EQ(found, kUntouchedObject);
            EXPECT_EQ(registry->UnregisterObject(nearby), S_FALSE);
            EXPECT_EQ(registry->RegisterObject(nearby, &b), S_OK) << "a key of its own";
            ASSERT_EQ(registry->QueryObject(key, &found), S_OK);
            EXPECT_EQ(found, a.AsUnknown()) << "the stored key still finds its object";
            found->Release();
            EXPECT_EQ(registry->UnregisterObject(nearby), S_OK);
        }
    }
    EXPECT_EQ(a.Count(), 2);
    EXPECT_EQ(b.Count(), 1);
    EXPECT_EQ(b.addRefCalls.load(), b.releaseCalls.load());
    identity->Release();
    registry->Release();
    EXPECT_EQ(Finalize(), S_OK);
    EXPECT_EQ(a.Count(), 1);
}

// An object handed in through an interface other than its IUnknown is
// stored as given, comes back as its IUnknown, and receives each of the
// registry's releases through the pointer it was registered with; also
// after Finalize, through a registry a client still holds.
TEST_F(ModuleFaultsTest, ObjectRegisteredThroughASecondInterface)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    for (const char *state : {"live", "after Finalize"}) {
        SCOPED_TRACE(state);
        if (std::string(state) == "after Finalize") {
            ASSERT_EQ(Finalize(), S_OK);
        }
        log.Clear();
        ASSERT_EQ(registry->RegisterObject(MakeGuid(1), a.AsSecond()), S_OK);
        EXPECT_EQ(registry->RegisterObject(MakeGuid(1), a.AsUnknown()), S_FALSE);
        IUnknown *found = nullptr;
        ASSERT_EQ(registry->QueryObject(MakeGuid(1), &found), S_OK);
        EXPECT_EQ(found, a.AsUnknown());
        EXPECT_NE(static_cast<void *>(found), static_cast<void *>(a.AsSecond()));
        found->Release();
        EXPECT_EQ(registry->UnregisterObject(MakeGuid(1)), S_OK);
        EXPECT_EQ(log.Entries(),
                  (Log{"A.AddRef", "A.QueryInterface", "A.AddRef", "A.Release", "A.Release"}));
        EXPECT_EQ(a.Count(), 1);
    }
    ASSERT_EQ(registry->RegisterObject(MakeGuid(2), a.AsSecond()), S_OK);
    log.Clear();
    EXPECT_EQ(registry->Release(), 0u);
    EXPECT_EQ(log.Entries(), Log{"A.Release"});
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(a.secondAddRefCalls.load(), 3) << "one AddRef per registration, through the second interface";
    EXPECT_EQ(a.secondReleaseCalls.load(), 3) << "one Release per registration, through the second interface";
}

// Unloaded without Finalize, the module destroys the registry in its own
// clean-up, and the objects released then may call GetQEB. They find no
// registry, as they do while Finalize destroys it, and are never handed the
// registry that is being destroyed.
TEST_F(ModuleFaultsTest, GetQEBWhileUnloadDestroysTheRegistryFindsNone)
{
    QEB_SKIP_UNLESS_UNLOAD_UNMAPS();
    MockObject &a = Mock("A");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
    registry->Release();
    HRESULT seen = S_OK;
    IQEB *got = kUntouched;
    a.onRelease = [&] {
        seen = GetQEB(&got);
        if (seen == S_OK)
            got->Release();
    };
    Unload();
    EXPECT_EQ(seen, E_FAIL) << "handed out the registry while it was being destroyed";
    EXPECT_EQ(got, kUntouched);
    EXPECT_EQ(a.Count(), 1);
}

} // namespace
