// SPDX-License-Identifier: MIT
// Cost per operation of the qeb module, loaded as a host loads it, side by
// side with the registry a host would write by hand (hand_written.h): the
// same workloads, keys and objects, in the same run.
//
//   qeb_bench [--qeb_rounds=N] [--qeb_window=S] [--qeb_slices=K] [--qeb_pin=0|1]
//             [--qeb_summary_dir=DIR] [Google Benchmark flags]
//
// --qeb_rounds=N runs every benchmark N times, in rounds (see RegisterAll),
// and the summary reports the medians and the worst round; use it rather
// than --benchmark_repetitions, which would run each side's repetitions en
// bloc.
//
// Workloads, each at 1, 1 000 and 1 000 000 entries with random keys:
//   QueryPresent        QueryObject of a stored key, then Release of the result
//   QueryAbsent         QueryObject of a key that is not stored
//   RegisterUnregister  RegisterObject of a new key, then UnregisterObject
//   GetRelease          GetQEB, then Release (hand-written: get the global
//                       registry under its mutex with AddRef, then Release)
//   AddRefRelease       AddRef, then Release on the registry itself
// and, at 1 000 entries, from 1, 2, 4 and 8 threads of the benchmark's own
// that all run for the same S seconds per side and round (--qeb_window, 0.2
// by default), in K slices that alternate between the sides (--qeb_slices,
// 8), each thread pinned to a CPU of its own (--qeb_pin=0: wherever the
// scheduler puts it):
//   QueryThreads        QueryPresent, each key with an object of its own
//   QuerySharedThreads  QueryPresent, every key with the same object
//   RegisterThreads     RegisterUnregister, each thread with keys of its own
//   QueryTwoCores       QueryThreads from 8 threads confined to 2 CPUs
//   GetThreads          GetRelease
// ns/op there is the window over the operations of all threads, the inverse
// of the throughput, and the summary adds the operations of the slowest and
// of the fastest thread in the window.
// The single-threaded workloads run on this thread, wherever the scheduler
// puts it: pinned to one CPU, the searches in a table of 1 000 000 entries
// measured some 20 % slower and less steady.
// The module's path is QEB_MODULE in the environment, or the one it was
// built at. With QEB_PEER_MODULE, the path of another build of the module
// (one with the portable lock, say), that build takes the hand-written
// registry's place on the other side of every workload.
#include "hand_written.h"
#include "summary_reporter.h"

#include "qeb.hpp"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

Module LoadModule(const char *path)
{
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
}

Module &TheModule()
{
    static Module module = [] {
        const char *path = std::getenv("QEB_MODULE");
        return LoadModule(path && *path ? path : QEB_MODULE_PATH);
    }();
    return module;
}

// QEB_PEER_MODULE in the environment: another build of the module (another
// file, such as one built with -DQEB_POSIX_LOCK=ON), which then takes the
// hand-written registry's place on the other side of every workload.
const char *PeerPath()
{
    const char *path = std::getenv("QEB_PEER_MODULE");
    return path && *path ? path : nullptr;
}

Module &ThePeer()
{
    static Module peer = LoadModule(PeerPath());
    return peer;
}

// Everything for one table size: the module's registry and the hand-written
// one, each holding the same random keys with the same objects, and the
// keys to look up (stored ones in a random order, and absent ones). One
// size is live at a time, since the module keeps one registry per process.
struct World {
    size_t entries = 0;
    int placement = 0;
    bool sharedObject = false; // every key stored with objects[0]
    std::vector<GUID> present;
    std::vector<GUID> absent;
    std::vector<qeb::Ptr<Component>> objects; // released after both registries
    IQEB *module = nullptr;
    PFN_GetQEB getQEB = nullptr; // as a host keeps it after dlsym
    HandWrittenRegistry *hand = nullptr;
    IQEB *peer = nullptr; // with QEB_PEER_MODULE, instead of hand
    PFN_GetQEB peerGetQEB = nullptr;

