// Model-based fuzzer of the module: the input is decoded into a sequence of
// calls at the module's boundary (the three entry points, IQEB and the
// IUnknown of everything handed out), each call is made on the real module
// and on a small model of it written here, and after every step the result
// code, every object's reference count, the order of the releases the
// registry made and the results seen by re-entrant objects must agree.
// Any disagreement aborts, which libFuzzer reports as a crash.
//
// Input: one byte per fuzz object first (how it misbehaves and which key
// its call-backs use), then steps, each an operation byte followed by the
// bytes its arguments take; past the end every byte reads 0. Besides the
// calls above, steps pass null pointers, identifiers one byte away from
// known ones, and run Initialize and RegisterObject with the module's next
// allocation failing.
//
// The module is compiled into this program; its state is reset after every
// input (everything held is released, then Finalize), so no input leaves a
// registry or a reference behind for the next one.
#include "qeb.h"

#include "support/allocation_control.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The program's global allocation functions are the test suite's counting
// ones (tests/support/allocation_control.cpp), so that a step can make the
// module's next allocation fail as exhausted memory does: the ordinary
// operator new throws std::bad_alloc, the non-throwing one returns null.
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

// ---------------------------------------------------------------------------
// The key pool, in ascending registry order: the all-zero key, keys that
// differ in a single byte, high bits in every field, and Data4 halves that
// sort as little-endian words (01 00 00 00 before 00 01 00 00).
// ---------------------------------------------------------------------------
const GUID kKeys[] = {
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    {0x00000000, 0x0000, 0x0000, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0001, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x8000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0001, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x8000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000001, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x80000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};
const int kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// A second interface of the fuzz objects. {5B0F3C1E-9A47-4D2B-8E61-0C3D7A9F2B14}
const GUID IID_ISecond = {0x5B0F3C1E, 0x9A47, 0x4D2B, {0x8E, 0x61, 0x0C, 0x3D, 0x7A, 0x9F, 0x2B, 0x14}};

const int kObjectCount = 6;
const int kMaxHeld = 16;
const int kMaxSteps = 256;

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

// How an object misbehaves, within the rules. The re-entrant ones call
// GetQEB and then one registry operation on the key they probe; they do it
// only when no such call-back is already running, so that call-backs do
// not chain forever.
enum Behaviour {
    kPlain,
    kFailingQueryInterface, // every QueryInterface stores null, E_NOINTERFACE
    kReleaseQueries,        // each Release: QueryObject(probe), release what came
    kReleaseUnregisters,    // each Release: UnregisterObject(probe)
    kQueryRegisters,        // each QueryInterface: RegisterObject(probe, self)
    kQueryUnregisters,      // each QueryInterface: UnregisterObject(probe)
    kBehaviourCount
};

// What every party writes down: the releases the objects received, in
// order (object * 2, + 1 when made through the second interface), and the
// results that re-entrant objects saw.
struct Record {
    std::vector<int> releases;
    std::vector<HRESULT> callbackResults;
    bool inCallback = false;
};

// ---------------------------------------------------------------------------
// The real objects. Owned by the harness, never self-deleting, so that a
// count can be read after the last Release; each starts with the harness's
// own reference.
// ---------------------------------------------------------------------------
class FuzzObject : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        if (behaviour == kQueryRegisters || behaviour == kQueryUnregisters)
            Callback();
        if (!ppv)
            return E_POINTER;
        if (behaviour == kFailingQueryInterface) {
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
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseVia(0); }

    ULONG ReleaseVia(int through)
    {
        record->releases.push_back(index * 2 + through);
        const int value = --count;
        if (behaviour == kReleaseQueries || behaviour == kReleaseUnregisters)
            Callback();
        return static_cast<ULONG>(value);
    }

    void Callback()
    {
        if (record->inCallback)
            return;
        record->inCallback = true;
        IQEB *registry = nullptr;
        HRESULT hr = GetQEB(&registry);
        if (hr == S_OK) {
            const GUID &key = kKeys[probe];
            switch (behaviour) {
            case kReleaseQueries: {
                IUnknown *found = nullptr;
                hr = registry->QueryObject(key, &found);
                if (hr == S_OK)
                    found->Release();
                break;
            }
            case kQueryRegisters:
                hr = registry->RegisterObject(key, this);
                break;
            default:
                hr = registry->UnregisterObject(key);
                break;
            }
            registry->Release();
        }
        record->callbackResults.push_back(hr);
        record->inCallback = false;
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
    int count = 1;
    Behaviour behaviour = kPlain;
    int probe = 0;
    Record *record = nullptr;
    Second second;
};

// ---------------------------------------------------------------------------
// The model.
// ---------------------------------------------------------------------------
struct ModelEntry {
    int object;
    int through; // 0: registered as its IUnknown, 1: through the second interface
};

struct ModelRegistry {
    int references = 0;
    bool alive = false;
    std::map<int, ModelEntry> entries; // key index; the pool is in registry order
    IQEB *pointer = nullptr;           // as first handed out
    IUnknown *identity = nullptr;
};

class Model {
public:
    Model(const Behaviour *behaviours, const int *probes)
    {
        for (int i = 0; i < kObjectCount; ++i) {
            m_behaviour[i] = behaviours[i];
            m_probe[i] = probes[i];
            counts[i] = 1;
        }
    }

    int NewRegistry()
    {
        registries.emplace_back();
        registries.back().alive = true;
        registries.back().references = 1;
        return static_cast<int>(registries.size()) - 1;
    }

    void ReleaseRegistry(int id)
    {
        ModelRegistry &registry = registries[id];
        if (--registry.references > 0)
            return;
        // Destroyed: every object released once, greatest key first.
        registry.alive = false;
        while (!registry.entries.empty()) {
            auto last = std::prev(registry.entries.end());
            const ModelEntry entry = last->second;
            registry.entries.erase(last);
            ReleaseObject(entry.object, entry.through);
        }
    }

    void ReleaseObject(int object, int through)
    {
        record.releases.push_back(object * 2 + through);
        --counts[object];
        if (m_behaviour[object] == kReleaseQueries || m_behaviour[object] == kReleaseUnregisters)
            Callback(object);
    }

    // The object's QueryInterface for IID_IUnknown; true when it hands out a
    // reference.
    HRESULT QueryObjectInterface(int object)
    {
        if (m_behaviour[object] == kQueryRegisters || m_behaviour[object] == kQueryUnregisters)
            Callback(object);
        if (m_behaviour[object] == kFailingQueryInterface)
            return E_NOINTERFACE;
        ++counts[object];
        return S_OK;
    }

    HRESULT Register(int id, int key, int object, int through)
    {
        ModelRegistry &registry = registries[id];
        if (registry.entries.count(key))
            return S_FALSE;
        registry.entries[key] = ModelEntry{object, through};
        ++counts[object];
        return S_OK;
    }

    HRESULT Unregister(int id, int key)
    {
        ModelRegistry &registry = registries[id];
        auto position = registry.entries.find(key);
        if (position == registry.entries.end())
            return S_FALSE;
        const ModelEntry entry = position->second;
        registry.entries.erase(position); // unlinked before the release
        ReleaseObject(entry.object, entry.through);
        return S_OK;
    }

    // Gives the object or -1 in *found.
    HRESULT Query(int id, int key, int *found)
    {
        *found = -1;
        ModelRegistry &registry = registries[id];
        auto position = registry.entries.find(key);
        if (position == registry.entries.end())
            return E_FAIL;
        const int object = position->second.object;
        const HRESULT hr = QueryObjectInterface(object);
        if (hr == S_OK)
            *found = object;
        return hr;
    }

    void Callback(int object)
    {
        if (record.inCallback)
            return;
        record.inCallback = true;
        HRESULT hr = E_FAIL;
        if (current >= 0) {
            const int id = current;
            ++registries[id].references;
            const int key = m_probe[object];
            switch (m_behaviour[object]) {
            case kReleaseQueries: {
                int found;
                hr = Query(id, key, &found);
                if (hr == S_OK)
                    ReleaseObject(found, 0);
                break;
            }
            case kQueryRegisters:
                hr = Register(id, key, object, 0);
                break;
            default:
                hr = Unregister(id, key);
                break;
            }
            ReleaseRegistry(id);
        }
        record.callbackResults.push_back(hr);
        record.inCallback = false;
    }

    int current = -1; // the registry in the module's slot
    std::vector<ModelRegistry> registries;
    int counts[kObjectCount];
    Record record;

private:
    Behaviour m_behaviour[kObjectCount];
    int m_probe[kObjectCount];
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

class Input {
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_position >= m_size; }
    // Past the end every byte reads 0.
    uint8_t Byte() { return m_position < m_size ? m_data[m_position++] : 0; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_position = 0;
};

IQEB *const kUntouchedRegistry = reinterpret_cast<IQEB *>(0x5A5A);
IUnknown *const kUntouchedObject = reinterpret_cast<IUnknown *>(0xA5A5);

class Harness {
public:
    Harness(Input &input) : m_input(input), m_model(SetUpObjects(), m_probes) {}

    void Run()
    {
        for (int step = 0; step < kMaxSteps && !m_input.Empty(); ++step) {
            g_step = step;
            Step(m_input.Byte() % 14);
            CheckState("after a step");
        }
        g_step = kMaxSteps;
        Reset();
        g_step = -1;
    }

private:
    const Behaviour *SetUpObjects()
    {
        for (int i = 0; i < kObjectCount; ++i) {
            const uint8_t byte = m_input.Byte();
            m_behaviours[i] = static_cast<Behaviour>(byte % kBehaviourCount);
            m_probes[i] = (byte / kBehaviourCount) % kKeyCount;
            FuzzObject &object = m_objects[i];
            object.index = i;
            object.behaviour = m_behaviours[i];
            object.probe = m_probes[i];
            object.record = &m_record;
            object.second.owner = &object;
        }
        return m_behaviours;
    }

    IUnknown *ObjectPointer(int object, int through)
    {
        return through ? static_cast<IUnknown *>(&m_objects[object].second)
                       : static_cast<IUnknown *>(&m_objects[object]);
    }

    // An IQEB held by the host, or null when it holds none.
    HeldRegistry *PickIQEB()
    {
        std::vector<HeldRegistry *> candidates;
        for (HeldRegistry &held : m_registries)
            if (held.isIQEB)
                candidates.push_back(&held);
        const uint8_t byte = m_input.Byte();
        return candidates.empty() ? nullptr : candidates[byte % candidates.size()];
    }

    void Step(int op)
    {
        switch (op) {
        case 0: { // Initialize
            HRESULT want = S_FALSE;
            if (m_model.current < 0) {
                m_model.current = m_model.NewRegistry();
                want = S_OK;
            }
            Check("Initialize", Initialize(), want);
            break;
        }
        case 1: { // Finalize
            if (m_model.current >= 0) {
                const int id = m_model.current;
                m_model.current = -1; // the slot reads empty before the release
                m_model.ReleaseRegistry(id);
            }
            Check("Finalize", Finalize(), S_OK);
            break;
        }
        case 2: { // GetQEB, with a null address when the byte is odd
            const bool null = m_input.Byte() & 1;
            if (null) {
                Check("GetQEB(null)", GetQEB(nullptr), E_POINTER);
                break;
            }
            if (m_registries.size() >= kMaxHeld)
                break;
            IQEB *registry = kUntouchedRegistry;
            const HRESULT hr = GetQEB(&registry);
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
        case 3: { // AddRef or Release on a held registry interface
            if (m_registries.empty())
                break;
            const uint8_t byte = m_input.Byte();
            const size_t which = (byte >> 1) % m_registries.size();
            const HeldRegistry held = m_registries[which];
            if (byte & 1) {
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
        case 4: { // QueryInterface on a held registry interface
            if (m_registries.empty())
                break;
            const HeldRegistry held = m_registries[m_input.Byte() % m_registries.size()];
            const uint8_t choice = m_input.Byte() % 5;
            if (choice == 4) {
                const GUID *iids[] = {&IID_IQEB, &IID_IUnknown, &IID_ISecond};
                const GUID &iid = *iids[m_input.Byte() % 3];
                Check("registry QueryInterface(null)", held.pointer->QueryInterface(iid, nullptr), E_POINTER);
                break;
            }
            // 0: IID_IQEB, 1: IID_IUnknown, 2: another interface, 3: one of
            // the first two with one byte changed.
            GUID iid = choice == 0 ? IID_IQEB : choice == 1 ? IID_IUnknown : IID_ISecond;
            if (choice == 3) {
                const uint8_t where = m_input.Byte();
                const uint8_t change = m_input.Byte();
                iid = where & 0x10 ? IID_IUnknown : IID_IQEB;
                reinterpret_cast<uint8_t *>(&iid)[where & 0x0F] ^= change ? change : 0x01;
            }
            if (choice < 2 && m_registries.size() >= kMaxHeld)
                break;
            void *out = kUntouchedObject;
            const HRESULT hr = held.pointer->QueryInterface(iid, &out);
            if (choice >= 2) {
                Check("registry QueryInterface(other)", hr, E_NOINTERFACE);
                Check("registry QueryInterface(other) stores null", out == nullptr, 1);
                break;
            }
            Check("registry QueryInterface", hr, S_OK);
            ++m_model.registries[held.id].references;
            Adopt(static_cast<IUnknown *>(out), choice == 0, held.id);
            break;
        }
        case 5: { // RegisterObject
            HeldRegistry *held = PickIQEB();
            const int key = m_input.Byte() % kKeyCount;
            const uint8_t byte = m_input.Byte();
            const int object = byte % kObjectCount;
            const int through = (byte / kObjectCount) % 3; // 2: a null pointer
            if (!held)
                break;
            IQEB *registry = static_cast<IQEB *>(held->pointer);
            if (through == 2) {
                Check("RegisterObject(null)", registry->RegisterObject(kKeys[key], nullptr), E_POINTER);
                break;
            }
            const HRESULT want = m_model.Register(held->id, key, object, through);
            Check("RegisterObject", registry->RegisterObject(kKeys[key], ObjectPointer(object, through)), want);
            break;
        }
        case 6: { // UnregisterObject
            HeldRegistry *held = PickIQEB();
            const int key = m_input.Byte() % kKeyCount;
            if (!held)
                break;
            const HRESULT want = m_model.Unregister(held->id, key);
            Check("UnregisterObject", static_cast<IQEB *>(held->pointer)->UnregisterObject(kKeys[key]), want);
            break;
        }
        case 7: { // QueryObject, with a null out pointer when the byte is odd
            HeldRegistry *held = PickIQEB();
            const int key = m_input.Byte() % kKeyCount;
            const bool null = m_input.Byte() & 1;
            if (!held)
                break;
            IQEB *registry = static_cast<IQEB *>(held->pointer);
            if (null) {
                Check("QueryObject(null)", registry->QueryObject(kKeys[key], nullptr), E_POINTER);
                break;
            }
            if (m_objectsHeld.size() >= kMaxHeld)
                break;
            int found;
            const HRESULT want = m_model.Query(held->id, key, &found);
            IUnknown *out = kUntouchedObject;
            Check("QueryObject", registry->QueryObject(kKeys[key], &out), want);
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
        case 8: { // AddRef or Release on a held object
            if (m_objectsHeld.empty())
                break;
            const uint8_t byte = m_input.Byte();
            const size_t which = (byte >> 1) % m_objectsHeld.size();
            const HeldObject held = m_objectsHeld[which];
            if (byte & 1) {
                m_objectsHeld.erase(m_objectsHeld.begin() + which);
                m_model.ReleaseObject(held.object, 0);
                held.pointer->Release();
            } else if (m_objectsHeld.size() < kMaxHeld) {
                ++m_model.counts[held.object];
                held.pointer->AddRef();
                m_objectsHeld.push_back(held);
            }
            break;
        }
        case 9: { // Initialize, then Finalize at once: a registry with nothing in it
            Step(0);
            Step(1);
            break;
        }
        case 10: { // Finalize twice
            Step(1);
            Step(1);
            break;
        }
        case 12: { // Initialize without memory: no registry results, or S_FALSE with one
            HRESULT hr = S_OK;
            const bool failed = WithoutMemory([&] { hr = Initialize(); });
            Check("Initialize without memory", hr, m_model.current < 0 ? E_OUTOFMEMORY : S_FALSE);
            Check("Initialize without memory allocated", failed, m_model.current < 0);
            break;
        }
        case 13: { // RegisterObject without memory: the table stays as it was
            HeldRegistry *held = PickIQEB();
            const int key = m_input.Byte() % kKeyCount;
            const uint8_t byte = m_input.Byte();
            const int object = byte % kObjectCount;
            const int through = (byte / kObjectCount) % 2;
            if (!held)
                break;
            const bool present = m_model.registries[held->id].entries.count(key) != 0;
            IQEB *registry = static_cast<IQEB *>(held->pointer);
            HRESULT hr = S_OK;
            const bool failed =
                WithoutMemory([&] { hr = registry->RegisterObject(kKeys[key], ObjectPointer(object, through)); });
            Check("RegisterObject without memory", hr, present ? S_FALSE : E_OUTOFMEMORY);
            Check("RegisterObject without memory allocated", failed, !present);
            break;
        }
        default: { // the registry's count, read through an AddRef/Release pair
            if (m_registries.empty())
                break;
            const HeldRegistry held = m_registries[m_input.Byte() % m_registries.size()];
            const long references = m_model.registries[held.id].references;
            Check("registry count (AddRef)", held.pointer->AddRef(), references + 1);
            Check("registry count (Release)", held.pointer->Release(), references);
            break;
        }
        }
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
        while (!m_registries.empty()) {
            const HeldRegistry held = m_registries.back();
            m_registries.pop_back();
            m_model.ReleaseRegistry(held.id);
            Check("registry Release at the end", held.pointer->Release(),
                  m_model.registries[held.id].references);
            CheckState("releasing held registries");
        }
        Step(1);
        CheckState("after the last Finalize");
        for (const ModelRegistry &registry : m_model.registries)
            Check("every registry destroyed", registry.alive, 0);
        for (int i = 0; i < kObjectCount; ++i)
            Check("only the harness's reference left", m_objects[i].count, 1);
        IQEB *registry = kUntouchedRegistry;
        Check("no registry after the reset", GetQEB(&registry), E_FAIL);
    }

    Input &m_input;
    Behaviour m_behaviours[kObjectCount];
    int m_probes[kObjectCount];
    Record m_record;
    FuzzObject m_objects[kObjectCount];
    Model m_model;
    std::vector<HeldRegistry> m_registries;
    std::vector<HeldObject> m_objectsHeld;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    Harness harness(input);
    harness.Run();
    return 0;
}
