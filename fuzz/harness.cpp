// SPDX-License-Identifier: MIT
// Model-based fuzzer of the module: the input is decoded into a sequence of
// calls at the module's boundary (decoder.h: the three entry points, IQEB,
// the IUnknown of everything handed out, and unloading the module), each
// call is made on the real module and on a small model of it (model.h),
// and after every step the result code, every object's reference count,
// the order of the releases the registry made and the results seen by
// re-entrant objects must agree. Any disagreement aborts, which libFuzzer
// reports as a crash.
//
// The module is loaded by path, as a host loads it, so that a step can
// unload it and load it again. It stays loaded from one input to the next;
// its state is reset after every input (everything held is released, then
// Finalize), so no input leaves a registry or a reference behind.
#include "qeb.h"

#include "decoder.h"
#include "model.h"
#include "support/allocation_control.h"
#include "support/module_loader.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace qebfuzz;

// ---------------------------------------------------------------------------
// The program's global allocation functions are the test suite's counting
// ones (tests/support/allocation_control.cpp), which the loaded module uses
// too, so that a step can make the module's next allocation fail as
// exhausted memory does: the ordinary operator new throws std::bad_alloc,
// the non-throwing one returns null.
// ---------------------------------------------------------------------------

// Runs call with the next allocation failing; true if that allocation was
// made (and failed).
template <typename Call>
bool WithoutMemory(Call call)
{
    qebtest::ScopedAllocationFailure fail(1);
    call();
    return qebtest::AllocationFailed();
}

const int kMaxHeld = 16;
const int kMaxSteps = 256;
// Unloading and loading the module takes about a millisecond; more than a
// few per input would slow the fuzzer down to a crawl. Beyond these, the
// step does nothing.
const int kMaxUnloads = 3;

// The step being made (-1 while the input's objects are set up, kMaxSteps
// at the reset after the last step), for the report.
int g_step = -1;

[[noreturn]] void Fail(const char *what, long got, long want)
{
    std::fprintf(stderr, "model mismatch at step %d: %s: got %ld (0x%lx), want %ld (0x%lx)\n", g_step, what,
                 got, static_cast<unsigned long>(got) & 0xFFFFFFFFul, want,
                 static_cast<unsigned long>(want) & 0xFFFFFFFFul);
    std::abort();
}

void Check(const char *what, long got, long want)
{
    if (got != want)
        Fail(what, got, want);
}

// ---------------------------------------------------------------------------
// The module, loaded by path. Loaded at the first input and by every
// kUnloadAndReload step, right after it has been unloaded.
// ---------------------------------------------------------------------------
struct LoadedModule {
    qeb_module handle = nullptr;
    PFN_Initialize Initialize = nullptr;
    PFN_Finalize Finalize = nullptr;
    PFN_GetQEB GetQEB = nullptr;

    void Load()
    {
        Check("module loads", (handle = qeb_load(QEB_FUZZ_MODULE_PATH)) != nullptr, 1);
        Initialize = reinterpret_cast<PFN_Initialize>(qeb_symbol(handle, "Initialize"));
        Finalize = reinterpret_cast<PFN_Finalize>(qeb_symbol(handle, "Finalize"));
        GetQEB = reinterpret_cast<PFN_GetQEB>(qeb_symbol(handle, "GetQEB"));
        Check("module exports its entry points", Initialize && Finalize && GetQEB, 1);
    }
    void Unload()
    {
        Check("module unloads", qeb_unload(handle), 0);
        handle = nullptr;
        Initialize = nullptr;
        Finalize = nullptr;
        GetQEB = nullptr;
        Check("module is gone after its unload", qeb_is_loaded(QEB_FUZZ_MODULE_PATH), 0);
    }
};
LoadedModule g_module;

// Whether the objects write down their releases and call-back results for
// the model: not in the free run (FreeRun below), where a second thread
// calls the module too and no model follows.
bool g_recording = true;

// A call-back running on this thread: call-backs do not nest on a thread,
// so that they do not chain forever.
thread_local bool t_inCallback = false;

