// SPDX-License-Identifier: MIT
// The module under load: many threads registering, unregistering, looking
// up, calling GetQEB and releasing, with objects that call back into the
// registry from their Release; and threads hammering the registry's count
// while the host finalises. The counts are fixed and moderate, so that the
// suite stays quick under valgrind and ThreadSanitizer too.
#include "module/module_fixture.h"
#include "support/deadline.h"

#include "qeb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qebtest::MakeGuid;
using qebtest::MockObject;
using Log = std::vector<std::string>;

using ModuleStressTest = qebtest::ModuleTest;

const int kThreads = 16;

// What the self-destroying objects of one run report: how often each was
// destroyed, and the calls back into the registry that went wrong.
struct Tally {
    explicit Tally(int objects) : destroyed(objects) {}
    std::vector<std::atomic<int>> destroyed;
    std::atomic<int> created{0};
    std::atomic<int> wrongCallbacks{0};
    PFN_GetQEB getQEB = nullptr;
};

// A component object that destroys itself at its last Release, as real ones
// do (qeb.hpp's base), and calls back into the registry from every Release:
// GetQEB, then a lookup of its own key, which must never find it once its
// last reference has gone (the registry unlinks before it releases), and
// the removal of another key. The last Release calls back from the
// destructor, while the object still exists. Call-backs do not nest on one
// thread.
class ReentrantObject final : public qeb::Implements<IUnknown> {
public:
    ReentrantObject(Tally &tally, int id, GUID key, GUID other)
        : m_tally(tally), m_id(id), m_key(key), m_other(other)
    {
        ++m_tally.created;
    }
    ~ReentrantObject() override
    {
        CallBack(m_tally, m_key, m_other, this);
        ++m_tally.destroyed[m_id];
    }

    ULONG STDMETHODCALLTYPE Release() noexcept override
    {
        // Once the count is down, another thread may destroy the object at
        // any moment: what the call-back needs is copied first.
        Tally &tally = m_tally;
        const GUID key = m_key, other = m_other;
        const ULONG value = Implements::Release();
        if (value != 0)
            CallBack(tally, key, other, nullptr);
        return value;
    }

private:
    // dying: this object, when its last reference has just gone.
    static void CallBack(Tally &tally, const GUID &key, const GUID &other, ReentrantObject *dying)
    {
        static thread_local bool inside = false;
        if (inside)
            return;
        inside = true;
        IQEB *registry = nullptr;
        if (tally.getQEB(&registry) == S_OK) {
            IUnknown *found = nullptr;
            if (registry->QueryObject(key, &found) == S_OK) {
                if (dying && found == dying->Identity())
                    ++tally.wrongCallbacks; // and not released: it is being destroyed
                else
                    found->Release();
            }
            registry->UnregisterObject(other);
            registry->Release();
        }
        inside = false;
    }

    Tally &m_tally;
    const int m_id;
    const GUID m_key, m_other;
};

