// SPDX-License-Identifier: MIT
// What watching costs, measured side by side in one process: this build of
// the module against a baseline build (the previous release's, say), each
// loaded by path with a registry of its own, the same workloads alternating
// between them in rounds; and, in this build, a sink for another key, and
// a snapshot against as many QueryObjects.
//
//   qeb_watch_bench [ROUNDS [OPERATIONS]]     (15 rounds of 200 000 by default)
//
// QEB_MODULE is this build's module (the one built beside it by default);
// QEB_BASELINE_MODULE the other side (this build again by default, which
// makes every ratio about 1). Each row gives the median over the rounds of
// ns per operation on each side and the median of the rounds' ratios.
#include "qeb.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// A component that only counts.
class Counted final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_count; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_count; }

private:
    std::atomic<ULONG> m_count{1};
};

// A sink that does nothing with what it is told.
class QuietSink final : public IQEBSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void STDMETHODCALLTYPE OnRegistered(GUID, IUnknown *) override {}
    void STDMETHODCALLTYPE OnUnregistering(GUID, IUnknown *) override {}
    void STDMETHODCALLTYPE OnClosed() override {}
};

constexpr int kEntries = 1000;

struct Side {
    qeb::Module module;
    qeb::Ptr<IQEB> registry;
    std::vector<GUID> keys;
};

GUID RandomKey(std::mt19937 &random)
{
    GUID key{};
    key.Data1 = static_cast<uint32_t>(random());
    key.Data2 = static_cast<uint16_t>(random());
    key.Data3 = static_cast<uint16_t>(random());
    for (uint8_t &byte : key.Data4)
        byte = static_cast<uint8_t>(random());
    return key;
}

bool Open(Side &side, const char *path, Counted &object)
{
    if (!side.module.Load(path) || FAILED(side.module.Initialize()) || FAILED(side.module.GetQEB(side.registry))) {
        std::fprintf(stderr, "qeb_watch_bench: cannot use %s: %s\n", path, side.module.Error());
        return false;
    }
    std::mt19937 random(7); // the same keys on both sides
    for (int i = 0; i < kEntries; ++i) {
        side.keys.push_back(RandomKey(random));
        side.registry->RegisterObject(side.keys.back(), &object);
    }
    return true;
}

// ns per operation of body(i) over n operations.
double Time(long n, const std::function<void(long)> &body)
{
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i)
        body(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / double(n);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One row: a and b timed in turn each round, the order alternating.
void Row(const char *name, int rounds, const std::function<double()> &a, const std::function<double()> &b,
         const char *aName, const char *bName)
{
    std::vector<double> as, bs, ratios;
    for (int round = 0; round < rounds; ++round) {
        double x, y;
        if (round % 2) {
            y = b();
            x = a();
        } else {
            x = a();
            y = b();
        }
        as.push_back(x);
        bs.push_back(y);
        ratios.push_back(x / y);
    }
    std::printf("| %-44s | %-10s %8.1f | %-10s %8.1f | %6.3f |\n", name, aName, Median(as), bName, Median(bs),
                Median(ratios));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const long operations = argc > 2 ? std::atol(argv[2]) : 200000;
    const char *path = std::getenv("QEB_MODULE") ? std::getenv("QEB_MODULE") : QEB_MODULE_PATH;
    const char *baselinePath = std::getenv("QEB_BASELINE_MODULE") ? std::getenv("QEB_BASELINE_MODULE") : path;
    Counted object;
    Side current, baseline;
    if (!Open(current, path, object) || !Open(baseline, baselinePath, object))
        return 1;
    std::printf("this build: %s\nbaseline:   %s\n%d rounds of %ld operations, %d entries\n\n", path, baselinePath,
                rounds, operations, kEntries);
    std::printf("| %-44s | %-19s | %-19s | %-6s |\n", "workload (ns per operation, medians)", "a", "b", "a / b");
    std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(21, '-').c_str(),
                std::string(21, '-').c_str(), std::string(8, '-').c_str());

    std::mt19937 random(11);
    std::vector<GUID> fresh;
    for (int i = 0; i < 1024; ++i)
        fresh.push_back(RandomKey(random));
    auto registerUnregister = [&](Side &side) {
        return Time(operations, [&](long i) {
            const GUID &key = fresh[static_cast<size_t>(i) & 1023];
            side.registry->RegisterObject(key, &object);
            side.registry->UnregisterObject(key);
        });
    };
    auto queryPresent = [&](Side &side) {
        return Time(operations, [&](long i) {
            IUnknown *found = nullptr;
            side.registry->QueryObject(side.keys[static_cast<size_t>(i) % kEntries], &found);
            found->Release();
        });
    };
    auto queryAbsent = [&](Side &side) {
        return Time(operations, [&](long i) {
            IUnknown *found = nullptr;
            side.registry->QueryObject(fresh[static_cast<size_t>(i) & 1023], &found);
        });
    };

    // No sink advised: this build against the baseline.
    Row("RegisterObject + UnregisterObject, no sink", rounds, [&] { return registerUnregister(current); },
        [&] { return registerUnregister(baseline); }, "this", "baseline");
    Row("QueryObject of a present key, no sink", rounds, [&] { return queryPresent(current); },
        [&] { return queryPresent(baseline); }, "this", "baseline");
    Row("QueryObject of an absent key, no sink", rounds, [&] { return queryAbsent(current); },
        [&] { return queryAbsent(baseline); }, "this", "baseline");

    // A sink for another key: what it adds to a change, against a lookup.
    qeb::Ptr<IQEBWatch> watch = current.registry.TryQuery<IQEBWatch>();
    if (!watch) {
        std::fprintf(stderr, "qeb_watch_bench: %s has no IQEBWatch\n", path);
        return 1;
    }
    QuietSink sink;
    ULONG cookie = 0;
    const GUID other = RandomKey(random);
    std::vector<double> extra, lookup;
    for (int round = 0; round < rounds; ++round) {
        const double without = registerUnregister(current);
        watch->Advise(&other, &sink, &cookie);
        const double with = registerUnregister(current);
        watch->Unadvise(cookie);
        extra.push_back((with - without) / 2); // two changes per operation
        lookup.push_back(queryAbsent(current));
    }
    std::printf("| %-44s | %-10s %8.1f | %-10s %8.1f | %6.3f |\n", "a sink for another key, added per change",
                "added", Median(extra), "lookup", Median(lookup), Median(extra) / Median(lookup));

    // A snapshot of the 1 000 entries against 1 000 QueryObjects.
    const long snapshots = std::max(1L, operations / kEntries);
    Row("snapshot of 1 000 entries vs 1 000 QueryObjects", rounds,
        [&] {
            return Time(snapshots, [&](long) {
                IQEBSnapshot *snapshot = nullptr;
                watch->GetSnapshot(&snapshot);
                snapshot->Release();
            });
        },
        [&] {
            return Time(snapshots, [&](long) {
                for (const GUID &key : current.keys) {
                    IUnknown *found = nullptr;
                    current.registry->QueryObject(key, &found);
                    found->Release();
                }
            });
        },
        "snapshot", "queries");
    watch.Reset();
    current.registry.Reset();
    baseline.registry.Reset();
    current.module.Finalize();
    baseline.module.Finalize();
    return 0;
}
