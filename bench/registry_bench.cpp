// Cost per operation of the qeb module, loaded as a host loads it, side by
// side with the registry a host would write by hand (hand_written.h): the
// same workloads, keys and objects, in the same run.
//
//   qeb_bench [--qeb_rounds=N] [--qeb_summary_dir=DIR] [Google Benchmark flags]
//
// --qeb_rounds=N runs every benchmark N times, in rounds (see RegisterAll),
// and the summary reports the medians; use it rather than
// --benchmark_repetitions, which would run each side's repetitions en bloc.
//
// Workloads, each at 1, 1 000 and 1 000 000 entries with random keys:
//   QueryPresent        QueryObject of a stored key, then Release of the result
//   QueryAbsent         QueryObject of a key that is not stored
//   RegisterUnregister  RegisterObject of a new key, then UnregisterObject
//   GetRelease          GetQEB, then Release (hand-written: get the global
//                       registry under its mutex with AddRef, then Release)
//   AddRefRelease       AddRef, then Release on the registry itself
// and QueryThreads: QueryPresent at 1 000 entries from 1, 2, 4 and 8 threads,
// timed by the wall clock, so ns/op there is the inverse of the throughput.
// The module's path is QEB_MODULE in the environment, or the one it was
// built at.
#include "hand_written.h"
#include "summary_reporter.h"

#include "qeb.hpp"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using qebbench::HandWrittenRegistry;

// A host's component object: IUnknown alone, from qeb.hpp's base.
class Component final : public qeb::Implements<IUnknown> {
};

[[noreturn]] void Fail(const std::string &why)
{
    std::fprintf(stderr, "qeb_bench: %s\n", why.c_str());
    std::exit(1);
}

// The module, loaded once by path, its functions found by name.
struct Module {
    void *handle = nullptr;
    PFN_Initialize Initialize = nullptr;
    PFN_Finalize Finalize = nullptr;
    PFN_GetQEB GetQEB = nullptr;
};

Module &TheModule()
{
    static Module module = [] {
        const char *path = std::getenv("QEB_MODULE");
        if (!path || !*path)
            path = QEB_MODULE_PATH;
        Module loaded;
        loaded.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!loaded.handle)
            Fail(std::string("cannot load ") + path + ": " + dlerror());
        loaded.Initialize = reinterpret_cast<PFN_Initialize>(dlsym(loaded.handle, "Initialize"));
        loaded.Finalize = reinterpret_cast<PFN_Finalize>(dlsym(loaded.handle, "Finalize"));
        loaded.GetQEB = reinterpret_cast<PFN_GetQEB>(dlsym(loaded.handle, "GetQEB"));
        if (!loaded.Initialize || !loaded.Finalize || !loaded.GetQEB)
            Fail(std::string(path) + " lacks an entry point");
        return loaded;
    }();
    return module;
}

// Everything for one table size: the module's registry and the hand-written
// one, each holding the same random keys with the same objects, and the
// keys to look up (stored ones in a random order, and absent ones). One
// size is live at a time, since the module keeps one registry per process.
struct World {
    size_t entries = 0;
    int placement = 0;
    std::vector<GUID> present;
    std::vector<GUID> absent;
    std::vector<qeb::Ptr<Component>> objects; // released after both registries
    IQEB *module = nullptr;
    PFN_GetQEB getQEB = nullptr; // as a host keeps it after dlsym
    HandWrittenRegistry *hand = nullptr;

    ~World()
    {
        if (module) {
            module->Release();
            TheModule().Finalize(); // the last reference: the registry goes
        }
        if (hand) {
            hand->Release();
            qebbench::HandWrittenFinalize();
        }
    }
};

