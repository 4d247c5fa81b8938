// SPDX-License-Identifier: MIT
// Watching the registry from several threads: sinks that mirror the table
// while other threads change it never miss a change or see one twice, and
// two deliveries to one registry never run at once.
#include "registry/registry.h"

#include "support/deadline.h"
#include "support/mock_object.h"
#include "support/table_churn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qeb::CQEB;
using qebtest::MakeGuid;
using qebtest::MockObject;

constexpr int kKeys = 16;

// Counts the deliveries under way across every mirror of one registry.
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};

// A sink that keeps its own copy of the table from what it is told. A
// change it cannot apply (a key told as registered twice, or unregistering
// while absent) is counted as a fault.
class Mirror final : public IQEBSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_count; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_count; }
    void STDMETHODCALLTYPE OnRegistered(GUID key, IUnknown *object) override
    {
        Enter();
        if (!m_table.emplace(key.Data1, object).second)
            ++faults;
        Leave();
        Changed();
    }
    void STDMETHODCALLTYPE OnUnregistering(GUID key, IUnknown *object) override
    {
        Enter();
        const auto found = m_table.find(key.Data1);
        if (found == m_table.end() || found->second != object)
            ++faults;
        else
            m_table.erase(found);
        Leave();
        Changed();
    }
    void STDMETHODCALLTYPE OnClosed() override { ++closed; }

    // Advised anew with an empty copy; it unadvises itself from inside its
    // leaveAfter-th delivery (0: never).
    HRESULT Start(IQEBWatch *watch, int leaveAfter)
    {
        m_table.clear();
        m_pWatch = watch;
        m_leaveAfter = leaveAfter;
        m_changes = 0;
        gone = false;
        return watch->Advise(nullptr, this, &cookie);
    }
    std::map<uint32_t, IUnknown *> Table() const { return m_table; }

    // Written by Advise and read in deliveries, under the registry's lock.
    ULONG cookie = 0;
    std::atomic<bool> gone{false};
    std::atomic<int> faults{0};
    std::atomic<int> closed{0};
    std::atomic<int> m_count{1};

private:
    static void Enter()
    {
        if (++g_inside != 1)
            ++g_overlaps;
    }
    static void Leave() { --g_inside; }
    void Changed()
    {
        if (++m_changes == m_leaveAfter)
            gone = m_pWatch->Unadvise(cookie) == S_OK;
    }
    std::map<uint32_t, IUnknown *> m_table;
    IQEBWatch *m_pWatch = nullptr;
    int m_leaveAfter = 0;
    int m_changes = 0;
};

std::map<uint32_t, IUnknown *> TableOf(IQEBWatch *watch)
{
    std::map<uint32_t, IUnknown *> table;
    IQEBSnapshot *snapshot = nullptr;
    EXPECT_EQ(watch->GetSnapshot(&snapshot), S_OK);
    ULONG count = 0;
    snapshot->GetCount(&count);
    for (ULONG i = 0; i < count; ++i) {
        GUID key{};
        IUnknown *object = nullptr;
        EXPECT_EQ(snapshot->GetEntry(i, &key, &object), S_OK);
        table.emplace(key.Data1, object);
        object->Release();
    }
    snapshot->Release();
    return table;
}

// Four threads change the table; two advise a mirror, let it follow a
// while (unadvising itself from inside a delivery now and then) and check
// that what it holds is the table; one closes the registry half way.
TEST(WatchThreadsTest, MirrorsAdvisedWhileOthersChangeTheTableNeverMissOrRepeat)
{
    g_overlaps = 0;
    IQEB *registry = new CQEB;
    IQEBWatch *watch = nullptr;
    ASSERT_EQ(registry->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&watch)), S_OK);
    std::deque<MockObject> objects;
    for (int i = 0; i < kKeys; ++i)
        objects.emplace_back("O" + std::to_string(i));
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.push_back(qebtest::ChurnTable(registry, objects, stop, t + 1));
    std::vector<Mirror> mirrors(2);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            Mirror &mirror = mirrors[static_cast<size_t>(t)];
            std::minstd_rand random(static_cast<unsigned>(t + 10));
            for (int round = 0; round < 200; ++round) {
                ASSERT_EQ(mirror.Start(watch, round % 2 ? static_cast<int>(random() % 8) : 0), S_OK);
                std::this_thread::yield();
                // The table and the mirror compared in one step under the
                // registry's lock: from inside the AddRef of a registration.
                MockObject probe("probe");
                bool compared = false, armed = true;
                // Once: another thread's snapshot may AddRef the probe too.
                probe.onAddRef = [&] {
                    if (std::exchange(armed, false) && !mirror.gone) {
                        EXPECT_EQ(TableOf(watch), mirror.Table()) << "round " << round;
                        compared = true;
                    }
                };
                const GUID probeKey = MakeGuid(0x1000 + static_cast<uint32_t>(t));
                EXPECT_EQ(registry->RegisterObject(probeKey, &probe), S_OK);
                EXPECT_EQ(registry->UnregisterObject(probeKey), S_OK);
                if (compared)
                    ++checks;
                const HRESULT hr = watch->Unadvise(mirror.cookie);
                EXPECT_TRUE(hr == S_OK || (hr == S_FALSE && mirror.gone)) << "round " << round;
                EXPECT_EQ(mirror.faults, 0) << "round " << round;
            }
        });
    }
    threads.emplace_back([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        static_cast<CQEB *>(registry)->Close();
    });
    for (size_t t = 4; t < threads.size(); ++t)
        qebtest::JoinWithin(threads[t], "a mirror's thread");
    stop = true;
    for (size_t t = 0; t < 4; ++t)
        qebtest::JoinWithin(threads[t], "a changing thread");
    EXPECT_GT(checks, 0);
    EXPECT_EQ(g_overlaps, 0) << "two deliveries at once";
    for (Mirror &mirror : mirrors)
        EXPECT_EQ(mirror.m_count, 1) << "each advise's reference released";
    watch->Release();
    EXPECT_EQ(registry->Release(), 0u);
    for (const MockObject &object : objects)
        EXPECT_EQ(object.Count(), 1);
}

} // namespace
