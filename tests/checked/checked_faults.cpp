// SPDX-License-Identifier: MIT
// A host that makes one fault with the checked module, chosen by name:
//
//   qeb_checked_faults FAULT MODULE [PLUGIN]
//
// It prints to standard output the report lines the checked module must
// write to standard error for that fault; run_checked.cmake compares the two
// and the exit status (0, or an abort for the faults that abort). PLUGIN is
// the test plugin (plugin.c), for the faults that load and unload it.
#include "qeb.h"
#include "support/debug_text.h"
#include "support/mock_object.h"
#include "support/module_loader.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstring>
#include <new>

#if defined(_WIN32)
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#else
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QEB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QEB_SANITIZED 1
#endif
#endif

#if !defined(_WIN32)
// fork-during-plugin-search: the thread that sets g_holdSearch stays inside
// the loader's list, past its first file, until this process has forked or
// 0.3 s have passed: the checked module's searches come through here
// (the program exports this dl_iterate_phdr, CMakeLists.txt).
static std::atomic<bool> g_searchHeld{false}, g_forked{false};
static thread_local bool g_holdSearch = false;

// Not under a sanitizer, whose runtime has a dl_iterate_phdr of its own that
// runs before this program's statics can: there the search is not held.
#if !defined(QEB_SANITIZED)
namespace {
struct HeldSearch {
    int (*callback)(dl_phdr_info *, std::size_t, void *);
    void *data;
    bool waited;
};

int HoldThenCall(dl_phdr_info *info, std::size_t size, void *data)
{
    HeldSearch &search = *static_cast<HeldSearch *>(data);
    if (!search.waited) {
        search.waited = true;
        g_searchHeld = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!g_forked && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    return search.callback(info, size, search.data);
}
} // namespace

extern "C" int dl_iterate_phdr(int (*callback)(dl_phdr_info *, std::size_t, void *), void *data)
{
    using Iterate = int (*)(int (*)(dl_phdr_info *, std::size_t, void *), void *);
    static const Iterate next = reinterpret_cast<Iterate>(dlsym(RTLD_NEXT, "dl_iterate_phdr"));
    if (!g_holdSearch)
        return next(callback, data);
    HeldSearch search{callback, data, false};
    return next(HoldThenCall, &search);
}
#endif
#endif

namespace {

using qebtest::Address;
using qebtest::Identity;
using qebtest::Key;
using qebtest::MockObject;
using qebtest::ModuleFunction;

void Expect(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A regular expression (CMake's) that matches line a or line b as they stand.
std::string Either(const std::string &a, const std::string &b)
{
    const auto quoted = [](const std::string &line) {
        std::string text;
        for (const char c : line) {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
                text += '\\';
            text += c;
        }
        return text;
    };
    return "(" + quoted(a) + "|" + quoted(b) + ")";
}

const GUID kFirst = {0x0C4E0001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kSecond = {0xC4EC0002, 0xABCD, 0xEF01, {0x80, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};
const GUID kThird = {0x0C4E0003, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 3}};
const GUID kPlugin = {0x0C4E9105, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0xC7}};
// The key the test plugin's constructor registers its object under.
const GUID kAnnounced = {0x0C4E9106, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0xC7}};

struct Module {
    qeb_module handle;
    PFN_Initialize initialize;
    PFN_Finalize finalize;
    // GetQEB, counted in the tally of the registry it hands out.
    std::function<HRESULT(IQEB **)> getQEB;
    const char *path;
    const char *pluginPath;
};

// Ends the program with a failure if it is still running after the time
// given: a fault that makes two threads wait for each other becomes a quick
// failure that says so.
void Deadline(const char *what, std::chrono::seconds limit = std::chrono::seconds(20))
{
    std::thread([what, limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "%s: still running after %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(4);
    }).detach();
}

// The test plugin, loaded; its object, and the file name the loader gives it.
struct Plugin {
    qeb_module handle = nullptr;
    IUnknown *object = nullptr;
    std::string name;

    explicit Plugin(const char *path)
    {
        handle = path ? qeb_load(path) : nullptr;
        if (!handle) {
            std::fprintf(stderr, "cannot load the plugin %s\n", path ? path : "(none given)");
            std::exit(2);
        }
        object = ModuleFunction<IUnknown *(*)()>(handle, "qeb_checked_plugin_object")();
#if defined(_WIN32)
        char text[MAX_PATH + 1];
        const DWORD length = GetModuleFileNameA(handle, text, MAX_PATH);
        name.assign(text, length);
#else
        name = path;
#endif
    }
    // Unloaded for good: the object and its table are gone with it.
    void Unload()
    {
        object->Release();
        qeb_unload(handle);
    }
};

// A sink that does nothing when told, in storage of the test's, so that a
// test can overwrite it as a freed one would be.
class QuietSink final : public IQEBSink {
public:
    static QuietSink *Make()
    {
        alignas(QuietSink) static unsigned char storage[sizeof(QuietSink)];
        return new (storage) QuietSink();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_count); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_count); }
    // Unless freeOn names a watch: then, told "registered", it unadvises
    // itself there and is overwritten, while the registry still holds it.
    void STDMETHODCALLTYPE OnRegistered(GUID, IUnknown *) override
    {
        if (IQEBWatch *watch = freeOn) {
            watch->Unadvise(cookie);
            std::memset(static_cast<void *>(this), 0xDD, sizeof(QuietSink));
        }
    }
    void STDMETHODCALLTYPE OnUnregistering(GUID, IUnknown *) override {}
    void STDMETHODCALLTYPE OnClosed() override {}