// ---------------------------------------------------------------------------
// The real objects. Owned by the harness, never self-deleting, so that a
// count can be read after the last Release; each starts with the harness's
// own reference.
// ---------------------------------------------------------------------------
class FuzzObject : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        if (behaviour == Behaviour::kQueryRegisters || behaviour == Behaviour::kQueryUnregisters ||
            behaviour == Behaviour::kQueryQueries)
            Callback();
        if (!ppv)
            return E_POINTER;
        if (behaviour == Behaviour::kFailingQueryInterface) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(GUID)) == 0)
            *ppv = static_cast<IUnknown *>(this);
        else if (std::memcmp(&iid, &IID_ISecond, sizeof(GUID)) == 0)
            *ppv = &second;
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ++count;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        const int value = ++count;
        if (behaviour == Behaviour::kAddRefRegisters || behaviour == Behaviour::kAddRefUnregisters ||
            behaviour == Behaviour::kAddRefQueries)
            Callback();
        return static_cast<ULONG>(value);
    }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseVia(0); }

    ULONG ReleaseVia(int through)
    {
        if (g_recording) {
            // The record's own allocation must not take a failure armed
            // for the module.
            qebtest::AllocationFailureHeldBack heldBack;
            record->releases.push_back(index * 2 + through);
        }
        const int value = --count;
        if (behaviour == Behaviour::kReleaseQueries || behaviour == Behaviour::kReleaseUnregisters)
            Callback();
        return static_cast<ULONG>(value);
    }

    void Callback()
    {
        if (t_inCallback)
            return;
        t_inCallback = true;
        IQEB *registry = nullptr;
        HRESULT hr = g_module.GetQEB(&registry);
        if (hr == S_OK) {
            const GUID &key = kKeys[probe];
            switch (behaviour) {
            case Behaviour::kReleaseQueries:
            case Behaviour::kQueryQueries:
            case Behaviour::kAddRefQueries: {
                IUnknown *found = nullptr;
                hr = registry->QueryObject(key, &found);
                if (hr == S_OK)
                    found->Release();
                break;
            }
            case Behaviour::kQueryRegisters:
                hr = registry->RegisterObject(key, this);
                break;
            case Behaviour::kAddRefRegisters:
                hr = registry->RegisterObject(key, next);
                break;
            case Behaviour::kReleaseUnregisters:
            case Behaviour::kQueryUnregisters:
            case Behaviour::kAddRefUnregisters:
                hr = registry->UnregisterObject(key);
                break;
            case Behaviour::kPlain:
            case Behaviour::kFailingQueryInterface:
            case Behaviour::kCount:
                break;
            }
            registry->Release();
        }
        if (g_recording) {
            qebtest::AllocationFailureHeldBack heldBack;
            record->callbackResults.push_back(hr);
        }
        t_inCallback = false;
    }

    struct Second : public IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
        {
            return owner->QueryInterface(iid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner->ReleaseVia(1); }
        FuzzObject *owner = nullptr;
    };

    int index = 0;
    FuzzObject *next = nullptr; // the object an AddRef registers
    std::atomic<int> count{1};
    Behaviour behaviour = Behaviour::kPlain;
    int probe = 0;
    Record *record = nullptr;
    Second second;
};

// The input's objects, as its first bytes set them up: setups and objects
// kObjectCount each.
void SetUp(Decoder &decoder, ObjectSetup *setups, FuzzObject *objects, Record *record)
{
    for (int i = 0; i < kObjectCount; ++i) {
        setups[i] = decoder.NextObject();
        FuzzObject &object = objects[i];
        object.index = i;
        object.behaviour = setups[i].behaviour;
        object.probe = setups[i].probe;
        object.record = record;
        object.second.owner = &object;
        object.next = &objects[(i + 1) % kObjectCount];
    }
}

// ---------------------------------------------------------------------------
// A sink that keeps its own copy of what it watches from what it is told,
// and counts what it could not apply: a key told as registered twice, or as
// unregistering while absent or with another object. By its index it does
// more inside each delivery: 1 asks the registry for its count, 2
// unadvises itself at its third delivery; neither calls a stored object.
// It holds no reference to the registry: it is told only while the
// registry runs a call, or from Finalize, which holds one.
// ---------------------------------------------------------------------------
int KeyIndex(const GUID &key)
{
    for (int i = 0; i < kKeyCount; ++i)
        if (std::memcmp(&key, &kKeys[i], sizeof key) == 0)
            return i;
    return -1;
}

// Deliveries under way to any sink of the modelled run: never two at once.
int g_inDelivery = 0;
int g_overlaps = 0;

class Mirror final : public IQEBSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--count); }
    void STDMETHODCALLTYPE OnRegistered(GUID key, IUnknown *object) override
    {
        const int index = KeyIndex(key);
        if (index < 0 || !view.emplace(index, object).second)
            ++faults;
        Delivered();
    }
    void STDMETHODCALLTYPE OnUnregistering(GUID key, IUnknown *object) override
    {
        const auto found = view.find(KeyIndex(key));
        if (found == view.end() || found->second != object)
            ++faults;
        else
            view.erase(found);
        Delivered();
    }
    void STDMETHODCALLTYPE OnClosed() override { ++closed; }

    int index = 0;
    int count = 1;     // the harness's own reference, and the registry's
    int registry = -1; // the model's id of the registry advised on, or -1
    int key = 0;       // the key watched, kKeyCount for all
    IQEBWatch *watch = nullptr;
    ULONG cookie = 0;
    std::map<int, IUnknown *> view;
    int faults = 0;
    int closed = 0;
    int deliveries = 0;
    Model *model = nullptr; // told at once when it unadvises itself
    bool gone = false;         // unadvised itself

private:
    void Delivered()
    {
        if (++g_inDelivery != 1)
            ++g_overlaps;
        ++deliveries;
        if (index == 1) {
            ULONG entries = 0;
            if (watch->GetCount(&entries) != S_OK)
                ++faults;
        } else if (index == 2 && deliveries == 3 && !gone) {
            if (watch->Unadvise(cookie) != S_OK)
                ++faults;
            gone = true;
            --model->registries[static_cast<size_t>(registry)].sinks;
        }
        --g_inDelivery;
    }
};

// ---------------------------------------------------------------------------
// The harness: what the fuzzed host holds, the real objects, and the model.
// ---------------------------------------------------------------------------
struct HeldRegistry {
    IUnknown *pointer; // an IQEB, or the registry's identity
    bool isIQEB;
    int id;
};

struct HeldObject {
    IUnknown *pointer;
    int object;
};

IQEB *const kUntouchedRegistry = reinterpret_cast<IQEB *>(0x5A5A);
IUnknown *const kUntouchedObject = reinterpret_cast<IUnknown *>(0xA5A5);