struct KeyLess {
    bool operator()(const GUID &a, const GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

GUID RandomGuid(std::mt19937_64 &random)
{
    GUID key;
    const uint64_t words[2] = {random(), random()};
    std::memcpy(&key, words, sizeof key);
    return key;
}

std::unique_ptr<World> BuildWorld(size_t entries, int placement)
{
    auto world = std::make_unique<World>();
    world->entries = entries;
    world->placement = placement;
    Module &module = TheModule();
    if (module.Initialize() != S_OK || module.GetQEB(&world->module) != S_OK)
        Fail("the module gives no registry");
    world->getQEB = module.GetQEB;
    qebbench::HandWrittenInitialize();
    world->hand = qebbench::HandWrittenGet();

    std::mt19937_64 random(20261231 + entries);
    // All made before any table node, as one array would be.
    world->objects.reserve(entries);
    while (world->objects.size() < entries) {
        world->objects.push_back(qeb::Create<Component>());
        if (!world->objects.back())
            Fail("no memory for the objects");
    }
    world->present.reserve(entries);
    while (world->present.size() < entries)
        world->present.push_back(RandomGuid(random));
    {
        // Random 128-bit keys do not repeat in practice; checked all the
        // same, without allocating in between the tables' nodes later.
        std::vector<GUID> sorted = world->present;
        std::sort(sorted.begin(), sorted.end(), KeyLess());
        if (std::adjacent_find(sorted.begin(), sorted.end(), [](const GUID &a, const GUID &b) {
                return std::memcmp(&a, &b, sizeof a) == 0;
            }) != sorted.end())
            Fail("a random key came twice; change the seed");
    }
    // The two tables' nodes are allocated in turns, which side first
    // alternating from key to key, and the other way round in the other
    // placement: where a node lies (which half of a pair of cache lines,
    // next to which other node) moves a search through a large table by
    // several per cent, and the rounds use both placements alike.
    for (size_t i = 0; i < entries; ++i) {
        IUnknown *object = world->objects[i]->Identity();
        const GUID &key = world->present[i];
        const bool moduleFirst = (i + static_cast<size_t>(placement)) % 2 == 0;
        if ((moduleFirst ? world->module->RegisterObject(key, object) : S_OK) != S_OK ||
            world->hand->RegisterObject(key, object) != S_OK ||
            (moduleFirst ? S_OK : world->module->RegisterObject(key, object)) != S_OK)
            Fail("a new key was not registered");
    }
    std::shuffle(world->present.begin(), world->present.end(), random);

    const size_t absentCount = std::max<size_t>(entries, 1024);
    world->absent.reserve(absentCount);
    while (world->absent.size() < absentCount) {
        const GUID key = RandomGuid(random);
        IUnknown *found = nullptr;
        if (world->module->QueryObject(key, &found) == E_FAIL)
            world->absent.push_back(key);
        else if (found)
            found->Release();
    }
    if (world->hand->Size() != entries)
        Fail("the hand-written registry has the wrong size");
    return world;
}

std::mutex g_worldMutex;
std::unique_ptr<World> g_world;

// The world for `entries` in the given placement, built on first use; all
// threads of a benchmark get the same one.
World &WorldOf(const benchmark::State &state)
{
    const size_t entries = static_cast<size_t>(state.range(0));
    const int placement = static_cast<int>(state.range(1));
    std::lock_guard<std::mutex> guard(g_worldMutex);
    if (!g_world || g_world->entries != entries || g_world->placement != placement) {
        g_world.reset(); // first, so that the module has no registry left
        g_world = BuildWorld(entries, placement);
    }
    return *g_world;
}

// Before the module's own clean-up at exit, which would otherwise release
// the module's reference before the world calls Finalize.
void ReleaseWorld()
{
    std::lock_guard<std::mutex> guard(g_worldMutex);
    g_world.reset();
}

// Each thread starts at its own place in a key list.
size_t StartIndex(const benchmark::State &state, size_t count)
{
    return count * static_cast<size_t>(state.thread_index()) / static_cast<size_t>(state.threads());
}

// The two sides behind one shape, so that each workload is written once.
// These adapters inline away: what remains is the call a host makes.
struct ModuleSide {
    using Registry = IQEB;
    static Registry *Of(World &world) { return world.module; }
    static HRESULT Register(Registry *r, const GUID &key, IUnknown *object)
    {
        return r->RegisterObject(key, object);
    }
    static HRESULT Unregister(Registry *r, const GUID &key) { return r->UnregisterObject(key); }
    static HRESULT Query(Registry *r, const GUID &key, IUnknown **found)
    {
        return r->QueryObject(key, found);
    }
    static Registry *Get(World &world)
    {
        IQEB *registry = nullptr;
        return world.getQEB(&registry) == S_OK ? registry : nullptr;
    }
};

struct HandSide {
    using Registry = HandWrittenRegistry;
    static Registry *Of(World &world) { return world.hand; }
    static HRESULT Register(Registry *r, const GUID &key, IUnknown *object)
    {
        return r->RegisterObject(key, object);
    }
    static HRESULT Unregister(Registry *r, const GUID &key) { return r->UnregisterObject(key); }
    static HRESULT Query(Registry *r, const GUID &key, IUnknown **found)
    {
        return r->QueryObject(key, found);
    }
    static Registry *Get(World &) { return qebbench::HandWrittenGet(); }
};

template <typename Side>
void QueryPresent(benchmark::State &state)
{
    World &world = WorldOf(state);
    auto *registry = Side::Of(world);
    const GUID *keys = world.present.data();
    const size_t count = world.present.size();
    size_t i = StartIndex(state, count);
    for (auto _ : state) {
        IUnknown *found = nullptr;
        if (Side::Query(registry, keys[i], &found) != S_OK) {
            state.SkipWithError("a stored key was not found");
            break;
        }
        found->Release();
        if (++i == count)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Side>
void QueryAbsent(benchmark::State &state)
{
    World &world = WorldOf(state);
    auto *registry = Side::Of(world);
    const GUID *keys = world.absent.data();
    const size_t count = world.absent.size();
    size_t i = StartIndex(state, count);
    for (auto _ : state) {
        IUnknown *found = nullptr;
        if (Side::Query(registry, keys[i], &found) != E_FAIL) {
            state.SkipWithError("an absent key was found");
            break;
        }
        benchmark::DoNotOptimize(found);
        if (++i == count)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Side>
void RegisterUnregister(benchmark::State &state)
{
    World &world = WorldOf(state);
    auto *registry = Side::Of(world);
    const GUID *keys = world.absent.data();
    const size_t count = world.absent.size();
    qeb::Ptr<Component> object = qeb::Create<Component>();
    size_t i = StartIndex(state, count);
    for (auto _ : state) {
        if (!object || Side::Register(registry, keys[i], object->Identity()) != S_OK ||
            Side::Unregister(registry, keys[i]) != S_OK) {
            state.SkipWithError("a new key was not registered and removed");
            break;
        }
        if (++i == count)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Side>
void GetRelease(benchmark::State &state)
{
    World &world = WorldOf(state);
    for (auto _ : state) {
        auto *registry = Side::Get(world);
        if (!registry) {
            state.SkipWithError("no registry");
            break;
        }
        registry->Release();
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Side>
void AddRefRelease(benchmark::State &state)
{
    World &world = WorldOf(state);
    auto *registry = Side::Of(world);
    for (auto _ : state) {
        registry->AddRef();
        registry->Release();
    }
    state.SetItemsProcessed(state.iterations());
}

using BenchmarkFunction = void (*)(benchmark::State &);

struct Workload {
    const char *name;
    BenchmarkFunction module, hand;
};

const Workload kWorkloads[] = {
    {"QueryPresent", QueryPresent<ModuleSide>, QueryPresent<HandSide>},
    {"QueryAbsent", QueryAbsent<ModuleSide>, QueryAbsent<HandSide>},
    {"RegisterUnregister", RegisterUnregister<ModuleSide>, RegisterUnregister<HandSide>},
    {"GetRelease", GetRelease<ModuleSide>, GetRelease<HandSide>},
    {"AddRefRelease", AddRefRelease<ModuleSide>, AddRefRelease<HandSide>},
};

const long kSizes[] = {1, 1000, 1000000};
const long kThreadsSize = 1000;
const int kThreadCounts[] = {1, 2, 4, 8};

// Grouped by size. Within a size the whole set of workloads runs `rounds`
// times over, and in each round the two sides of a workload run back to
// back, the module first in odd rounds and the hand-written registry first
// in even ones: a change in the machine's load then falls on both sides
// alike, and the median over the rounds (summary_reporter.h) leaves the odd
// disturbed round out. Every two rounds the tables are built again in the
// other placement (BuildWorld).
void RegisterAll(int rounds)
{
    auto add = [](const std::string &name, BenchmarkFunction function, long size, long placement,
                  int threads) {
        auto *benchmark = benchmark::RegisterBenchmark(name.c_str(), function)
                              ->ArgNames({"entries", "placement"})
                              ->Args({size, placement})
                              ->Repetitions(1);
        if (threads > 0)
            benchmark->Threads(threads)->UseRealTime();
    };
    for (long size : kSizes) {
        for (int round = 0; round < rounds; ++round) {
            const bool moduleFirst = round % 2 == 0;
            const long placement = round / 2 % 2; // each with either side first
            auto pair = [&](const std::string &name, BenchmarkFunction module, BenchmarkFunction hand,
                            int threads) {
                add(name + (moduleFirst ? "/module" : "/hand"), moduleFirst ? module : hand, size,
                    placement, threads);
                add(name + (moduleFirst ? "/hand" : "/module"), moduleFirst ? hand : module, size,
                    placement, threads);
            };
            for (const Workload &workload : kWorkloads)
                pair(workload.name, workload.module, workload.hand, 0);
            if (size != kThreadsSize)
                continue;
            for (int threads : kThreadCounts)
                pair("QueryThreads", QueryPresent<ModuleSide>, QueryPresent<HandSide>, threads);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Our flags, taken out before Google Benchmark reads the rest.
    std::string summaryDir;
    int rounds = 1;
    const std::string dirFlag = "--qeb_summary_dir=", roundsFlag = "--qeb_rounds=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], dirFlag.c_str(), dirFlag.size()) == 0)
            summaryDir = argv[i] + dirFlag.size();
        else if (std::strncmp(argv[i], roundsFlag.c_str(), roundsFlag.size()) == 0)
            rounds = std::max(1, std::atoi(argv[i] + roundsFlag.size()));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterAll(rounds);
    qebbench::SummaryReporter reporter(summaryDir);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ReleaseWorld();
    benchmark::Shutdown();
    return reporter.HadErrors() ? 1 : 0;
}