// Sixteen threads share the module for a fixed number of rounds. Every
// object is destroyed exactly once, none sees itself after its last
// reference went, and once the host has finalised no allocation of the
// module is left.
TEST_F(ModuleStressTest, ThreadsWithReentrantObjectsBalanceEveryCount)
{
    const int kRounds = 1000, kKeys = 24;
    Tally tally(kThreads * kRounds);
    tally.getQEB = GetQEB;
    const long before = qebtest::LiveAllocations();
    ASSERT_EQ(Initialize(), S_OK);

    std::atomic<int> unexpected{0};
    std::atomic<bool> go{false};
    {
        // Scoped: the threads' storage is freed before allocations are counted.
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                if (!qebtest::WaitUntil([&] { return go.load(); }))
                    ++unexpected;
                for (int round = 0; round < kRounds; ++round) {
                    IQEB *registry = nullptr;
                    if (GetQEB(&registry) != S_OK) {
                        ++unexpected;
                        continue;
                    }
                    const int k = (t * 5 + round * 7) % kKeys;
                    const int id = t * kRounds + round;
                    qeb::Ptr<ReentrantObject> object =
                        qeb::Create<ReentrantObject>(tally, id, MakeGuid(k), MakeGuid((k + 3) % kKeys));
                    const HRESULT registered = qeb::RegisterObject(registry, MakeGuid(k), object);
                    if (registered != S_OK && registered != S_FALSE)
                        ++unexpected;
                    object.Reset(); // the creator's reference; with S_FALSE the last

                    IUnknown *found = nullptr;
                    const HRESULT queried = registry->QueryObject(MakeGuid((k + 1) % kKeys), &found);
                    if (queried == S_OK)
                        found->Release();
                    else if (queried != E_FAIL)
                        ++unexpected;
                    if (round % 3 == 0) {
                        const HRESULT removed = registry->UnregisterObject(MakeGuid((k + 2) % kKeys));
                        if (removed != S_OK && removed != S_FALSE)
                            ++unexpected;
                    }
                    IQEB *again = nullptr;
                    if (registry->QueryInterface(IID_IQEB, reinterpret_cast<void **>(&again)) == S_OK &&
                        again == registry)
                        again->Release();
                    else
                        ++unexpected;
                    registry->Release();
                }
            });
        }
        go = true;
        qebtest::Watchdog watchdog("the threads sharing the module");
        for (auto &thread : threads)
            thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    {
        IQEB *registry = Registry();
        EXPECT_EQ(registry->Release(), 1u) << "references besides the module's own left behind";
    }

    ASSERT_EQ(Finalize(), S_OK);
    EXPECT_EQ(tally.created.load(), kThreads * kRounds);
    int destroyedOnce = 0;
    for (const auto &times : tally.destroyed) {
        EXPECT_LE(times.load(), 1) << "an object was destroyed twice";
        destroyedOnce += times.load() == 1;
    }
    EXPECT_EQ(destroyedOnce, kThreads * kRounds) << "objects left alive after the registry went";
    EXPECT_EQ(tally.wrongCallbacks.load(), 0) << "a released object found itself still registered";
    EXPECT_EQ(qebtest::LiveAllocations(), before) << "allocations left behind";
}

// Every thread holds a reference of its own and hammers AddRef/Release
// pairs and lookups while the host calls Finalize. The module's reference
// goes first, so exactly one of the threads' final Release calls destroys
// the registry, and each stored object is released once by it, greatest
// key first.
TEST_F(ModuleStressTest, LastReleaseAfterFinalizeUnderLoadDestroysOnce)
{
    const int kPairs = 2000;
    MockObject &low = Mock("low"), &high = Mock("high");
    ASSERT_EQ(Initialize(), S_OK);
    {
        IQEB *registry = Registry();
        ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &low), S_OK);
        ASSERT_EQ(registry->RegisterObject(MakeGuid(2), &high), S_OK);
        registry->Release();
    }

    std::vector<IQEB *> held(kThreads, nullptr);
    for (IQEB *&registry : held)
        registry = Registry();
    std::atomic<int> started{0}, destroyedBy{0}, unexpected{0};
    std::atomic<bool> finalized{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            IQEB *registry = held[t];
            ++started;
            for (int pair = 0; pair < kPairs || !finalized; ++pair) {
                if (registry->AddRef() < 2)
                    ++unexpected;
                if (pair % 16 == 0) {
                    IUnknown *found = nullptr;
                    if (registry->QueryObject(MakeGuid(1 + pair % 2), &found) == S_OK)
                        found->Release();
                    else
                        ++unexpected;
                }
                if (registry->Release() < 1)
                    ++unexpected;
                if (pair == kPairs / 2)
                    std::this_thread::yield();
            }
            if (registry->Release() == 0)
                ++destroyedBy;
        });
    }
    EXPECT_TRUE(qebtest::WaitUntil([&] { return started.load() == kThreads; })) << "threads not started";
    // The entries as they stand; only the destruction's releases follow.
    log.Clear();
    EXPECT_EQ(Finalize(), S_OK);
    finalized = true;
    {
        qebtest::Watchdog watchdog("the threads holding the registry");
        for (auto &thread : threads)
            thread.join();
    }

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(destroyedBy.load(), 1) << "the registry was destroyed by that many final Releases";
    Log releasesAtDestruction;
    for (const std::string &entry : log.Entries())
        if (entry == "low.Release" || entry == "high.Release")
            releasesAtDestruction.push_back(entry);
    // The lookups' own releases come in pairs with their AddRefs; the count
    // settles it, and the last two releases are the destruction's.
    EXPECT_EQ(low.Count(), 1);
    EXPECT_EQ(high.Count(), 1);
    EXPECT_EQ(low.addRefCalls.load(), low.releaseCalls.load());
    EXPECT_EQ(high.addRefCalls.load(), high.releaseCalls.load());
    ASSERT_GE(releasesAtDestruction.size(), 2u);
    EXPECT_EQ(Log(releasesAtDestruction.end() - 2, releasesAtDestruction.end()),
              (Log{"high.Release", "low.Release"}));
    IQEB *none = nullptr;
    EXPECT_EQ(GetQEB(&none), E_FAIL);
}