    IQEBWatch *freeOn = nullptr;
    ULONG cookie = 0;

private:
    QuietSink() = default;
    long m_count = 1;
};

// An object's first word: its table.
const void *TableOf(const void *object)
{
    const void *table = nullptr;
    std::memcpy(&table, object, sizeof table);
    return table;
}

// The registry's IQEBWatch, counted as the AddRef its QueryInterface makes.
IQEBWatch *Watch(IQEB *registry);

// "OnRegistered: the sink advised with cookie N (0x...) has its table in ..."
std::string SinkGoneLine(const char *call, ULONG cookie, const void *sink, const std::string &file)
{
    return std::string("qeb: ") + call + ": the sink advised with cookie " + std::to_string(cookie) + " (" +
           Address(sink) + ") has its table in " + file + ", which is no longer loaded; aborting";
}

// "QueryObject: the object stored under {key} (0x...) has its table in ..."
std::string GoneLine(const char *call, const GUID &key, const Plugin &plugin)
{
    return std::string("qeb: ") + call + ": the object stored under " + Key(key) + " (" + Address(plugin.object) +
           ") has its table in " + plugin.name + ", which is no longer loaded; aborting";
}

// An object whose function table lies in no loaded file (on the heap): the
// checked module cannot check it, and lets it be. Also a sink that does
// nothing when told.
struct HeapTableObject {
    static HRESULT STDMETHODCALLTYPE QueryInterface(HeapTableObject *self, REFIID, void **ppv)
    {
        *ppv = self;
        ++self->count;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE AddRef(HeapTableObject *self) { return static_cast<ULONG>(++self->count); }
    static ULONG STDMETHODCALLTYPE Release(HeapTableObject *self) { return static_cast<ULONG>(--self->count); }
    static void STDMETHODCALLTYPE OnChange(HeapTableObject *, GUID, IUnknown *) {}
    static void STDMETHODCALLTYPE OnClosed(HeapTableObject *) {}

    HeapTableObject() : table(new AnyFunction[6]), count(1)
    {
        table[0] = reinterpret_cast<AnyFunction>(&QueryInterface);
        table[1] = reinterpret_cast<AnyFunction>(&AddRef);
        table[2] = reinterpret_cast<AnyFunction>(&Release);
        table[3] = table[4] = reinterpret_cast<AnyFunction>(&OnChange);
        table[5] = reinterpret_cast<AnyFunction>(&OnClosed);
    }
    ~HeapTableObject() { delete[] table; }
    HeapTableObject(const HeapTableObject &) = delete;
    HeapTableObject &operator=(const HeapTableObject &) = delete;
    IUnknown *AsUnknown() { return reinterpret_cast<IUnknown *>(this); }
    IQEBSink *AsSink() { return reinterpret_cast<IQEBSink *>(this); }

    using AnyFunction = void (*)();
    AnyFunction *table; // first, where a caller finds an object's table
    std::atomic<long> count;
};

// An object that frees itself at its last Release as a debugging allocator
// would: its storage (a buffer of the test's) is filled with 0xDD, so its
// table pointer is gone. onQueryInterface runs inside its QueryInterface.
class SelfFreeing final : public IUnknown {
public:
    static SelfFreeing *Make()
    {
        alignas(SelfFreeing) static unsigned char storage[sizeof(SelfFreeing)];
        return new (storage) SelfFreeing();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        if (onQueryInterface)
            onQueryInterface();
        *ppv = this;
        AddRef(); // on storage that may be freed by now
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_count); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const long count = --m_count;
        if (count == 0) {
            void *storage = this;
            this->~SelfFreeing();
            std::memset(storage, 0xDD, sizeof(SelfFreeing));
        }
        return static_cast<ULONG>(count);
    }
    // The table pointer it has while it lives.
    const void *Table() const
    {
        const void *table = nullptr;
        std::memcpy(&table, static_cast<const void *>(this), sizeof table);
        return table;
    }
    std::function<void()> onQueryInterface;

private:
    SelfFreeing() = default;
    ~SelfFreeing() = default;
    long m_count = 1;
};

// "OPERATION: the object stored under {key} (0x...) no longer points to its table ..."
std::string FreedLine(const char *call, const GUID &key, const void *object, const void *table)
{
    return std::string("qeb: ") + call + ": the object stored under " + Key(key) + " (" + Address(object) +
           ") no longer points to its table (" + Address(table) +
           "): it was freed or overwritten, probably released once too often; aborting";
}

// Runs calls while standard error goes to a file, then writes to standard
// error only the lines of it that are not one of the checked module's
// Finalize reports: a stress whose reports depend on how its threads meet,
// while anything else (a sanitizer's report) still shows.
template <typename Calls>
void WithoutFinalizeReports(Calls calls)
{
    std::fflush(stderr);
    std::FILE *file = std::tmpfile();
    if (!file) {
        std::fprintf(stderr, "cannot make a temporary file\n");
        std::exit(2);
    }
    const int saved = dup(2);
    dup2(fileno(file), 2);
    calls();
    std::fflush(stderr);
    dup2(saved, 2);
    std::rewind(file);
    char line[8192];
    const std::string report = "qeb: Finalize left registry ";
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, report.c_str(), report.size()) != 0)
            std::fputs(line, stderr);
    std::fclose(file);
}

// Threads that take each step together.
class Gate {
public:
    explicit Gate(int threads) : m_threads(threads) {}
    // Returns once every thread has come (a deadline guards the program).
    void Pass()
    {
        const int round = m_round.load();
        if (++m_arrived == m_threads) {
            m_arrived = 0;
            ++m_round;
            return;
        }
        while (m_round.load() == round)
            std::this_thread::yield();
    }

private:
    const int m_threads;
    std::atomic<int> m_arrived{0};
    std::atomic<int> m_round{0};
};

// The calls this program makes on each registry, which the checked module
// counts for the program's file: references taken (GetQEB, AddRef, and
// QueryInterface, which counts as an AddRef) and given back (Release).
struct Tally {
    long getQEB = 0, addRef = 0, release = 0;
};
std::mutex g_tallyMutex;
std::map<const IQEB *, Tally> g_tallies;

void Tallied(const IQEB *registry, long Tally::*field)
{
    std::lock_guard<std::mutex> guard(g_tallyMutex);
    ++(g_tallies[registry].*field);
}

void Release(IQEB *registry)
{
    Tallied(registry, &Tally::release);
    registry->Release();
}

// The file name the checked module gives this program.
std::string ProgramName()
{
#if defined(_WIN32)
    char text[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, text, MAX_PATH);
    return std::string(text, length);
#else
    char text[4096];
    const ssize_t length = readlink("/proc/self/exe", text, sizeof text);
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
#endif
}

// "; taken and not given back by: PROGRAM (GetQEB 1, AddRef 0, Release 0)",
// or nothing if this program's calls on the registry are balanced.
std::string Taken(const IQEB *registry, const std::string &others = "")
{
    Tally tally;
    {
        std::lock_guard<std::mutex> guard(g_tallyMutex);
        tally = g_tallies[registry];
    }
    std::string files = others;
    if (tally.getQEB + tally.addRef - tally.release > 0)
        files += (files.empty() ? "" : ", ") + ProgramName() + " (GetQEB " + std::to_string(tally.getQEB) +
                 ", AddRef " + std::to_string(tally.addRef) + ", Release " + std::to_string(tally.release) + ")";
    return files.empty() ? files : "; taken and not given back by: " + files;
}

IQEBWatch *Watch(IQEB *registry)
{
    void *watch = nullptr;
    if (registry->QueryInterface(IID_IQEBWatch, &watch) != S_OK) {
        std::fprintf(stderr, "the registry has no IQEBWatch\n");
        std::exit(2);
    }
    Tallied(registry, &Tally::addRef);
    return static_cast<IQEBWatch *>(watch);
}

void Release(IQEB *registry, IQEBWatch *watch)
{
    Tallied(registry, &Tally::release);
    watch->Release();
}

// "registry 0x... (IQEB 0x...) held by ..."
std::string Registry(IQEB *registry)
{
    Tallied(registry, &Tally::addRef);
    Tallied(registry, &Tally::release);
    return "registry " + Address(Identity(registry)) + " (IQEB " + Address(registry) + ") held by ";
}

