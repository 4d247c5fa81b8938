// The registry under several threads: counts balance, and the registry's
// lock is held across calls into stored objects.
#include "registry/registry.h"

#include "support/mock_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using qeb::CQEB;
using qebtest::MakeGuid;
using qebtest::MockObject;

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
                const int k = (t * 7 + round) % kKeys;
                const GUID key = MakeGuid(k);
                registry->RegisterObject(key, objects[k].get());
                IUnknown *found = nullptr;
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
    for (auto &thread : threads)
        thread.join();

    EXPECT_EQ(registry->Release(), 0u);
    for (const auto &object : objects) {
        EXPECT_EQ(object->Count(), 1) << object->Name();
        EXPECT_EQ(object->addRefCalls.load(), object->releaseCalls.load()) << object->Name();
    }
}

TEST(RegistryThreadsTest, RegisterWaitsWhileAnotherThreadIsInsideAStoredObject)
{
    IQEB *registry = new CQEB;
    MockObject a("A"), b("B");
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &a), S_OK);

    std::atomic<bool> inside{false}, letGo{false}, registered{false};
    a.onQueryInterface = [&] {
        inside = true;
        while (!letGo)
            std::this_thread::yield();
    };
    std::thread querying([&] {
        IUnknown *found = nullptr;
        EXPECT_EQ(registry->QueryObject(MakeGuid(1), &found), S_OK);
        found->Release();
    });
    while (!inside)
        std::this_thread::yield();

    std::thread registering([&] {
        EXPECT_EQ(registry->RegisterObject(MakeGuid(2), &b), S_OK);
        registered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(registered.load()) << "RegisterObject ran while the lock was held";
    EXPECT_EQ(b.addRefCalls.load(), 0);

    letGo = true;
    querying.join();
    registering.join();
    EXPECT_TRUE(registered.load());
    EXPECT_EQ(b.Count(), 2);
    EXPECT_EQ(registry->Release(), 0u);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(b.Count(), 1);
}

} // namespace