// GetQEB on threads of their own while the host cycles Finalize and
// Initialize: every answer is S_OK with a registry that works and holds
// the reference handed out (a lookup through it, then its Release), or
// E_FAIL with the caller's pointer untouched; nothing crashes, no registry
// is used after its destruction (ASan), and the slot and the module lock
// are not raced on (TSan). Each registry holds an object; at the end every
// reference the threads took has been released, so each object's count is
// back where it was. The cycles are bounded and the threads stop after the
// last one; a module that deadlocks fails at the watchdog.
TEST_F(ModuleStressTest, GetQEBWhileInitializeAndFinalizeRunElsewhere)
{
    const int kCallers = 3, kCycles = 2000, kMaxCycles = 100000;
    MockObject &stored = Mock("stored");
    IUnknown *const kPoison = reinterpret_cast<IUnknown *>(0x5a5a5a5a);
    std::atomic<bool> stop{false};
    std::atomic<int> got{0}, empty{0}, unexpected{0}, started{0};
    const PFN_GetQEB getQEB = GetQEB;
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&] {
            ++started;
            while (!stop) {
                IQEB *registry = reinterpret_cast<IQEB *>(kPoison);
                const HRESULT hr = getQEB(&registry);
                if (hr == E_FAIL) {
                    if (registry != reinterpret_cast<IQEB *>(kPoison))
                        ++unexpected; // written on failure
                    ++empty;
                    continue;
                }
                if (hr != S_OK || !registry || registry == reinterpret_cast<IQEB *>(kPoison)) {
                    ++unexpected;
                    continue;
                }
                if (++got % 8 == 0) { // the registry works (and GetQEB comes often)
                    IUnknown *found = kPoison;
                    const HRESULT query = registry->QueryObject(MakeGuid(1), &found);
                    if (query == S_OK)
                        found->Release();
                    else if (query != E_FAIL) // a registry between Initialize and its first entry
                        ++unexpected;
                }
                registry->Release();
            }
        });
    }
    {
        qebtest::Watchdog watchdog("GetQEB on other threads while Initialize and Finalize run");
        EXPECT_TRUE(qebtest::WaitUntil([&] { return started.load() == kCallers; })) << "callers not started";
        // At least kCycles, and on for up to a second (up to kMaxCycles),
        // or, on a slow machine, until the callers have made some calls
        // meanwhile, within a deadline.
        const auto start = std::chrono::steady_clock::now();
        const auto enough = start + std::chrono::seconds(1), deadline = start + qebtest::kWaitLimit / 2;
        for (int cycle = 0;; ++cycle) {
            const auto now = std::chrono::steady_clock::now();
            if (cycle >= kCycles && (got + empty >= 1000 || now >= deadline) &&
                (cycle >= kMaxCycles || now >= enough))
                break;
            if (Initialize() != S_OK)
                ++unexpected;
            IQEB *registry = nullptr;
            if (GetQEB(&registry) == S_OK) {
                registry->RegisterObject(MakeGuid(1), &stored);
                registry->Release();
            } else {
                ++unexpected;
            }
            if (Finalize() != S_OK)
                ++unexpected;
        }
        stop = true;
        for (auto &thread : callers)
            thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GE(got.load() + empty.load(), 1000) << "the callers made too few calls while the host cycled";
    EXPECT_EQ(stored.Count(), 1) << "a reference to the stored object is left, or one too many was released";
    EXPECT_EQ(stored.addRefCalls.load(), stored.releaseCalls.load());
    IQEB *none = nullptr;
    EXPECT_EQ(GetQEB(&none), E_FAIL);
}

} // namespace