class Harness {
public:
    explicit Harness(Decoder &decoder) : m_decoder(decoder), m_model(SetUpObjects())
    {
        for (int i = 0; i < kSinkCount; ++i)
            m_mirrors[i].index = i;
        g_overlaps = 0;
    }

    void Run()
    {
        for (int step = 0; step < kMaxSteps && !m_decoder.Done(); ++step) {
            g_step = step;
            Make(m_decoder.NextStep());
            CheckState("after a step");
            CheckSinks("an advised sink's count");
        }
        g_step = kMaxSteps;
        Reset();
        CheckSinks("after the reset");
        g_step = -1;
    }

private:
    const ObjectSetup *SetUpObjects()
    {
        SetUp(m_decoder, m_setups, m_objects, &m_record);
        return m_setups;
    }

    IUnknown *ObjectPointer(int object, int through)
    {
        return through ? static_cast<IUnknown *>(&m_objects[object].second)
                       : static_cast<IUnknown *>(&m_objects[object]);
    }

    // The IQEB held by the host that pick chooses, or null when it holds none.
    HeldRegistry *PickIQEB(int pick)
    {
        std::vector<HeldRegistry *> candidates;
        for (HeldRegistry &held : m_registries)
            if (held.isIQEB)
                candidates.push_back(&held);
        return candidates.empty() ? nullptr : candidates[pick % candidates.size()];
    }