    ~World()
    {
        if (module) {
            module->Release();
            TheModule().Finalize(); // the last reference: the registry goes
        }
        if (peer) {
            peer->Release();
            ThePeer().Finalize();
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

std::unique_ptr<World> BuildWorld(size_t entries, int placement, bool sharedObject)
{
    auto world = std::make_unique<World>();
    world->entries = entries;
    world->placement = placement;
    world->sharedObject = sharedObject;
    Module &module = TheModule();
    if (module.Initialize() != S_OK || module.GetQEB(&world->module) != S_OK)
        Fail("the module gives no registry");
    world->getQEB = module.GetQEB;
    if (PeerPath()) {
        Module &peer = ThePeer();
        if (peer.Initialize() != S_OK || peer.GetQEB(&world->peer) != S_OK)
            Fail("the peer module gives no registry");
        world->peerGetQEB = peer.GetQEB;
    } else {
        qebbench::HandWrittenInitialize();
        world->hand = qebbench::HandWrittenGet();
    }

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
        IUnknown *object = world->objects[sharedObject ? 0 : i]->Identity();
        const GUID &key = world->present[i];
        const bool moduleFirst = (i + static_cast<size_t>(placement)) % 2 == 0;
        if ((moduleFirst ? world->module->RegisterObject(key, object) : S_OK) != S_OK ||
            (world->peer ? world->peer->RegisterObject(key, object) : world->hand->RegisterObject(key, object)) !=
                S_OK ||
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
    if (world->hand && world->hand->Size() != entries)
        Fail("the hand-written registry has the wrong size");
    return world;
}

std::mutex g_worldMutex;
std::unique_ptr<World> g_world;

// The world for `entries` in the given placement, built on first use; all
// threads of a benchmark get the same one.
World &WorldOf(const benchmark::State &state, bool sharedObject = false)
{
    const size_t entries = static_cast<size_t>(state.range(0));
    const int placement = static_cast<int>(state.range(1));
    std::lock_guard<std::mutex> guard(g_worldMutex);
    if (!g_world || g_world->entries != entries || g_world->placement != placement ||
        g_world->sharedObject != sharedObject) {
        g_world.reset(); // first, so that the module has no registry left
        g_world = BuildWorld(entries, placement, sharedObject);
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

// The other build of the module, as ModuleSide uses the first.
struct PeerSide : ModuleSide {
    static Registry *Of(World &world) { return world.peer; }
    static Registry *Get(World &world)
    {
        IQEB *registry = nullptr;
        return world.peerGetQEB(&registry) == S_OK ? registry : nullptr;
    }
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

// The threaded workloads run on threads of their own rather than as Google
// Benchmark's threads, which each do the same number of operations: here
// every thread runs for the same time, the window, and what each one got
// done in it shows how evenly the lock is shared out.
double g_windowSeconds = 0.2;

enum class Threaded { Query, QueryShared, RegisterUnregister, GetRelease };

// One thread's loop until `stop`: the operations it got done, and false
// after a wrong result.
template <typename Side, Threaded kind>
bool ThreadLoop(World &world, int index, int threads, const std::atomic<bool> &stop,
                uint64_t &operations)
{
    auto *registry = Side::Of(world);
    operations = 0;
    if (kind == Threaded::RegisterUnregister) {
        // Keys index, index + threads, ...: no two threads share one.
        const GUID *keys = world.absent.data();
        const size_t count = world.absent.size() - world.absent.size() % static_cast<size_t>(threads);
        qeb::Ptr<Component> object = qeb::Create<Component>();
        if (!object)
            return false;
        size_t i = static_cast<size_t>(index);
        while (!stop.load(std::memory_order_relaxed)) {
            if (Side::Register(registry, keys[i], object->Identity()) != S_OK ||
                Side::Unregister(registry, keys[i]) != S_OK)
                return false;
            ++operations;
            i += static_cast<size_t>(threads);
            if (i >= count)
                i = static_cast<size_t>(index);
        }
        return true;
    }
    if (kind == Threaded::GetRelease) {
        while (!stop.load(std::memory_order_relaxed)) {
            auto *got = Side::Get(world);
            if (got != registry)
                return false;
            got->Release();
            ++operations;
        }
        return true;
    }
    const GUID *keys = world.present.data();
    const size_t count = world.present.size();
    size_t i = count * static_cast<size_t>(index) / static_cast<size_t>(threads);
    while (!stop.load(std::memory_order_relaxed)) {
        IUnknown *found = nullptr;
        if (Side::Query(registry, keys[i], &found) != S_OK)
            return false;
        found->Release();
        ++operations;
        if (++i == count)
            i = 0;
    }
    return true;
}

// The CPUs this process may run on, in order, as they were at the start.
std::vector<int> ReadAllowedCpus()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        Fail("sched_getaffinity failed");
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    if (cpus.empty())
        Fail("no CPU to run on");
    return cpus;
}

const std::vector<int> &AllowedCpus()
{
    static const std::vector<int> cpus = ReadAllowedCpus();
    return cpus;
}

// Where the threads of a threaded run go: each pinned to a CPU of its own,
// unless --qeb_pin=0 (in slice pair i, thread t to the (i * threads + t)-th
// CPU the process may use, round robin); confined, all of them on the
// first two.
//
// Why pinned: what a contended lock achieves is set by how long a cache
// line takes from one core to another, and on a virtual machine that
// depends on which two virtual CPUs the threads run on (from about 50 to
// 900 ns one way between pairs of the 15 CPUs measured here, and on one
// pair from 240 to 730 ns within 20 seconds). Left to the scheduler, every
// window put the threads somewhere else, and the module's 2-thread figure
// jumped between about 65 and 160 ns/op from one round to the next. Pinned,
// both sides of a slice pair run on the same CPUs, and the slice pairs of
// a round on several.
bool g_pinThreads = true;

struct Placement {
    bool confined = false;
    int threads = 1;
    cpu_set_t two;              // confined: the first two CPUs
    std::vector<int> cpus;      // otherwise: the CPUs in order
};

Placement PlacementFor(bool confined, int threads)
{
    Placement placement;
    placement.confined = confined;
    placement.threads = threads;
    placement.cpus = AllowedCpus();
    CPU_ZERO(&placement.two);
    for (size_t i = 0; i < placement.cpus.size() && i < 2; ++i)
        CPU_SET(placement.cpus[i], &placement.two);
    return placement;
}

void PlaceThread(const Placement &placement, int index, int slice)
{
    if (placement.confined) {
        pthread_setaffinity_np(pthread_self(), sizeof placement.two, &placement.two);
    } else if (g_pinThreads) {
        cpu_set_t one;
        CPU_ZERO(&one);
        const size_t first = static_cast<size_t>(slice) * static_cast<size_t>(placement.threads);
        CPU_SET(placement.cpus[(first + static_cast<size_t>(index)) % placement.cpus.size()], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
}

// What the threads of one side got done, summed over the slices of a round.
struct SideTally {
    std::vector<uint64_t> operations; // per thread
    double seconds = 0;
    bool right = true;
    // Times a thread was made to give its CPU to another runnable task,
    // all threads and windows together.
    long preempted = 0;

    uint64_t Total() const
    {
        uint64_t total = 0;
        for (uint64_t n : operations)
            total += n;
        return total;
    }
    double Ns() const { return seconds * 1e9 / static_cast<double>(Total()); }
    void Add(const SideTally &other)
    {
        operations.resize(std::max(operations.size(), other.operations.size()), 0);
        for (size_t t = 0; t < other.operations.size(); ++t)
            operations[t] += other.operations[t];
        seconds += other.seconds;
        right = right && other.right;
        preempted += other.preempted;
    }
};

// Runs `threads` threads of one side for `seconds` and adds what each got
// done to the tally.
template <typename Side, Threaded kind>
void RunWindow(World &world, int threads, const Placement &placement, int slice, double seconds,
               SideTally &tally)
{
    struct alignas(64) Slot {
        uint64_t operations = 0;
        long preempted = 0;
        bool right = false;
    };
    std::vector<Slot> slots(static_cast<size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            PlaceThread(placement, t, slice);
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            Slot &slot = slots[static_cast<size_t>(t)];
            rusage before, after;
            getrusage(RUSAGE_THREAD, &before);
            slot.right = ThreadLoop<Side, kind>(world, t, threads, stop, slot.operations);
            getrusage(RUSAGE_THREAD, &after);
            slot.preempted = after.ru_nivcsw - before.ru_nivcsw;
        });
    }
    while (ready.load() < threads)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const auto end = std::chrono::steady_clock::now();
    for (std::thread &thread : pool)
        thread.join();

    tally.operations.resize(static_cast<size_t>(threads), 0);
    for (size_t t = 0; t < slots.size(); ++t) {
        tally.right = tally.right && slots[t].right;
        tally.operations[t] += slots[t].operations;
        tally.preempted += slots[t].preempted;
    }
    tally.seconds += std::chrono::duration<double>(end - start).count();
}

// The CPUs that slice pair `slice` runs its threads on (PlaceThread).
std::vector<int> CpusOfSlice(const Placement &placement, int slice)
{
    if (placement.confined)
        return std::vector<int>(placement.cpus.begin(),
                                placement.cpus.begin() + std::min<size_t>(2, placement.cpus.size()));
    if (!g_pinThreads)
        return placement.cpus;
    std::vector<int> cpus;
    const size_t first = static_cast<size_t>(slice) * static_cast<size_t>(placement.threads);
    for (int t = 0; t < placement.threads; ++t) {
        const int cpu = placement.cpus[(first + static_cast<size_t>(t)) % placement.cpus.size()];
        if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end())
            cpus.push_back(cpu);
    }
    return cpus;
}

// Clock ticks that the given CPUs spent on anything but idling (the host's
// steal time included), and that this process spent, from /proc.
struct CpuTicks {
    unsigned long long busy = 0, ours = 0;
};

CpuTicks ReadCpuTicks(const std::vector<int> &cpus)
{
    CpuTicks ticks;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        int cpu = -1;
        unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
        if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice,
                        &system, &idle, &iowait, &irq, &softirq, &steal) == 9 &&
            std::find(cpus.begin(), cpus.end(), cpu) != cpus.end())
            ticks.busy += user + nice + system + irq + softirq + steal;
    }
    std::ifstream self("/proc/self/stat");
    std::getline(self, line);
    // utime and stime, the 14th and 15th fields, come 11 and 12 after the
    // state that follows the command name in parentheses.
    const size_t end = line.rfind(')');
    if (end != std::string::npos) {
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(line.c_str() + end + 1,
                        " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
            ticks.ours = utime + stime;
    }
    return ticks;
}

// Slices per side and round; see ThreadedPair.
int g_slices = 8;

const double g_ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));

double MedianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both sides of a threaded workload in one benchmark run, a round: the
// window of each side is cut into slices, and the slices of the two sides
// alternate, ABBA (module, hand, hand, module, ... or the other way round
// when the fifth argument is 1). Each slice of one side is paired with the
// slice of the other side next to it in time, and the round's ratio is the
// median of the pairs' ratios: a change in the machine's load during the
// round falls on both sides alike, and a burst of another job's work that
// hits one slice is left out. A pair that another job disturbed is left
// out too, and another one run instead, up to three times as many pairs in
// all: disturbed, when a thread of either side was made to give its CPU to
// another task (counted by the kernel as an involuntary context switch),
// or the pair's CPUs spent more than a tenth of the time (and at least two
// clock ticks) on anything but this process and idling (/proc/stat). A
// round left with fewer than half its pairs undisturbed is reported from
// all of them, with the counter "disturbed" 1; the summary leaves such
// rounds out (see summary_reporter.h). Slice pair i runs its threads on
// CPUs i * threads, i * threads + 1, ... (round robin), so that a round
// samples several pairs of CPUs, whose distance differs (see g_pinThreads).
// Arguments: entries, placement, threads, CPUs (0: all the process may
// use, 2: confined to two), which side first.
// Reports the counters module_ns and hand_ns (each side's undisturbed
// slices over the operations of all its threads), ratio (as above), module_slowest,
// module_fastest, hand_slowest, hand_fastest (operations of one thread, all
// slices together) and threads; its own time is that of the whole round.
template <Threaded kind, typename Baseline>
void ThreadedPair(benchmark::State &state)
{
    World &world = WorldOf(state, kind == Threaded::QueryShared);
    const int threads = static_cast<int>(state.range(2));
    const Placement placement = PlacementFor(state.range(3) != 0, threads);
    const bool moduleFirst = state.range(4) == 0;
    const double slice = g_windowSeconds / g_slices;
    for (auto _ : state) {
        // Every slice pair, and those that nothing disturbed.
        SideTally module, hand, cleanModule, cleanHand;
        std::vector<double> ratios, cleanRatios;
        bool right = true;
        for (int i = 0; static_cast<int>(cleanRatios.size()) < g_slices && i < 3 * g_slices; ++i) {
            const bool moduleNow = (i % 2 == 0) == moduleFirst;
            const std::vector<int> cpus = CpusOfSlice(placement, i);
            const CpuTicks ticksBefore = ReadCpuTicks(cpus);
            SideTally moduleSlice, handSlice;
            for (int half = 0; half < 2; ++half) {
                if ((half == 0) == moduleNow)
                    RunWindow<ModuleSide, kind>(world, threads, placement, i, slice, moduleSlice);
                else
                    RunWindow<Baseline, kind>(world, threads, placement, i, slice, handSlice);
            }
            const CpuTicks ticksAfter = ReadCpuTicks(cpus);
            right = right && moduleSlice.right && handSlice.right;
            module.Add(moduleSlice);
            hand.Add(handSlice);
            if (moduleSlice.Total() == 0 || handSlice.Total() == 0)
                continue;
            const double ratio = moduleSlice.Ns() / handSlice.Ns();
            ratios.push_back(ratio);
            // Each thread may be switched out once at the end of its window,
            // when this thread wakes to stop it; more means that another
            // job's task took the CPU meanwhile. Threads confined to two
            // CPUs take them from each other, which says nothing.
            const long preempted = moduleSlice.preempted + handSlice.preempted;
            const bool preemptedOften = !placement.confined && g_pinThreads && preempted > 2 * threads;
            // Time the CPUs spent on other programs, on interrupts, or
            // given to the host: a waiter asleep in the kernel (the
            // hand-written side's) is not preempted, but when it wakes on a
            // CPU another program uses, it waits for it, and the thread that
            // holds the lock meanwhile runs alone, uncontended.
            const double foreign = static_cast<double>(ticksAfter.busy - ticksBefore.busy) -
                                   static_cast<double>(ticksAfter.ours - ticksBefore.ours);
            const double capacity = static_cast<double>(cpus.size()) * 2 * slice * g_ticksPerSecond;
            if (!preemptedOften && foreign <= std::max(2.0, 0.1 * capacity)) {
                cleanRatios.push_back(ratio);
                cleanModule.Add(moduleSlice);
                cleanHand.Add(handSlice);
            }
        }
        // A thread that got no turn in a short window (many threads on few
        // processors) is a result of its own, shown as slowest 0; only a
        // wrong answer is an error.
        if (!right || ratios.empty()) {
            state.SkipWithError("a thread got a wrong result, or no thread got anything done");
            break;
        }
        state.SetIterationTime(module.seconds + hand.seconds);
        state.counters["threads"] = threads;
        // A round with fewer than half its slice pairs undisturbed, after
        // as many again tried, is reported from all of them and marked.
        const bool disturbed = static_cast<int>(cleanRatios.size()) * 2 < g_slices;
        state.counters["disturbed"] = disturbed ? 1 : 0;
        state.counters["ratio"] = MedianOf(disturbed ? ratios : cleanRatios);
        if (!disturbed) {
            module = cleanModule;
            hand = cleanHand;
        }
        const auto report = [&state](const std::string &side, const SideTally &tally) {
            const auto minmax = std::minmax_element(tally.operations.begin(), tally.operations.end());
            state.counters[side + "_ns"] = tally.Ns();
            state.counters[side + "_slowest"] = static_cast<double>(*minmax.first);
            state.counters[side + "_fastest"] = static_cast<double>(*minmax.second);
        };
        report("module", module);
        report("hand", hand);
    }
}

using BenchmarkFunction = void (*)(benchmark::State &);

// The module's side; the hand-written registry's, or the peer module's.
struct Workload {
    const char *name;
    BenchmarkFunction module, hand, peer;
};

#define QEB_BENCH_WORKLOAD(name) {#name, name<ModuleSide>, name<HandSide>, name<PeerSide>}
const Workload kWorkloads[] = {
    QEB_BENCH_WORKLOAD(QueryPresent),       QEB_BENCH_WORKLOAD(QueryAbsent),
    QEB_BENCH_WORKLOAD(RegisterUnregister), QEB_BENCH_WORKLOAD(GetRelease),
    QEB_BENCH_WORKLOAD(AddRefRelease),
};
#undef QEB_BENCH_WORKLOAD

const long kSizes[] = {1, 1000, 1000000};
const long kThreadsSize = 1000;
const long kThreadCounts[] = {1, 2, 4, 8};

struct ThreadedWorkloadPair {
    const char *name;
    // Both sides, ThreadedPair: against the hand-written registry, and
    // against the peer module.
    BenchmarkFunction pair, peerPair;
    bool confined; // 8 threads on 2 CPUs, instead of each thread count on all
};

const ThreadedWorkloadPair kThreadedWorkloads[] = {
    {"QueryThreads", ThreadedPair<Threaded::Query, HandSide>, ThreadedPair<Threaded::Query, PeerSide>, false},
    {"QuerySharedThreads", ThreadedPair<Threaded::QueryShared, HandSide>,
     ThreadedPair<Threaded::QueryShared, PeerSide>, false},
    {"RegisterThreads", ThreadedPair<Threaded::RegisterUnregister, HandSide>,
     ThreadedPair<Threaded::RegisterUnregister, PeerSide>, false},
    {"QueryTwoCores", ThreadedPair<Threaded::Query, HandSide>, ThreadedPair<Threaded::Query, PeerSide>, true},
    {"GetThreads", ThreadedPair<Threaded::GetRelease, HandSide>, ThreadedPair<Threaded::GetRelease, PeerSide>,
     false},
};

// Grouped by size. Within a size the whole set of workloads runs `rounds`
// times over, and in each round the two sides of a workload run back to
// back, the module first in odd rounds and the hand-written registry first
// in even ones: a change in the machine's load then falls on both sides
// alike, and the median over the rounds (summary_reporter.h) leaves the odd
// disturbed round out. Every two rounds the tables are built again in the
// other placement (BuildWorld).
void RegisterAll(int rounds)
{
    auto add = [](const std::string &name, BenchmarkFunction function, long size, long placement) {
        benchmark::RegisterBenchmark(name.c_str(), function)
            ->ArgNames({"entries", "placement"})
            ->Args({size, placement})
            ->Repetitions(1);
    };
    // One iteration, whose time ThreadedPair reports itself.
    auto addThreaded = [](const std::string &name, BenchmarkFunction function, long size,
                          long placement, long threads, long cpus, long first) {
        benchmark::RegisterBenchmark(name.c_str(), function)
            ->ArgNames({"entries", "placement", "threads", "cpus", "first"})
            ->Args({size, placement, threads, cpus, first})
            ->Iterations(1)
            ->UseManualTime()
            ->Repetitions(1);
    };
    for (long size : kSizes) {
        for (int round = 0; round < rounds; ++round) {
            const bool moduleFirst = round % 2 == 0;
            const long placement = round / 2 % 2; // each with either side first
            auto pair = [&](const std::string &name, BenchmarkFunction module, BenchmarkFunction hand) {
                add(name + (moduleFirst ? "/module" : "/hand"), moduleFirst ? module : hand, size,
                    placement);
                add(name + (moduleFirst ? "/hand" : "/module"), moduleFirst ? hand : module, size,
                    placement);
            };
            for (const Workload &workload : kWorkloads)
                pair(workload.name, workload.module, PeerPath() ? workload.peer : workload.hand);
            if (size != kThreadsSize)
                continue;
            for (const ThreadedWorkloadPair &workload : kThreadedWorkloads) {
                for (long threads : kThreadCounts) {
                    if (workload.confined && threads != 8)
                        continue;
                    const long cpus = workload.confined ? 2 : 0;
                    addThreaded(std::string(workload.name) + "/pair", PeerPath() ? workload.peerPair : workload.pair, size,
                                placement, threads, cpus, moduleFirst ? 0 : 1);
                }
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Our flags, taken out before Google Benchmark reads the rest.
    std::string summaryDir;
    int rounds = 1;
    const std::string dirFlag = "--qeb_summary_dir=", roundsFlag = "--qeb_rounds=",
                      windowFlag = "--qeb_window=", slicesFlag = "--qeb_slices=",
                      pinFlag = "--qeb_pin=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], dirFlag.c_str(), dirFlag.size()) == 0)
            summaryDir = argv[i] + dirFlag.size();
        else if (std::strncmp(argv[i], roundsFlag.c_str(), roundsFlag.size()) == 0)
            rounds = std::max(1, std::atoi(argv[i] + roundsFlag.size()));
        else if (std::strncmp(argv[i], windowFlag.c_str(), windowFlag.size()) == 0)
            g_windowSeconds = std::max(0.001, std::atof(argv[i] + windowFlag.size()));
        else if (std::strncmp(argv[i], slicesFlag.c_str(), slicesFlag.size()) == 0)
            g_slices = std::max(1, std::atoi(argv[i] + slicesFlag.size()));
        else if (std::strncmp(argv[i], pinFlag.c_str(), pinFlag.size()) == 0)
            g_pinThreads = std::atoi(argv[i] + pinFlag.size()) != 0;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterAll(rounds);
    qebbench::SummaryReporter reporter(summaryDir, PeerPath() ? "peer module" : "hand-written");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ReleaseWorld();
    benchmark::Shutdown();
    return reporter.HadErrors() ? 1 : 0;
}
