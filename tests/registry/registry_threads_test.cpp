// SPDX-License-Identifier: MIT
// The registry under several threads: counts balance, and the registry's
// lock is held across calls into stored objects.
#include "registry/registry.h"

#include "support/deadline.h"
#include "support/mock_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using qeb::CQEB;
using qebtest::CallLog;
using qebtest::MakeGuid;
using qebtest::MockObject;
using Log = std::vector<std::string>;

TEST(RegistryThreadsTest, ConcurrentOperationsBalanceEveryCount)
{
    IQEB *registry = new CQEB;
    const int kThreads = 8, kRounds = 2000, kKeys = 16;
    std::vector<std::unique_ptr<MockObject>> objects;
    for (int i = 0; i < kKeys; ++i)
        objects.emplace_back(new MockObject("O" + std::to_string(i)));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Starts are 7 apart and each round moves on one key: thread 1 begins at key 7,
                // thread 2 at 14, thread 3 at 21 % 16 = 5. The eight starts differ, yet every
                // thread visits all 16 keys, so threads can meet on any of them.
                const int k = (t * 7 + round) % kKeys;
                const GUID key = MakeGuid(k);
                // The result goes unchecked because it depends on what the other threads have just
                // done to this key.
                registry->RegisterObject(key, objects[k].get());
                IUnknown *found = nullptr;
                // Another thread may have removed the key since the line above, so a miss is no
                // failure; a reference is owed only on S_OK.
                if (registry->QueryObject(key, &found) == S_OK)
                    found->Release();
                IQEB *another = nullptr;
                if (registry->QueryInterface(IID_IQEB, reinterpret_cast<void **>(&another)) == S_OK)
                    another->Release();
                if (round % 3 == 0)
                    registry->UnregisterObject(key);
            }
        });
    }
    {
        // A deadlock would leave join() waiting forever, so the joins run within the watchdog's
        // scope.
        qebtest::Watchdog watchdog("the threads sharing the registry");
        for (auto &thread : threads)
            thread.join();
    }

    // Zero shows that every reference from QueryInterface was given back. This comes before the
    // object checks because destroying the registry releases whatever is still stored.
    EXPECT_EQ(registry->Release(), 0u);
    for (const auto &object : objects) {
        // The one left is the mock's own initial reference.
        EXPECT_EQ(object->Count(), 1) << object->Name();
        EXPECT_EQ(object->addRefCalls.load(), object->releaseCalls.load()) << object->Name();
    }
}

// Each call the registry makes into a stored object, made under its lock:
// while one thread is inside that call, another thread's RegisterObject
// waits until the call has returned.
TEST(RegistryThreadsTest, OtherThreadsWaitWhileTheRegistryIsInsideAStoredObject)
{
    struct HeldCall {
        const char *name;                               // the call the registry makes into A
        std::function<void()> MockObject::*hook;        // where A blocks
        bool registeredFirst;                           // A is stored under key 1 before
        std::function<HRESULT(IQEB *, MockObject &)> run; // the operation that makes the call
    };
    const HeldCall calls[] = {
        {"QueryObject's QueryInterface", &MockObject::onQueryInterface, true,
         [](IQEB *registry, MockObject &) {
             IUnknown *found = nullptr;
             const HRESULT hr = registry->QueryObject(MakeGuid(1), &found);
             if (found)
                 found->Release();
             return hr;
         }},
        {"UnregisterObject's Release", &MockObject::onRelease, true,
         [](IQEB *registry, MockObject &) { return registry->UnregisterObject(MakeGuid(1)); }},
        {"RegisterObject's AddRef", &MockObject::onAddRef, false,
         [](IQEB *registry, MockObject &a) { return registry->RegisterObject(MakeGuid(1), &a); }},
    };
    for (const HeldCall &call : calls) {
        SCOPED_TRACE(call.name);
        CallLog log;
        MockObject a("A", &log), b("B", &log);
        IQEB *registry = new CQEB;
        if (call.registeredFirst) {
            // Done before the hook is set, so that this registration's own AddRef or other calls
            // cannot block.
            ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);
        }

        std::atomic<bool> inside{false}, letGo{false}, registered{false};
        a.*call.hook = [&] {
            if (inside.exchange(true))
                return; // only the call under test blocks
            qebtest::WaitUntil([&] { return letGo.load(); });
            // Logged before the call returns, so still under the registry's lock; B.AddRef can
            // only follow it.
            log.Add("A returns");
        };
        std::thread first([&] { EXPECT_EQ(call.run(registry, a), S_OK); });
        // Without this wait the other thread could take the lock first, and its registration would
        // prove nothing.
        EXPECT_TRUE(qebtest::WaitUntil([&] { return inside.load(); })) << "the registry never made the call";
        std::thread other([&] {
            // A different key and object, so that nothing but the lock can hold this call back.
            EXPECT_EQ(registry->RegisterObject(MakeGuid(2), &b), S_OK);
            registered = true;
        });
        // The other thread's chance to run, should the lock not hold it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(registered.load()) << "RegisterObject ran while the lock was held";
        // Catches a registration that has already reached B but not yet returned, which the flag
        // alone would miss.
        EXPECT_EQ(b.addRefCalls.load(), 0);

        // Must precede the joins: the first thread waits for this flag, and the other for the
        // first.
        letGo = true;
        qebtest::JoinWithin(first, call.name);
        qebtest::JoinWithin(other, "RegisterObject on the other thread");
        // The hook captures this iteration's locals by reference, and the atomics among them are
        // destroyed before A.
        a.*call.hook = nullptr;
        EXPECT_TRUE(registered.load());
        const Log entries = log.Entries();
        const auto returned = std::find(entries.begin(), entries.end(), "A returns");
        const auto addRef = std::find(entries.begin(), entries.end(), "B.AddRef");
        // A missing "A returns" gives end() and fails here; a missing "B.AddRef" would pass, but
        // the count below catches it.
        EXPECT_TRUE(returned < addRef) << "B's AddRef came before A's call returned";
        // B's own reference and the one the registry holds under key 2.
        EXPECT_EQ(b.Count(), 2);
        EXPECT_EQ(registry->Release(), 0u);
        EXPECT_EQ(a.Count(), 1);
        EXPECT_EQ(b.Count(), 1);
    }
}

} // namespace