    void Make(const DecodedStep &s)
    {
        switch (s.step) {
        case Step::kInitialize: {
            const HRESULT want = m_model.Initialize() ? S_OK : S_FALSE;
            Check("Initialize", g_module.Initialize(), want);
            break;
        }
        case Step::kFinalize:
            m_model.Finalize();
            Check("Finalize", g_module.Finalize(), S_OK);
            break;
        case Step::kGetQEB: {
            if (s.flag) {
                Check("GetQEB(null)", g_module.GetQEB(nullptr), E_POINTER);
                break;
            }
            if (m_registries.size() >= kMaxHeld)
                break;
            IQEB *registry = kUntouchedRegistry;
            const HRESULT hr = g_module.GetQEB(&registry);
            if (m_model.current < 0) {
                Check("GetQEB without registry", hr, E_FAIL);
                Check("GetQEB without registry writes nothing", registry == kUntouchedRegistry, 1);
                break;
            }
            Check("GetQEB", hr, S_OK);
            ++m_model.registries[m_model.current].references;
            Adopt(registry, true, m_model.current);
            break;
        }
        case Step::kRegistryAddRefOrRelease: {
            if (m_registries.empty())
                break;
            const size_t which = s.pick % m_registries.size();
            const HeldRegistry held = m_registries[which];
            if (s.flag) {
                m_registries.erase(m_registries.begin() + which);
                m_model.ReleaseRegistry(held.id);
                Check("registry Release", held.pointer->Release(), m_model.registries[held.id].references);
            } else if (m_registries.size() < kMaxHeld) {
                ++m_model.registries[held.id].references;
                Check("registry AddRef", held.pointer->AddRef(), m_model.registries[held.id].references);
                m_registries.push_back(held);
            }
            break;
        }
        case Step::kRegistryQueryInterface: {
            if (m_registries.empty())
                break;
            const HeldRegistry held = m_registries[s.pick % m_registries.size()];
            if (s.query == Query::kNullOutPointer) {
                Check("registry QueryInterface(null)", held.pointer->QueryInterface(s.iid, nullptr), E_POINTER);
                break;
            }
            const bool known = s.query == Query::kIQEB || s.query == Query::kIUnknown;
            if (known && m_registries.size() >= kMaxHeld)
                break;
            void *out = kUntouchedObject;
            const HRESULT hr = held.pointer->QueryInterface(s.iid, &out);
            if (!known) {
                Check("registry QueryInterface(other)", hr, E_NOINTERFACE);
                Check("registry QueryInterface(other) stores null", out == nullptr, 1);
                break;
            }
            Check("registry QueryInterface", hr, S_OK);
            ++m_model.registries[held.id].references;
            Adopt(static_cast<IUnknown *>(out), s.query == Query::kIQEB, held.id);
            break;
        }
        case Step::kRegisterObject: {
            HeldRegistry *held = PickIQEB(s.pick);
            if (!held)
                break;
            IQEB *registry = static_cast<IQEB *>(held->pointer);
            if (s.through == 2) {
                Check("RegisterObject(null)", registry->RegisterObject(kKeys[s.key], nullptr), E_POINTER);
                break;
            }
            const HRESULT want = m_model.Register(held->id, s.key, s.object, s.through);
            Check("RegisterObject", registry->RegisterObject(kKeys[s.key], ObjectPointer(s.object, s.through)),
                  want);
            break;
        }
        case Step::kUnregisterObject: {
            HeldRegistry *held = PickIQEB(s.pick);
            if (!held)
                break;
            const HRESULT want = m_model.Unregister(held->id, s.key);
            Check("UnregisterObject", static_cast<IQEB *>(held->pointer)->UnregisterObject(kKeys[s.key]), want);
            break;
        }
        case Step::kQueryObject: {
            HeldRegistry *held = PickIQEB(s.pick);
            if (!held)
                break;
            IQEB *registry = static_cast<IQEB *>(held->pointer);
            if (s.flag) {
                Check("QueryObject(null)", registry->QueryObject(kKeys[s.key], nullptr), E_POINTER);
                break;
            }
            if (m_objectsHeld.size() >= kMaxHeld)
                break;
            int found;
            const HRESULT want = m_model.Query(held->id, s.key, &found);
            IUnknown *out = kUntouchedObject;
            Check("QueryObject", registry->QueryObject(kKeys[s.key], &out), want);
            if (want == E_FAIL)
                Check("QueryObject on an absent key writes nothing", out == kUntouchedObject, 1);
            else if (want != S_OK)
                Check("QueryObject passes the object's failure on", out == nullptr, 1);
            else {
                Check("QueryObject gives the object's IUnknown", out == ObjectPointer(found, 0), 1);
                m_objectsHeld.push_back(HeldObject{out, found});
            }
            break;
        }
        case Step::kObjectAddRefOrRelease: {
            if (m_objectsHeld.empty())
                break;
            const size_t which = s.pick % m_objectsHeld.size();
            const HeldObject held = m_objectsHeld[which];
            if (s.flag) {
                m_objectsHeld.erase(m_objectsHeld.begin() + which);
                m_model.ReleaseObject(held.object, 0);
                held.pointer->Release();
            } else if (m_objectsHeld.size() < kMaxHeld) {
                m_model.AddRefObject(held.object);
                held.pointer->AddRef();
                m_objectsHeld.push_back(held);
            }
            break;
        }
        case Step::kInitializeThenFinalize: // a registry with nothing in it
            Make(DecodedStep{Step::kInitialize});
            Make(DecodedStep{Step::kFinalize});
            break;
        case Step::kFinalizeTwice:
            Make(DecodedStep{Step::kFinalize});
            Make(DecodedStep{Step::kFinalize});
            break;
        case Step::kRegistryCount: { // read through an AddRef/Release pair
            if (m_registries.empty())
                break;
            const HeldRegistry held = m_registries[s.pick % m_registries.size()];
            const long references = m_model.registries[held.id].references;
            Check("registry count (AddRef)", held.pointer->AddRef(), references + 1);
            Check("registry count (Release)", held.pointer->Release(), references);
            break;
        }
        case Step::kInitializeWithoutMemory: { // no registry results, or S_FALSE with one
            HRESULT hr = S_OK;
            const bool failed = WithoutMemory([&] { hr = g_module.Initialize(); });
            Check("Initialize without memory", hr, m_model.current < 0 ? E_OUTOFMEMORY : S_FALSE);
            Check("Initialize without memory allocated", failed, m_model.current < 0);
            break;
        }
        case Step::kRegisterObjectWithoutMemory: { // the table stays as it was
            HeldRegistry *held = PickIQEB(s.pick);
            if (!held)
                break;
            bool wantFailed = false;
            const HRESULT want = m_model.RegisterWithoutMemory(held->id, s.key, s.object, s.through, &wantFailed);
            IQEB *registry = static_cast<IQEB *>(held->pointer);
            HRESULT hr = S_OK;
            const bool failed = WithoutMemory(
                [&] { hr = registry->RegisterObject(kKeys[s.key], ObjectPointer(s.object, s.through)); });
            Check("RegisterObject without memory", hr, want);
            Check("RegisterObject without memory allocated", failed, wantFailed);
            break;
        }
        case Step::kUnloadAndReload:
            if (m_unloads < kMaxUnloads) {
                ++m_unloads;
                UnloadAndReload();
            }
            break;
        case Step::kAdvise: {
            HeldRegistry *held = PickIQEB(s.pick);
            Mirror &mirror = m_mirrors[s.sink];
            if (!held || mirror.registry >= 0)
                break;
            IQEBWatch *watch = nullptr;
            Check("QueryInterface(IID_IQEBWatch)",
                  held->pointer->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&watch)), S_OK);
            watch->Release(); // the host holds the registry meanwhile
            ModelRegistry &registry = m_model.registries[held->id];
            mirror.registry = held->id;
            mirror.key = s.key;
            mirror.watch = watch;
            mirror.view.clear();
            mirror.deliveries = 0;
            mirror.gone = false;
            mirror.closed = 0;
            ++registry.sinks;
            mirror.model = &m_model;
            Check("Advise", watch->Advise(s.key < kKeyCount ? &kKeys[s.key] : nullptr, &mirror, &mirror.cookie),
                  S_OK);
            break;
        }
        case Step::kUnadvise: {
            Mirror &mirror = m_mirrors[s.sink];
            if (mirror.registry < 0 || mirror.gone || !m_model.registries[mirror.registry].alive)
                break;
            Check("Unadvise", mirror.watch->Unadvise(mirror.cookie), S_OK);
            --m_model.registries[mirror.registry].sinks;
            mirror.registry = -1;
            break;
        }
        case Step::kSnapshot: {
            HeldRegistry *held = PickIQEB(s.pick);
            if (!held)
                break;
            IQEBWatch *watch = nullptr;
            Check("QueryInterface(IID_IQEBWatch)",
                  held->pointer->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&watch)), S_OK);
            IQEBSnapshot *snapshot = nullptr;
            const std::vector<std::pair<int, ModelEntry>> taken = m_model.Snapshot(held->id);
            Check("GetSnapshot", watch->GetSnapshot(&snapshot), S_OK);
            watch->Release();
            ULONG count = 0;
            Check("snapshot's GetCount", snapshot->GetCount(&count), S_OK);
            Check("snapshot's count", static_cast<long>(count), static_cast<long>(taken.size()));
            for (ULONG i = 0; i < count && i < taken.size(); ++i) {
                GUID key{};
                Check("snapshot's GetEntry", snapshot->GetEntry(i, &key, nullptr), S_OK);
                Check("snapshot's key", KeyIndex(key), taken[i].first);
            }
            // Released greatest key first.
            for (auto entry = taken.rbegin(); entry != taken.rend(); ++entry)
                m_model.ReleaseObject(entry->second.object, entry->second.through);
            snapshot->Release();
            break;
        }
        case Step::kCount:
            break;
        }
    }

    // After each step: each sink's copy is what the model holds; one whose
    // registry is gone, or that unadvised itself, holds only the harness's
    // reference.
    void CheckSinks(const char *when)
    {
        Check("two deliveries at once", g_overlaps, 0);
        for (Mirror &mirror : m_mirrors) {
            Check("what a sink could not apply", mirror.faults, 0);
            if (mirror.registry < 0) {
                Check("an unadvised sink's count", mirror.count, 1);
                continue;
            }
            const ModelRegistry &registry = m_model.registries[mirror.registry];
            if (!registry.alive || mirror.gone) {
                Check("a sink released by its registry", mirror.count, 1);
                mirror.registry = -1;
                continue;
            }
            Check(when, mirror.count, 2);
            Check("a sink told closed", mirror.closed, registry.closed ? 1 : 0);
            std::map<int, IUnknown *> expected;
            for (const auto &entry : registry.entries)
                if (mirror.key == kKeyCount || mirror.key == entry.first)
                    expected[entry.first] = ObjectPointer(entry.second.object, entry.second.through);
            Check("a sink's copy of the table", mirror.view == expected, 1);
        }
    }

    // The host releases every registry pointer it holds, as it must before
    // it unloads the module, and unloads it: if Finalize has not come, the
    // module's unload releases the registry as Finalize does, the slot
    // reading empty first, so the objects released by its destruction, and
    // their call-backs, come in the model's order. Afterwards no registry
    // is left, the module is gone from the process, and loaded again it
    // starts without a registry.
    void UnloadAndReload()
    {
        ReleaseHeldRegistries();
        m_model.Finalize();
        g_module.Unload();
        CheckState("after the unload");
        for (const ModelRegistry &registry : m_model.registries)
            Check("every registry destroyed by the unload", registry.alive, 0);
        g_module.Load();
        IQEB *registry = kUntouchedRegistry;
        Check("no registry after loading again", g_module.GetQEB(&registry), E_FAIL);
    }

    // Takes over a registry pointer handed out with a reference; every
    // registry hands out one IQEB pointer and one identity, always the same
    // and never the same as each other.
    void Adopt(IUnknown *pointer, bool isIQEB, int id)
    {
        ModelRegistry &registry = m_model.registries[id];
        if (isIQEB) {
            if (!registry.pointer)
                registry.pointer = static_cast<IQEB *>(pointer);
            Check("the registry's IQEB pointer stays the same", pointer == registry.pointer, 1);
        } else {
            if (!registry.identity)
                registry.identity = pointer;
            Check("the registry's identity stays the same", pointer == registry.identity, 1);
        }
        if (registry.pointer && registry.identity)
            Check("identity differs from IQEB", static_cast<void *>(registry.identity) ==
                                                    static_cast<void *>(registry.pointer), 0);
        m_registries.push_back(HeldRegistry{pointer, isIQEB, id});
    }

    void CheckState(const char *when)
    {
        for (int i = 0; i < kObjectCount; ++i)
            Check(when, m_objects[i].count, m_model.counts[i]);
        Check("number of releases", static_cast<long>(m_record.releases.size()),
              static_cast<long>(m_model.record.releases.size()));
        for (size_t i = 0; i < m_record.releases.size(); ++i)
            Check("release order (object * 2 + through the second interface)", m_record.releases[i],
                  m_model.record.releases[i]);
        Check("number of call-backs", static_cast<long>(m_record.callbackResults.size()),
              static_cast<long>(m_model.record.callbackResults.size()));
        for (size_t i = 0; i < m_record.callbackResults.size(); ++i)
            Check("call-back result", m_record.callbackResults[i], m_model.record.callbackResults[i]);
    }

    // Last held first, each compared with the model as it goes.
    void ReleaseHeldRegistries()
    {
        while (!m_registries.empty()) {
            const HeldRegistry held = m_registries.back();
            m_registries.pop_back();
            m_model.ReleaseRegistry(held.id);
            Check("registry Release by the host", held.pointer->Release(), m_model.registries[held.id].references);
            CheckState("releasing held registries");
        }
    }

    // Everything the host holds is released and the module finalised:
    // afterwards no registry is left and every object holds only the
    // harness's own reference.
    void Reset()
    {
        while (!m_objectsHeld.empty()) {
            const HeldObject held = m_objectsHeld.back();
            m_objectsHeld.pop_back();
            m_model.ReleaseObject(held.object, 0);
            held.pointer->Release();
            CheckState("releasing held objects");
        }
        ReleaseHeldRegistries();
        Make(DecodedStep{Step::kFinalize});
        CheckState("after the last Finalize");
        for (const ModelRegistry &registry : m_model.registries)
            Check("every registry destroyed", registry.alive, 0);
        for (int i = 0; i < kObjectCount; ++i)
            Check("only the harness's reference left", m_objects[i].count, 1);
        IQEB *registry = kUntouchedRegistry;
        Check("no registry after the reset", g_module.GetQEB(&registry), E_FAIL);
    }

    Decoder &m_decoder;
    ObjectSetup m_setups[kObjectCount];
    Record m_record;
    FuzzObject m_objects[kObjectCount];
    Model m_model;
    Mirror m_mirrors[kSinkCount];
    std::vector<HeldRegistry> m_registries;
    std::vector<HeldObject> m_objectsHeld;
    int m_unloads = 0;
};