// "qeb: WHEN left registry 0x... (IQEB 0x...) held by REST; taken and ...".
std::string Left(const char *when, IQEB *registry, const std::string &rest, const std::string &others = "")
{
    std::string line = std::string("qeb: ") + when + " left " + Registry(registry);
    line += rest;
    return line + Taken(registry, others);
}

#if !defined(_WIN32)
// A child of fork: a registry of its own, whose table changes, as it could
// in the ordinary build. One that hangs is killed, which its parent sees.
[[noreturn]] void UseOwnRegistryAndExit(Module &m)
{
    alarm(10);
    IQEB *own = nullptr;
    MockObject object("child's object");
    if (m.initialize() != S_OK || m.getQEB(&own) != S_OK)
        _exit(3);
    own->RegisterObject(kSecond, &object);
    own->UnregisterObject(kSecond);
    own->Release();
    m.finalize();
    _exit(0);
}
#endif

int Run(const std::string &fault, Module &m)
{
    MockObject probe("probe");
    IQEB *registry = nullptr;
    m.initialize();
    if (m.getQEB(&registry) != S_OK)
        return 2;

    if (fault == "none") {
        // Everything released in time; the registry destroyed by Finalize
        // releases what is still stored, and a second registry comes and goes.
        registry->RegisterObject(kFirst, &probe);
        registry->RegisterObject(kSecond, &probe);
        IUnknown *found = nullptr;
        registry->QueryObject(kFirst, &found);
        found->Release();
        registry->UnregisterObject(kFirst);
        // A table that lies in no loaded file passes unchecked.
        HeapTableObject onHeap;
        registry->RegisterObject(kFirst, onHeap.AsUnknown());
        registry->QueryObject(kFirst, &found);
        found->Release();
        registry->UnregisterObject(kFirst);
        Release(registry);
        m.finalize();
        m.initialize();
        m.getQEB(&registry);
        Release(registry);
        m.finalize();
        m.finalize();
    } else if (fault == "finalize-held") {
        registry->RegisterObject(kSecond, &probe);
        Expect(Left("Finalize", registry, "1 reference, 1 entry: " + Key(kSecond) + " " +
               Address(&probe)));
        m.finalize();
        Release(registry);
    } else if (fault == "unload-held") {
        // Kept past the unload: two entries, one reference.
        registry->RegisterObject(kSecond, &probe);
        registry->RegisterObject(kFirst, &probe);
        const std::string entries = "1 reference, 2 entries: " + Key(kFirst) + " " + Address(&probe) + ", " +
                                    Key(kSecond) + " " + Address(&probe);
        // Both lines carry the counts of this program's calls at Finalize.
        const std::string unload = Left("unload", registry, entries);
        Expect("qeb: Finalize left " + unload.substr(std::string("qeb: unload left ").size()));
        Expect(unload);
        m.finalize();
    } else if (fault == "finalize-during-call") {
        // Finalize's report while another thread is inside QueryObject,
        // whose object calls Initialize meanwhile (a component that makes
        // sure the module is up): neither waits for the other for ever.
        registry->RegisterObject(kFirst, &probe);
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::fprintf(stderr, "finalize-during-call: Finalize and the call still wait for each other\n");
            std::fflush(stderr);
            std::_Exit(4);
        }).detach();
        std::atomic<bool> inside{false};
        probe.onQueryInterface = [&inside, &m] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // Finalize starts meanwhile
            m.initialize();
        };
        std::thread caller([registry] {
            IUnknown *found = nullptr;
            if (registry->QueryObject(kFirst, &found) == S_OK)
                found->Release();
        });
        while (!inside)
            std::this_thread::yield(); // bounded by the deadline above
        Expect(Left("Finalize", registry, "1 reference, 1 entry: " + Key(kFirst) + " " +
               Address(&probe)));
        m.finalize();
        caller.join();
        probe.onQueryInterface = nullptr;
        Release(registry);
    } else if (fault == "finalize-in-unregister") {
        // The object's Release, made by UnregisterObject, calls Finalize:
        // the reference the registry holds on itself for that call is not
        // one that Finalize leaves behind.
        registry->RegisterObject(kFirst, &probe);
        bool finalized = false;
        probe.onRelease = [&finalized, &m] {
            if (!finalized) {
                finalized = true;
                m.finalize();
            }
        };
        Expect(Left("Finalize", registry, "1 reference, 0 entries"));
        registry->UnregisterObject(kFirst);
        probe.onRelease = nullptr;
        Release(registry);
    } else if (fault == "unload-without-finalize") {
        Expect(Left("unload", registry, "1 reference, 0 entries"));
    } else if (fault == "release-below-zero") {
        // The registry's destruction releases the probe, which releases the
        // registry once more.
        registry->RegisterObject(kFirst, &probe);
        bool overReleased = false;
        probe.onRelease = [&overReleased, registry] {
            if (!overReleased) {
                overReleased = true;
                Release(registry); // a reference the probe does not own
            }
        };
        Expect("qeb: Release took object " + Address(Identity(registry)) +
               " below zero references (count -1); aborting");
        Release(registry);
        m.finalize();
    } else if (fault == "call-after-destruction" || fault == "identity-call-after-destruction") {
        // One Release too many destroys the registry under the module's feet.
        IUnknown *identity = Identity(registry);
        const std::string where = Address(identity) + " (IQEB " + Address(registry) + ") through ";
        Release(registry);
        Release(registry);
        if (fault == "call-after-destruction") {
            Expect("qeb: RegisterObject called on destroyed registry " + where + Address(registry) + "; aborting");
            registry->RegisterObject(kFirst, &probe);
        } else {
            Expect("qeb: AddRef called on destroyed registry " + where + Address(identity) + "; aborting");
            identity->AddRef();
        }
    } else if (fault == "watch-call-after-destruction") {
        // The same through the registry's IQEBWatch.
        Deadline("watch-call-after-destruction", std::chrono::seconds(10));
        IQEBWatch *watch = Watch(registry);
        Expect("qeb: GetCount called on destroyed registry " + Address(Identity(registry)) + " (IQEB " +
               Address(registry) + ") through " + Address(watch) + "; aborting");
        Release(registry, watch);
        Release(registry);
        Release(registry);
        ULONG count = 0;
        watch->GetCount(&count);
    } else if (fault == "sink-freed-in-delivery") {
        // The registry's Release of a sink that unadvised itself inside a
        // delivery, made as the delivery returns, finds it overwritten.
        Deadline("sink-freed-in-delivery", std::chrono::seconds(10));
        QuietSink *sink = QuietSink::Make();
        IQEBWatch *watch = Watch(registry);
        watch->Advise(nullptr, sink, &sink->cookie);
        Expect("qeb: Release: the sink advised with cookie " + std::to_string(sink->cookie) + " (" +
               Address(sink) + ") no longer points to its table (" + Address(TableOf(sink)) +
               "): it was freed or overwritten, probably released once too often; aborting");
        sink->freeOn = watch;
        registry->RegisterObject(kFirst, &probe);
    } else if (fault == "finalize-held-sinks" || fault == "sink-freed") {
        // Sinks still advised to a registry held past Finalize and the
        // unload are listed with their tables' files; one freed while
        // advised is reported before the next delivery.
        Deadline(fault.c_str(), std::chrono::seconds(10));
        Plugin plugin(m.pluginPath);
        IQEBSink *pluginSink = ModuleFunction<IQEBSink *(*)()>(plugin.handle, "qeb_checked_plugin_sink")();
        QuietSink *own = QuietSink::Make();
        HeapTableObject onHeap;
        IQEBWatch *watch = Watch(registry);
        ULONG first = 0, second = 0, third = 0;
        watch->Advise(nullptr, own, &first);
        watch->Advise(&kFirst, pluginSink, &second);
        watch->Advise(nullptr, onHeap.AsSink(), &third);
        Release(registry, watch);
        if (fault == "sink-freed") {
            const void *table = TableOf(own);
            std::memset(static_cast<void *>(own), 0xDD, sizeof(QuietSink));
            Expect("qeb: OnRegistered: the sink advised with cookie " + std::to_string(first) + " (" +
                   Address(own) + ") no longer points to its table (" + Address(table) +
                   "): it was freed or overwritten, probably released once too often; aborting");
            registry->RegisterObject(kFirst, &probe);
        } else {
            const std::string held = "1 reference, 0 entries; 3 sinks advised: " + Address(own) + " (table " +
                                     Address(TableOf(own)) + " in " + ProgramName() + "), " + Address(pluginSink) +
                                     " (table " + Address(TableOf(pluginSink)) + " in " + plugin.name + "), " +
                                     Address(&onHeap) + " (table " + Address(onHeap.table) +
                                     ", in no loaded file)";
            const std::string unload = Left("unload", registry, held);
            Expect("qeb: Finalize left " + unload.substr(std::string("qeb: unload left ").size()));
            Expect(unload);
            m.finalize();
            // The unload report touches none of the sinks, the one on the
            // stack gone by then included.
        }
    } else if (fault == "finalize-concurrently") {
        // Two threads call Finalize at once, round after round: only the one
        // that takes the registry out of the slot may report, and nothing is
        // held, so neither does.
        Release(registry);
        m.finalize();
        Deadline("finalize-concurrently");
        constexpr int kRounds = 300;
        Gate gate(2);
        std::thread other([&gate, &m] {
            for (int i = 0; i < kRounds; ++i) {
                gate.Pass();
                m.finalize();
                gate.Pass();
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            m.initialize();
            gate.Pass();
            m.finalize();
            gate.Pass();
        }
        other.join();
    } else if (fault == "release-on-threads") {
        // Two threads let go of the last two references at once, round
        // after round: the one whose Release is not the last must not read
        // the registry again, since the other may be destroying it by then.
        Release(registry);
        m.finalize();
        Deadline("release-on-threads");
        constexpr int kRounds = 300;
        Gate gate(2);
        std::atomic<IQEB *> second{nullptr};
        std::thread other([&gate, &second] {
            for (int i = 0; i < kRounds; ++i) {
                gate.Pass();
                Release(second.load());
                gate.Pass();
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            m.initialize();
            IQEB *first = nullptr, *held = nullptr;
            m.getQEB(&first);
            m.getQEB(&held);
            second = held;
            Expect(Left("Finalize", held, "2 references, 0 entries"));
            m.finalize();
            gate.Pass();
            Release(first);
            gate.Pass();
        }
        other.join();
    } else if (fault == "cycle-on-threads") {
        // Threads cycle Initialize/Finalize, so that registries are built on
        // one thread while others are destroyed on another: nothing is held,
        // nothing is reported.
        Release(registry);
        m.finalize();
        Deadline("cycle-on-threads");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&m] {
                for (int i = 0; i < 300; ++i) {
                    m.initialize();
                    m.finalize();
                }
            });
        for (auto &thread : threads)
            thread.join();
    } else if (fault == "finalize-during-unregister") {
        // Another thread unregisters an object over and over, whose Release
        // registers it again, while Finalize reports: the registry's own
        // reference for each UnregisterObject is never counted as held,
        // whichever step of that call the report falls on.
        Release(registry);
        m.finalize();
        Deadline("finalize-during-unregister");
        std::atomic<IQEB *> current{nullptr};
        std::atomic<bool> registerAgain{true};
        probe.onRelease = [&current, &registerAgain, &probe] {
            if (registerAgain)
                current.load()->RegisterObject(kFirst, &probe);
        };
        for (int round = 0; round < 1000; ++round) {
            m.initialize();
            IQEB *held = nullptr;
            m.getQEB(&held);
            held->RegisterObject(kFirst, &probe);
            current = held;
            registerAgain = true;
            std::atomic<bool> stop{false};
            std::atomic<int> calls{0};
            std::thread unregistering([held, &stop, &calls] {
                while (!stop) {
                    held->UnregisterObject(kFirst);
                    ++calls;
                }
            });
            while (calls < 2)
                std::this_thread::yield(); // bounded by the deadline above
            // The report reads the table as it is: without the entry while
            // the object's Release runs, which stores it again.
            const std::string entry = "1 reference, 1 entry: " + Key(kFirst) + " " + Address(&probe);
            std::string stored = Left("Finalize", held, entry), unstored = stored;
            unstored.replace(unstored.find(entry), entry.size(), "1 reference, 0 entries");
            Expect("regex " + Either(stored, unstored));
            m.finalize();
            stop = true;
            unregistering.join();
            registerAgain = false;
            held->UnregisterObject(kFirst);
            Release(held);
        }
        probe.onRelease = nullptr;
    } else if (fault == "unload-while-destroying") {
        // The process ends while another thread destroys a registry that
        // Finalize let go of, inside the Release of its object: the unload
        // report passes over a registry whose destruction has begun.
        registry->RegisterObject(kFirst, &probe);
        Expect(Left("Finalize", registry, "1 reference, 1 entry: " + Key(kFirst) + " " +
               Address(&probe)));
        m.finalize();
        std::atomic<bool> inside{false};
        probe.onRelease = [&inside] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        };
        Deadline("unload-while-destroying");
        std::thread([registry] { Release(registry); }).detach();
        while (!inside)
            std::this_thread::yield(); // bounded by the deadline above
        std::exit(0); // the module's unload report runs at the exit
    } else if (fault == "unload-during-call") {
        // The process ends while another thread is inside a call of one
        // registry and stays there (a slow QueryInterface), whose object has
        // released the last reference to another registry: that destruction
        // takes the list of live registries under the first registry's lock.
        // The unload report waits for no registry's lock, so the process
        // ends at once, as it does with the ordinary module. (On Linux the
        // other thread runs on while the process ends; Windows stops it
        // first, inside the call.)
        registry->RegisterObject(kFirst, &probe);
        Expect(Left("Finalize", registry, "1 reference, 1 entry: " + Key(kFirst) + " " + Address(&probe)));
        m.finalize();
        m.initialize();
        IQEB *other = nullptr;
        m.getQEB(&other);
        Expect(Left("Finalize", other, "1 reference, 0 entries"));
        m.finalize();
        std::atomic<bool> inside{false};
        probe.onQueryInterface = [&inside, other] {
            Release(other);
            inside = true;
            std::this_thread::sleep_for(std::chrono::seconds(60)); // past the deadline below
        };
        Deadline("unload-during-call", std::chrono::seconds(10));
        std::thread([registry] {
            IUnknown *found = nullptr;
            registry->QueryObject(kFirst, &found);
        }).detach();
        while (!inside)
            std::this_thread::yield(); // bounded by the deadline above
        Expect(Left("unload", registry, "1 reference, 1 entry: " + Key(kFirst) + " " + Address(&probe)));
        std::exit(0); // the module's unload report runs at the exit
    } else if (fault == "finalize-after-over-release") {
        // The host's reference released twice destroys the registry under
        // the module's feet: Finalize's Release lands in a trap, and its
        // report, before it, touches nothing of the destroyed registry.
        Deadline("finalize-after-over-release", std::chrono::seconds(10));
        const std::string where = Address(Identity(registry)) + " (IQEB " + Address(registry) + ") through ";
        Release(registry);
        Release(registry);
        Expect("qeb: Release called on destroyed registry " + where + Address(registry) + "; aborting");
        m.finalize();
    } else if (fault == "finalize-joined-by-destructor") {
        // The object's last Release, made by UnregisterObject with the
        // registry's lock held, waits for a thread of its own that calls
        // Finalize: that Finalize's report does not wait for the lock.
        Deadline("finalize-joined-by-destructor", std::chrono::seconds(10));
        registry->RegisterObject(kFirst, &probe);
        probe.onRelease = [&m] { std::thread([&m] { m.finalize(); }).join(); };
        Expect(Left("Finalize", registry, "1 reference, 0 entries"));
        registry->UnregisterObject(kFirst);
        probe.onRelease = nullptr;
        Release(registry);
    } else if (fault == "finalize-under-host-mutex") {
        // A host serialises GetQEB and Finalize with a mutex of its own.
        // Another thread's UnregisterObject releases an object that calls
        // the host's GetQEB while the host, holding its mutex, calls
        // Finalize: the report does not wait for that thread's lock.
        Deadline("finalize-under-host-mutex", std::chrono::seconds(10));
        std::mutex host;
        std::atomic<bool> inside{false}, hostHolds{false};
        registry->RegisterObject(kFirst, &probe);
        probe.onRelease = [&] {
            inside = true;
            while (!hostHolds)
                std::this_thread::yield(); // bounded by the deadline above
            std::lock_guard<std::mutex> serialised(host);
            IQEB *late = nullptr;
            if (m.getQEB(&late) == S_OK) // E_FAIL: Finalize came first
                Release(late);
        };
        std::thread releasing([registry] { registry->UnregisterObject(kFirst); });
        while (!inside)
            std::this_thread::yield(); // bounded by the deadline above
        Expect(Left("Finalize", registry, "1 reference, 0 entries"));
        {
            std::lock_guard<std::mutex> serialised(host);
            hostHolds = true;
            m.finalize();
        }
        releasing.join();
        probe.onRelease = nullptr;
        Release(registry);
    } else if (fault == "cycle-with-objects") {
        // Six threads cycle Initialize/Finalize and use each registry they
        // get, with objects whose last Release, made under the registry's
        // lock, calls Finalize, Initialize and GetQEB; the host serialises
        // those three with a mutex of its own, as it must for GetQEB.
        // Whatever the reports say, nothing waits for ever and the race
        // detector finds nothing.
        Release(registry);
        m.finalize();
        Deadline("cycle-with-objects", std::chrono::seconds(40));
        std::recursive_mutex host;
        const auto serialised = [&host](const std::function<void()> &call) {
            std::lock_guard<std::recursive_mutex> guard(host);
            call();
        };
        const auto getQEB = [&](IQEB **current) {
            HRESULT result = E_FAIL;
            serialised([&] { result = m.getQEB(current); });
            return result;
        };
        WithoutFinalizeReports([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < 6; ++t)
                threads.emplace_back([&, t] {
                    MockObject object("object");
                    object.onRelease = [&] {
                        if (object.Count() != 1)
                            return;
                        serialised(m.finalize);
                        serialised(m.initialize);
                        IQEB *current = nullptr;
                        if (getQEB(&current) == S_OK)
                            Release(current);
                    };
                    const GUID key = {0x0C4E5000u + static_cast<unsigned>(t), 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
                    for (int i = 0; i < 200; ++i) {
                        serialised(m.initialize);
                        IQEB *current = nullptr;
                        if (getQEB(&current) != S_OK)
                            continue;
                        current->RegisterObject(key, &object);
                        IUnknown *found = nullptr;
                        if (current->QueryObject(key, &found) == S_OK)
                            found->Release();
                        if (i % 2)
                            serialised(m.finalize);
                        current->UnregisterObject(key);
                        Release(current);
                    }
                    object.onRelease = nullptr;
                });
            for (auto &thread : threads)
                thread.join();
        });
        m.finalize();
    } else if (fault == "unregister-on-threads") {
        // The object's last Release, made by UnregisterObject, drops the
        // reference to the registry that the object held, while another
        // thread drops the last other one: the registry goes only after
        // UnregisterObject has left its lock, never while it holds it.
        Release(registry);
        m.finalize();
        Deadline("unregister-on-threads", std::chrono::seconds(40));
        constexpr int kRounds = 300;
        Gate gate(2);
        std::atomic<IQEB *> current{nullptr};
        std::atomic<bool> objectLetGo{false};
        std::thread other([&gate, &current, &objectLetGo] {
            for (int i = 0; i < kRounds; ++i) {
                gate.Pass();
                while (!objectLetGo)
                    std::this_thread::yield(); // bounded by the deadline above
                Release(current.load());
                gate.Pass();
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            m.initialize();
            IQEB *borrowed = nullptr, *objects = nullptr;
            m.getQEB(&borrowed); // the other thread's
            m.getQEB(&objects);  // the object's
            Expect(Left("Finalize", borrowed, "2 references, 0 entries"));
            m.finalize();
            current = borrowed;
            objectLetGo = false;
            probe.onRelease = [objects, &objectLetGo] {
                Release(objects);
                objectLetGo = true;
            };
            borrowed->RegisterObject(kFirst, &probe);
            gate.Pass();
            borrowed->UnregisterObject(kFirst); // through the object's reference only
            gate.Pass();
            probe.onRelease = nullptr;
        }
        other.join();
    } else if (fault == "destroyed-during-call") {
        // The last reference goes while another thread is inside a call of
        // the registry, made through a pointer nobody else holds.
        registry->RegisterObject(kFirst, &probe);
        Expect(Left("Finalize", registry, "1 reference, 1 entry: " + Key(kFirst) + " " + Address(&probe)));
        m.finalize();
        Deadline("destroyed-during-call", std::chrono::seconds(10));
        std::atomic<bool> inside{false};
        probe.onQueryInterface = [&inside] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::seconds(60)); // past the deadline above
        };
        std::thread([registry] {
            IUnknown *found = nullptr;
            registry->QueryObject(kFirst, &found);
        }).detach();
        while (!inside)
            std::this_thread::yield(); // bounded by the deadline above
        Expect("qeb: the registry's destruction: registry " + Address(Identity(registry)) + " (IQEB " +
               Address(registry) + ") is destroyed while another thread is inside a call of it; aborting");
        Release(registry);
    } else if (fault.compare(0, 6, "freed-") == 0) {
        // The component released its stored object once too often, and it
        // freed itself while the registry still stores it: the next call
        // into it is reported instead of made.
        SelfFreeing *object = SelfFreeing::Make();
        const void *table = object->Table();
        registry->RegisterObject(kFirst, object);
        object->Release();
        object->Release(); // once too often
        const std::string call = fault.substr(6);
        if (call == "query") {
            Expect(FreedLine("QueryObject", kFirst, object, table));
            IUnknown *found = nullptr;
            registry->QueryObject(kFirst, &found);
        } else if (call == "unregister") {
            Expect(FreedLine("UnregisterObject", kFirst, object, table));
            registry->UnregisterObject(kFirst);
        } else {
            Release(registry);
            Expect(FreedLine("the registry's destruction", kFirst, object, table));
            m.finalize();
        }
    } else if (fault == "lost-inside-query-interface") {
        // The registry holds the only reference to the object, whose
        // QueryInterface, called by QueryObject, unregisters its own key:
        // the object is destroyed in the middle of its own call.
        SelfFreeing *object = SelfFreeing::Make();
        registry->RegisterObject(kFirst, object);
        object->Release(); // the registry's is the only one left
        object->onQueryInterface = [registry] { registry->UnregisterObject(kFirst); };
        Expect("qeb: QueryObject: the object stored under " + Key(kFirst) + " (" + Address(object) +
               ") lost its last reference inside its own QueryInterface"
               " (an UnregisterObject on this thread released it); aborting");
        IUnknown *found = nullptr;
        registry->QueryObject(kFirst, &found);
    } else if (fault == "lost-after-inner-query") {
        // The same, after the QueryInterface made a QueryObject of its own,
        // which has returned: the report still finds the outer call.
        SelfFreeing *object = SelfFreeing::Make();
        registry->RegisterObject(kFirst, object);
        registry->RegisterObject(kSecond, &probe);
        object->Release();
        object->onQueryInterface = [registry] {
            IUnknown *inner = nullptr;
            if (registry->QueryObject(kSecond, &inner) == S_OK)
                inner->Release();
            registry->UnregisterObject(kFirst);
        };
        Expect("qeb: QueryObject: the object stored under " + Key(kFirst) + " (" + Address(object) +
               ") lost its last reference inside its own QueryInterface"
               " (an UnregisterObject on this thread released it); aborting");
        IUnknown *found = nullptr;
        registry->QueryObject(kFirst, &found);
    } else if (fault == "destroyed-inside-own-call") {
        // A stored object's QueryInterface releases the last reference to
        // the registry whose QueryObject called it.
        registry->RegisterObject(kFirst, &probe);
        Expect(Left("Finalize", registry, "1 reference, 1 entry: " + Key(kFirst) + " " + Address(&probe)));
        m.finalize();
        probe.onQueryInterface = [registry] { Release(registry); };
        Expect("qeb: the registry's destruction: registry " + Address(Identity(registry)) + " (IQEB " +
               Address(registry) + ") is destroyed inside its own QueryObject on this thread, by the"
               " QueryInterface of the object stored under " + Key(kFirst) + " (" + Address(&probe) + "); aborting");
        IUnknown *found = nullptr;
        registry->QueryObject(kFirst, &found);
    } else if (fault == "keys-across-loads") {
        // The module loaded and unloaded more often than the system has
        // thread-local slots for two a load: the host can still make one,
        // and the checks that use them still report.
        Release(registry);
        m.finalize();
        qeb_unload(m.handle);
        Deadline("keys-across-loads", std::chrono::seconds(40));
        for (int i = 0; i < 700; ++i) {
            const qeb_module handle = qeb_load(m.path);
            if (!handle) {
                std::fprintf(stderr, "keys-across-loads: load %d failed\n", i + 1);
                return 1;
            }
            ModuleFunction<PFN_Initialize>(handle, "Initialize")();
            IQEB *own = nullptr;
            if (ModuleFunction<PFN_GetQEB>(handle, "GetQEB")(&own) != S_OK)
                return 1;
            own->RegisterObject(kFirst, &probe);
            IUnknown *found = nullptr;
            if (own->QueryObject(kFirst, &found) == S_OK)
                found->Release();
            own->Release();
            ModuleFunction<PFN_Finalize>(handle, "Finalize")();
            qeb_unload(handle);
        }
#if defined(_WIN32)
        const DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) {
            std::fprintf(stderr, "keys-across-loads: the host's TlsAlloc failed\n");
            return 1;
        }
        TlsFree(slot);
#else
        pthread_key_t key;
        if (const int error = pthread_key_create(&key, nullptr)) {
            std::fprintf(stderr, "keys-across-loads: the host's pthread_key_create failed (%d)\n", error);
            return 1;
        }
        pthread_key_delete(key);
#endif
        m.handle = qeb_load(m.path);
        ModuleFunction<PFN_Initialize>(m.handle, "Initialize")();
        IQEB *own = nullptr;
        ModuleFunction<PFN_GetQEB>(m.handle, "GetQEB")(&own);
        SelfFreeing *object = SelfFreeing::Make();
        own->RegisterObject(kFirst, object);
        object->Release();
        object->onQueryInterface = [own] { own->UnregisterObject(kFirst); };
        Expect("qeb: QueryObject: the object stored under " + Key(kFirst) + " (" + Address(object) +
               ") lost its last reference inside its own QueryInterface"
               " (an UnregisterObject on this thread released it); aborting");
        IUnknown *found = nullptr;
        own->QueryObject(kFirst, &found);
    } else if (fault == "plugin-keeps-reference") {
        // A plugin takes two references to the registry and gives one back:
        // the reports name it, and not the host, which gave back its own.
        Plugin plugin(m.pluginPath);
        const auto take = ModuleFunction<void (*)(PFN_GetQEB)>(plugin.handle, "qeb_checked_plugin_take");
        take(ModuleFunction<PFN_GetQEB>(m.handle, "GetQEB"));
        const std::string byPlugin = plugin.name + " (GetQEB 2, AddRef 0, Release 1)";
        const std::string held = Registry(registry) + "1 reference, 0 entries; taken and not given back by: " + byPlugin;
        Release(registry);
        Expect("qeb: Finalize left " + held);
        Expect("qeb: unload left " + held);
        m.finalize();
    } else if (fault == "plugin-stays") {
        // A plugin's object used while the plugin is loaded, and unregistered
        // before it is unloaded: no report.
        Plugin plugin(m.pluginPath);
        registry->RegisterObject(kPlugin, plugin.object);
        IUnknown *found = nullptr;
        registry->QueryObject(kPlugin, &found);
        found->Release();
        registry->UnregisterObject(kPlugin);
        registry->RegisterObject(kPlugin, plugin.object);
        registry->UnregisterObject(kPlugin);
        plugin.Unload();
        Release(registry);
        m.finalize();
    } else if (fault.compare(0, 12, "plugin-gone-") == 0) {
        // A plugin unloaded while its object is still stored: the next call
        // into the object, by each way the module makes one, is reported
        // with the key and the file instead of made.
        Plugin plugin(m.pluginPath);
        registry->RegisterObject(kPlugin, plugin.object);
        const std::string call = fault.substr(12);
        const std::string held =
            Left("Finalize", registry, "1 reference, 1 entry: " + Key(kPlugin) + " " + Address(plugin.object));
        if (call == "query") {
            plugin.Unload();
            Expect(GoneLine("QueryObject", kPlugin, plugin));
            IUnknown *found = nullptr;
            registry->QueryObject(kPlugin, &found);
        } else if (call == "unregister") {
            plugin.Unload();
            Expect(GoneLine("UnregisterObject", kPlugin, plugin));
            registry->UnregisterObject(kPlugin);
        } else if (call == "finalize") {
            Release(registry);
            plugin.Unload();
            Expect(GoneLine("Finalize", kPlugin, plugin));
            m.finalize();
        } else if (call == "destruction") {
            Expect(held);
            m.finalize();
            plugin.Unload();
            Expect(GoneLine("the registry's destruction", kPlugin, plugin));
            Release(registry);
        } else if (call == "unload") {
            Expect(held);
            m.finalize();
            plugin.Unload();
            Expect(GoneLine("unload", kPlugin, plugin));
        } else {
            std::fprintf(stderr, "unknown fault %s\n", fault.c_str());
            return 2;
        }
    } else if (fault.compare(0, 10, "sink-gone-") == 0) {
        // A plugin unloaded while its sink is still advised: the next call
        // into the sink, by each way the module makes one, is reported with
        // its cookie and the file instead of made.
        Deadline(fault.c_str(), std::chrono::seconds(10));
        Plugin plugin(m.pluginPath);
        IQEBSink *sink = ModuleFunction<IQEBSink *(*)()>(plugin.handle, "qeb_checked_plugin_sink")();
        IQEBWatch *watch = Watch(registry);
        ULONG cookie = 0;
        watch->Advise(nullptr, sink, &cookie);
        const std::string call = fault.substr(10);
        // After the calls that count for this program.
        const auto held = [&] {
            return Left("Finalize", registry,
                        "1 reference, 0 entries; 1 sink advised: " + Address(sink) + " (table " +
                            Address(TableOf(sink)) + " in " + plugin.name + ")");
        };
        if (call == "registered") {
            plugin.Unload();
            Expect(SinkGoneLine("OnRegistered", cookie, sink, plugin.name));
            registry->RegisterObject(kFirst, &probe);
        } else if (call == "unregistering") {
            registry->RegisterObject(kFirst, &probe);
            plugin.Unload();
            Expect(SinkGoneLine("OnUnregistering", cookie, sink, plugin.name));
            registry->UnregisterObject(kFirst);
        } else if (call == "closed") {
            plugin.Unload();
            Expect(SinkGoneLine("OnClosed", cookie, sink, plugin.name));
            m.finalize();
        } else if (call == "unadvise") {
            plugin.Unload();
            Expect(SinkGoneLine("Release", cookie, sink, plugin.name));
            watch->Unadvise(cookie);
        } else if (call == "destruction") {
            Release(registry, watch);
            Expect(held());
            m.finalize();
            plugin.Unload();
            Expect(SinkGoneLine("Release", cookie, sink, plugin.name));
            Release(registry);
        } else if (call == "unload") {
            Release(registry, watch);
            Expect(held());
            m.finalize();
            plugin.Unload();
            Expect(SinkGoneLine("unload", cookie, sink, plugin.name));
        } else {
            std::fprintf(stderr, "unknown fault %s\n", fault.c_str());
            return 2;
        }
#if !defined(_WIN32)
    } else if (fault == "fork-during-calls") {
        // Another thread changes a registry's table, which the checked
        // build notes under a lock of its own, while this one forks: each
        // child, whose only thread is the forking one, starts a registry of
        // its own and changes its table, as it could in the ordinary build.
        Expect(Left("Finalize", registry, "1 reference, 0 entries"));
        m.finalize();
        Deadline("fork-during-calls", std::chrono::seconds(40));
        std::atomic<bool> stop{false};
        std::thread other([&stop, registry, &probe] {
            while (!stop) {
                registry->RegisterObject(kFirst, &probe);
                registry->UnregisterObject(kFirst);
            }
        });
        int failed = 0;
        for (int i = 0; i < 100 && !failed; ++i) {
            const pid_t child = fork();
            if (child == 0)
                UseOwnRegistryAndExit(m);
            int status = 0;
            if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "fork-during-calls: child %d of 100 did not end well (status %d)\n", i + 1,
                             status);
                failed = 1;
            }
        }
        stop = true;
        other.join();
        Release(registry);
        if (failed)
            return 1;
    } else if (fault == "fork-during-plugin-search") {
        // This thread forks while another is inside the loader's list,
        // searching it for the plugin's file (held there by the
        // dl_iterate_phdr below): the child's own search must not wait for
        // the loader's lock, which no thread of the child would leave. The
        // child starts a registry of its own: the other thread may hold the
        // first one's lock at the fork.
        Expect(Left("Finalize", registry, "1 reference, 0 entries"));
        m.finalize();
        Plugin plugin(m.pluginPath);
        Deadline("fork-during-plugin-search", std::chrono::seconds(40));
        for (int round = 0; round < 3; ++round) {
            g_searchHeld = false;
            g_forked = false;
            std::thread other([registry, &plugin] {
                g_holdSearch = true;
                registry->RegisterObject(kPlugin, plugin.object);
                g_holdSearch = false;
                registry->UnregisterObject(kPlugin);
            });
#if !defined(QEB_SANITIZED)
            while (!g_searchHeld)
                std::this_thread::yield(); // bounded by the deadline above
#endif
            const pid_t child = fork();
            if (child == 0)
                UseOwnRegistryAndExit(m);
            g_forked = true;
            int status = 0;
            const bool ended = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                               WEXITSTATUS(status) == 0;
            other.join();
            if (!ended) {
                std::fprintf(stderr, "fork-during-plugin-search: child %d did not end well (status %d)\n",
                             round + 1, status);
                return 1;
            }
        }
        plugin.Unload();
        Release(registry);
    } else if (fault == "fork-during-query") {
        // A worker is inside QueryObject through the host's one pointer
        // when this thread forks: the child lets go of the pointer and calls
        // Finalize, which destroys the registry the worker held in the
        // parent only.
        registry->RegisterObject(kFirst, &probe);
        Deadline("fork-during-query");
        std::atomic<bool> inside{false}, leave{false};
        probe.onQueryInterface = [&inside, &leave] {
            inside = true;
            while (!leave)
                std::this_thread::yield(); // bounded by the deadline above
        };
        std::thread worker([registry] {
            IUnknown *found = nullptr;
            if (registry->QueryObject(kFirst, &found) == S_OK)
                found->Release();
        });
        while (!inside)
            std::this_thread::yield(); // bounded by the deadline above
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);
            registry->Release();
            m.finalize();
            _exit(0);
        }
        int status = 0;
        const bool ended = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0;
        leave = true;
        worker.join();
        probe.onQueryInterface = nullptr;
        Release(registry);
        m.finalize();
        if (!ended) {
            std::fprintf(stderr, "fork-during-query: the child did not end well (status %d)\n", status);
            return 1;
        }
    } else if (fault == "fork-report-attribution") {
        // Threads take and give back references while this one forks: in
        // each child, a report of what Finalize left names who took each
        // reference, a thread of the parent included.
        const PFN_GetQEB getQEB = ModuleFunction<PFN_GetQEB>(m.handle, "GetQEB");
        Release(registry);
        Deadline("fork-report-attribution", std::chrono::seconds(40));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&stop, getQEB] {
                while (!stop) {
                    IQEB *held = nullptr;
                    if (getQEB(&held) == S_OK)
                        held->Release();
                }
            });
        int failed = 0, reported = 0;
        for (int i = 0; i < 200 && !failed; ++i) {
            std::fflush(stderr);
            std::FILE *file = std::tmpfile();
            if (!file)
                return 2;
            const pid_t child = fork();
            if (child == 0) {
                alarm(10);
                dup2(fileno(file), 2);
                m.finalize();
                _exit(0);
            }
            int status = 0;
            if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "fork-report-attribution: child %d did not end well (status %d)\n", i + 1,
                             status);
                failed = 1;
            }
            std::rewind(file);
            char line[8192];
            while (std::fgets(line, sizeof line, file)) {
                if (++reported == 1 && std::getenv("QEB_TEST_VERBOSE"))
                    std::fprintf(stderr, "fork-report-attribution: the first line: %s", line);
                if (!std::strstr(line, "; taken and not given back by: ")) {
                    std::fprintf(stderr, "fork-report-attribution: child %d: a line without its takers: %s", i + 1,
                                 line);
                    failed = 1;
                }
            }
            std::fclose(file);
        }
        stop = true;
        for (auto &thread : threads)
            thread.join();
        if (std::getenv("QEB_TEST_VERBOSE"))
            std::fprintf(stderr, "fork-report-attribution: %d lines reported\n", reported);
        m.finalize();
        if (failed)
            return 1;
    } else if (fault == "plugin-announces-during-call") {
        // A plugin's constructor registers its object while the loader is
        // loading it, and so waits for the registry's lock, which another
        // thread holds inside a call; that thread then registers an object
        // and queries one whose table lies in a library (the registry,
        // stored in itself). Finding those files must not wait for the
        // loader, which waits for the constructor.
        MockObject second("second");
        registry->RegisterObject(kFirst, &probe);
        registry->RegisterObject(kSecond, registry);
        std::atomic<bool> inside{false};
        probe.onQueryInterface = [&inside, &second, registry] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the plugin loads meanwhile
            registry->RegisterObject(kThird, &second);
            IUnknown *self = nullptr;
            if (registry->QueryObject(kSecond, &self) == S_OK)
                self->Release();
        };
        Deadline("plugin-announces-during-call");
        std::thread caller([registry] {
            IUnknown *found = nullptr;
            if (registry->QueryObject(kFirst, &found) == S_OK)
                found->Release();
        });
        while (!inside)
            std::this_thread::yield(); // bounded by the deadline above
        setenv("QEB_CHECKED_PLUGIN_MODULE", m.path, 1);
        Plugin plugin(m.pluginPath);
        caller.join();
        probe.onQueryInterface = nullptr;
        if (registry->UnregisterObject(kAnnounced) != S_OK) {
            std::fprintf(stderr, "the plugin's constructor did not register its object\n");
            return 2;
        }
        registry->UnregisterObject(kSecond);
        registry->UnregisterObject(kThird);
        plugin.Unload();
        Release(registry);
        m.finalize();