// ---------------------------------------------------------------------------
// The free run: the same input once more, on objects that delete
// themselves as well as on the harness's own, while a second thread calls
// GetQEB, Initialize and Finalize. No model can follow two threads, so it
// checks what holds whatever the order: every result is one its call may
// give, nothing is used after it is gone (the sanitizers), and at the end,
// once everything held is released and the module finalised, every
// self-deleting object is destroyed, exactly once, and every one of the
// harness's objects holds only the harness's reference.
// ---------------------------------------------------------------------------

// The self-deleting objects alive.
std::atomic<int> g_selfDeletingAlive{0};

[[noreturn]] void FailFree(const char *what, long got)
{
    std::fprintf(stderr, "free run, step %d: %s: got %ld (0x%lx)\n", g_step, what, got,
                 static_cast<unsigned long>(got) & 0xFFFFFFFFul);
    std::abort();
}

void Expect(const char *what, bool holds, long got = 0)
{
    if (!holds)
        FailFree(what, got);
}

// A component as a real one is: created with one reference, its creator's,
// which the creator hands to the registry and lets go of, so that the
// registry holds the only one; destroyed by the Release that takes its
// count to 0. It calls GetQEB and one registry operation on the key it
// probes from its AddRef, its Release, its QueryInterface (as its setup
// says) and its destructor. A call that may take its last reference away
// (an UnregisterObject of the key it is stored under) is made while it
// holds a reference of its own: Release calls back before it lets go of
// the caller's reference, QueryInterface holds one across its call-back.
class SelfDeletingObject final : public IUnknown {
public:
    SelfDeletingObject(Behaviour behaviour, int probe) : m_behaviour(behaviour), m_probe(probe)
    {
        ++g_selfDeletingAlive;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        Alive();
        // Held across the call-back and the answer: the call-back may take
        // away the reference the caller counts on (its own key removed).
        // Once let go of, the object is not touched again.
        const bool callsBack = m_behaviour == Behaviour::kQueryRegisters ||
                               m_behaviour == Behaviour::kQueryUnregisters || m_behaviour == Behaviour::kQueryQueries;
        if (callsBack) {
            AddRef();
            Callback(false);
        }
        HRESULT hr = S_OK;
        if (!ppv) {
            hr = E_POINTER;
        } else if (m_behaviour == Behaviour::kFailingQueryInterface ||
                   std::memcmp(&iid, &IID_IUnknown, sizeof(GUID)) != 0) {
            *ppv = nullptr;
            hr = E_NOINTERFACE;
        } else {
            *ppv = static_cast<IUnknown *>(this);
            AddRef();
        }
        if (callsBack)
            Release();
        return hr;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        Alive();
        const int value = ++m_count;
        if (m_behaviour == Behaviour::kAddRefRegisters || m_behaviour == Behaviour::kAddRefUnregisters ||
            m_behaviour == Behaviour::kAddRefQueries)
            Callback(false); // the reference just added keeps it
        return static_cast<ULONG>(value);
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        Alive();
        if (m_behaviour == Behaviour::kReleaseQueries || m_behaviour == Behaviour::kReleaseUnregisters)
            Callback(false); // still holding the caller's reference
        const int value = --m_count;
        Expect("self-deleting object released below 0", value >= 0, value);
        if (value == 0)
            delete this;
        return static_cast<ULONG>(value);
    }

private:
    ~SelfDeletingObject()
    {
        Callback(true);
        m_magic = 0;
        --g_selfDeletingAlive;
    }

    void Alive() const { Expect("self-deleting object called after its destruction", m_magic == kMagic, m_magic); }

    // dying: from the destructor, where it neither stores nor adds a
    // reference to itself.
    void Callback(bool dying)
    {
        if (t_inCallback)
            return;
        t_inCallback = true;
        IQEB *registry = kUntouchedRegistry;
        const HRESULT got = g_module.GetQEB(&registry);
        Expect("GetQEB from a call-back", got == S_OK || (got == E_FAIL && registry == kUntouchedRegistry), got);
        if (got == S_OK) {
            const GUID &key = kKeys[m_probe];
            HRESULT hr = S_OK;
            switch (m_behaviour) {
            case Behaviour::kQueryRegisters:
            case Behaviour::kAddRefRegisters:
                if (!dying) {
                    hr = registry->RegisterObject(key, this);
                    Expect("RegisterObject from a call-back", hr == S_OK || hr == S_FALSE, hr);
                    break;
                }
                [[fallthrough]];
            case Behaviour::kReleaseQueries:
            case Behaviour::kQueryQueries:
            case Behaviour::kAddRefQueries:
            case Behaviour::kPlain:
            case Behaviour::kFailingQueryInterface:
            case Behaviour::kCount: {
                IUnknown *found = kUntouchedObject;
                hr = registry->QueryObject(key, &found);
                if (hr == S_OK)
                    found->Release();
                else
                    Expect("QueryObject from a call-back", hr == E_FAIL ? found == kUntouchedObject
                                                                        : hr == E_NOINTERFACE && !found,
                           hr);
                break;
            }
            case Behaviour::kReleaseUnregisters:
            case Behaviour::kQueryUnregisters:
            case Behaviour::kAddRefUnregisters:
                hr = registry->UnregisterObject(key);
                Expect("UnregisterObject from a call-back", hr == S_OK || hr == S_FALSE, hr);
                break;
            }
            registry->Release();
        }
        t_inCallback = false;
    }