#endif
    } else {
        std::fprintf(stderr, "unknown fault %s\n", fault.c_str());
        return 2;
    }
    qeb_unload(m.handle);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s FAULT MODULE [PLUGIN]\n", argv[0]);
        return 2;
    }
    Module m;
    m.path = argv[2];
    m.pluginPath = argc == 4 ? argv[3] : nullptr;
    m.handle = qeb_load(argv[2]);
    if (!m.handle) {
        std::fprintf(stderr, "cannot load %s\n", argv[2]);
        return 2;
    }
    m.initialize = ModuleFunction<PFN_Initialize>(m.handle, "Initialize");
    m.finalize = ModuleFunction<PFN_Finalize>(m.handle, "Finalize");
    const PFN_GetQEB getQEB = ModuleFunction<PFN_GetQEB>(m.handle, "GetQEB");
    if (std::string(argv[1]) == "keys-exhausted") {
        // Every thread-local slot taken before the module's first call: it
        // says once which checks are off, and goes on.
        Expect("qeb: no thread-local slot left for the checked build; off: the counts of references taken by each"
               " file, the report of an object destroyed inside its own QueryInterface");
#if !defined(_WIN32)
        pthread_key_t key;
        while (pthread_key_create(&key, nullptr) == 0) {
        }
#endif
        m.getQEB = getQEB;
        return Run("none", m);
    }
    m.getQEB = [getQEB](IQEB **registry) {
        const HRESULT result = getQEB(registry);
        if (result == S_OK)
            Tallied(*registry, &Tally::getQEB);
        return result;
    };
    return Run(argv[1], m);
}