    static const int kMagic = 0x5E1F;
    const Behaviour m_behaviour;
    const int m_probe;
    std::atomic<int> m_count{1};
    int m_magic = kMagic;
};

// The second thread: GetQEB (with a lookup through what it gave, or a
// snapshot walked through and a sink advised and unadvised), Initialize and
// Finalize in turns, as long as the main thread runs the input, for at most
// kOtherCalls calls.
const int kOtherCalls = 2000;

// A sink that only counts, advised by the second thread beside the main
// thread's changes, deliveries and Finalize.
class CountingSink final : public IQEBSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--count); }
    void STDMETHODCALLTYPE OnRegistered(GUID, IUnknown *) override { ++told; }
    void STDMETHODCALLTYPE OnUnregistering(GUID, IUnknown *) override { ++told; }
    void STDMETHODCALLTYPE OnClosed() override { ++told; }

    std::atomic<int> count{1};
    std::atomic<int> told{0};
};

// Through the registry's IQEBWatch: a snapshot, each entry read with its
// object, and a sink advised for every key, told what is there, unadvised.
void WatchOnTheSecondThread(IQEB *registry)
{
    IQEBWatch *watch = nullptr;
    Expect("IQEBWatch on the second thread",
           registry->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&watch)) == S_OK);
    IQEBSnapshot *snapshot = nullptr;
    if (watch->GetSnapshot(&snapshot) == S_OK) {
        ULONG count = 0;
        snapshot->GetCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            GUID key{};
            IUnknown *object = nullptr;
            Expect("a snapshot's entry", snapshot->GetEntry(i, &key, &object) == S_OK);
            object->Release();
        }
        snapshot->Release();
    }
    CountingSink sink;
    ULONG cookie = 0;
    if (watch->Advise(nullptr, &sink, &cookie) == S_OK)
        Expect("Unadvise on the second thread", watch->Unadvise(cookie) == S_OK);
    watch->Release();
    // A "closed" from a Finalize on the main thread may still be running
    // into it, having picked it before Unadvise: it holds a reference.
    while (sink.count != 1)
        std::this_thread::yield();
}

void OtherThread(const std::atomic<bool> &stop, uint8_t pattern)
{
    for (int call = 0; call < kOtherCalls && !stop; ++call) {
        switch ((call + pattern) % 6) {
        case 0:
        case 3: {
            IQEB *registry = kUntouchedRegistry;
            const HRESULT hr = g_module.GetQEB(&registry);
            Expect("GetQEB on the second thread", hr == S_OK || (hr == E_FAIL && registry == kUntouchedRegistry), hr);
            if (hr == S_OK) {
                if (call % 4 == 0) {
                    WatchOnTheSecondThread(registry);
                } else {
                    IUnknown *found = nullptr;
                    if (registry->QueryObject(kKeys[(call + pattern) % kKeyCount], &found) == S_OK)
                        found->Release();
                }
                registry->Release();
            }
            break;
        }
        case 1: {
            const HRESULT hr = g_module.Initialize();
            Expect("Initialize on the second thread", hr == S_OK || hr == S_FALSE, hr);
            break;
        }
        case 4:
            if (pattern & 1)
                break; // fewer Finalize calls in half the inputs
            [[fallthrough]];
        case 5:
            Expect("Finalize on the second thread", g_module.Finalize() == S_OK);
            break;
        default:
            std::this_thread::yield();
            break;
        }
    }
}

class FreeRun {
public:
    FreeRun(const uint8_t *data, size_t size) : m_decoder(data, size)
    {
        SetUp(m_decoder, m_setups, m_objects, &m_record);
        m_pattern = size ? data[0] : 0;
    }

    void Run()
    {
        g_recording = false;
        std::atomic<bool> stop{false};
        std::thread other(OtherThread, std::cref(stop), m_pattern);
        for (int step = 0; step < kMaxSteps && !m_decoder.Done(); ++step) {
            g_step = step;
            Make(m_decoder.NextStep());
        }
        stop = true;
        other.join();
        g_step = kMaxSteps;
        for (HeldObject &held : m_objectsHeld)
            held.pointer->Release();
        for (IQEB *registry : m_registries)
            registry->Release();
        Expect("Finalize at the end", g_module.Finalize() == S_OK);
        // The objects released by Finalize find no registry: none is made.
        IQEB *registry = kUntouchedRegistry;
        Expect("no registry after the free run", g_module.GetQEB(&registry) == E_FAIL);
        Expect("every self-deleting object destroyed", g_selfDeletingAlive == 0, g_selfDeletingAlive);
        for (int i = 0; i < kObjectCount; ++i)
            Expect("only the harness's reference left", m_objects[i].count == 1, m_objects[i].count);
        g_recording = true;
        g_step = -1;
    }

private:
    IQEB *Pick(int pick) { return m_registries.empty() ? nullptr : m_registries[pick % m_registries.size()]; }

    void Make(const DecodedStep &s)
    {
        switch (s.step) {
        case Step::kInitialize:
        case Step::kInitializeThenFinalize: {
            const HRESULT hr = g_module.Initialize();
            Expect("Initialize", hr == S_OK || hr == S_FALSE, hr);
            if (s.step == Step::kInitializeThenFinalize)
                Expect("Finalize", g_module.Finalize() == S_OK);
            break;
        }
        case Step::kFinalize:
        case Step::kFinalizeTwice:
            Expect("Finalize", g_module.Finalize() == S_OK);
            break;
        case Step::kGetQEB: {
            if (m_registries.size() >= kMaxHeld)
                break;
            IQEB *registry = kUntouchedRegistry;
            const HRESULT hr = g_module.GetQEB(s.flag ? nullptr : &registry);
            if (s.flag) {
                Expect("GetQEB(null)", hr == E_POINTER, hr);
                break;
            }
            Expect("GetQEB", hr == S_OK || (hr == E_FAIL && registry == kUntouchedRegistry), hr);
            if (hr == S_OK)
                m_registries.push_back(registry);
            break;
        }
        case Step::kRegistryAddRefOrRelease:
        case Step::kRegistryCount:
        case Step::kRegistryQueryInterface: {
            if (m_registries.empty())
                break;
            const size_t which = s.pick % m_registries.size();
            if (s.step == Step::kRegistryAddRefOrRelease && s.flag) {
                m_registries[which]->Release();
                m_registries.erase(m_registries.begin() + which);
            } else if (m_registries.size() < kMaxHeld) {
                void *out = nullptr;
                Expect("registry QueryInterface",
                       m_registries[which]->QueryInterface(IID_IQEB, &out) == S_OK && out == m_registries[which]);
                m_registries.push_back(static_cast<IQEB *>(out));
            }
            break;
        }
        case Step::kRegisterObject:
        case Step::kRegisterObjectWithoutMemory: {
            IQEB *registry = Pick(s.pick);
            if (!registry)
                break;
            if (s.through == 2 || s.step == Step::kRegisterObjectWithoutMemory) {
                // A self-deleting object, behaving as the object named does,
                // which the registry alone holds once this step is done.
                const ObjectSetup &setup = m_setups[s.object];
                auto *object = new SelfDeletingObject(setup.behaviour, setup.probe);
                const HRESULT hr = registry->RegisterObject(kKeys[s.key], object);
                Expect("RegisterObject of a self-deleting object", hr == S_OK || hr == S_FALSE, hr);
                object->Release();
                break;
            }
            IUnknown *pointer = s.through ? static_cast<IUnknown *>(&m_objects[s.object].second)
                                          : static_cast<IUnknown *>(&m_objects[s.object]);
            const HRESULT hr = registry->RegisterObject(kKeys[s.key], pointer);
            Expect("RegisterObject", hr == S_OK || hr == S_FALSE, hr);
            break;
        }
        case Step::kUnregisterObject: {
            if (IQEB *registry = Pick(s.pick)) {
                const HRESULT hr = registry->UnregisterObject(kKeys[s.key]);
                Expect("UnregisterObject", hr == S_OK || hr == S_FALSE, hr);
            }
            break;
        }
        case Step::kQueryObject: {
            IQEB *registry = Pick(s.pick);
            if (!registry || m_objectsHeld.size() >= kMaxHeld)
                break;
            IUnknown *out = kUntouchedObject;
            const HRESULT hr = registry->QueryObject(kKeys[s.key], &out);
            if (hr == S_OK)
                m_objectsHeld.push_back(HeldObject{out, 0});
            else
                Expect("QueryObject", hr == E_FAIL ? out == kUntouchedObject : hr == E_NOINTERFACE && !out, hr);
            break;
        }
        case Step::kObjectAddRefOrRelease: {
            if (m_objectsHeld.empty())
                break;
            const size_t which = s.pick % m_objectsHeld.size();
            if (s.flag) {
                m_objectsHeld[which].pointer->Release();
                m_objectsHeld.erase(m_objectsHeld.begin() + which);
            } else if (m_objectsHeld.size() < kMaxHeld) {
                m_objectsHeld[which].pointer->AddRef();
                m_objectsHeld.push_back(m_objectsHeld[which]);
            }
            break;
        }
        case Step::kInitializeWithoutMemory: // an allocation failure would hit the other thread too
        case Step::kUnloadAndReload:         // not while another thread is inside the module
        case Step::kAdvise:
        case Step::kUnadvise:
        case Step::kSnapshot:
        case Step::kCount:
            break;
        }
    }

    Decoder m_decoder;
    ObjectSetup m_setups[kObjectCount];
    Record m_record;
    FuzzObject m_objects[kObjectCount];
    std::vector<IQEB *> m_registries;
    std::vector<HeldObject> m_objectsHeld;
    uint8_t m_pattern = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_module.handle)
        g_module.Load();
    Decoder decoder(data, size);
    Harness harness(decoder);
    harness.Run();
    FreeRun free(data, size);
    free.Run();
    return 0;
}
