// SPDX-License-Identifier: MIT
// The model of the module: what each call returns and what it does to the
// counts, the entries and the order of releases.
#include "model.h"

#include <iterator>

namespace qebfuzz {

namespace {

bool CallsBackFromRelease(Behaviour behaviour)
{
    return behaviour == Behaviour::kReleaseQueries || behaviour == Behaviour::kReleaseUnregisters;
}

bool CallsBackFromAddRef(Behaviour behaviour)
{
    return behaviour == Behaviour::kAddRefRegisters || behaviour == Behaviour::kAddRefUnregisters ||
           behaviour == Behaviour::kAddRefQueries;
}

bool CallsBackFromQueryInterface(Behaviour behaviour)
{
    // The eight call-back behaviours are split over these three predicates with no overlap, so an
    // object calls back from one kind of call only.
    return behaviour == Behaviour::kQueryRegisters || behaviour == Behaviour::kQueryUnregisters ||
           behaviour == Behaviour::kQueryQueries;
}

} // namespace

Model::Model(const ObjectSetup *setups)
{
    for (int i = 0; i < kObjectCount; ++i) {
        m_setups[i] = setups[i];
        counts[i] = 1;
    }
}

bool Model::Initialize()
{
    if (current >= 0)
        return false;
    registries.emplace_back();
    registries.back().alive = true;
    registries.back().references = 1;
    // The id is the index of the registry. Destroyed registries keep their slot in the vector, so
    // ids stay valid and are not reused.
    current = static_cast<int>(registries.size()) - 1;
    return true;
}

void Model::Finalize()
{
    if (current < 0)
        return;
    const int id = current;
    // A call-back made during the release below therefore finds no registry and records E_FAIL.
    current = -1; // the slot reads empty before the release
    registries[id].closed = true; // "closed" before the release
    ReleaseRegistry(id);
}

void Model::ReleaseRegistry(int id)
{
    ModelRegistry &registry = registries[id];
    if (--registry.references > 0)
        return;
    // Destroyed: every object released once, greatest key first, each
    // entry unlinked before its release.
    registry.alive = false;
    while (!registry.entries.empty()) {
        auto last = std::prev(registry.entries.end());
        // Copied because the erase below invalidates the iterator, and the release needs both
        // fields.
        const ModelEntry entry = last->second;
        registry.entries.erase(last);
        ReleaseObject(entry.object, entry.through);
    }
}

void Model::ReleaseObject(int object, int through)
{
    // Written before the call-back, so releases made inside it come later in the record. Object 3
    // through its second interface gives 7.
    record.releases.push_back(object * 2 + through);
    --counts[object];
    if (CallsBackFromRelease(m_setups[object].behaviour))
        Callback(object);
}

HRESULT Model::QueryObjectInterface(int object)
{
    // The call-back runs before the count goes up, while in AddRefObject it runs after.
    if (CallsBackFromQueryInterface(m_setups[object].behaviour))
        Callback(object);
    if (m_setups[object].behaviour == Behaviour::kFailingQueryInterface)
        return E_NOINTERFACE;
    ++counts[object];
    return S_OK;
}

void Model::AddRefObject(int object)
{
    ++counts[object];
    if (CallsBackFromAddRef(m_setups[object].behaviour))
        Callback(object);
}

// The reference for the entry is added first; the object's AddRef may call
// back and take the key, and then that reference goes back.
HRESULT Model::Register(int id, int key, int object, int through)
{
    // A key already taken leaves the object untouched: no AddRef and no release are recorded.
    if (registries[id].entries.count(key))
        return S_FALSE;
    AddRefObject(object);
    if (registries[id].entries.count(key)) {
        ReleaseObject(object, through);
        return S_FALSE;
    }
    // The first registration to get this far uses up the failure. If that is one made from
    // AddRefObject above, this outer one finds the flag clear and succeeds.
    if (m_failNextEntry) {
        m_failNextEntry = false;
        ReleaseObject(object, through);
        return E_OUTOFMEMORY;
    }
    registries[id].entries[key] = ModelEntry{object, through};
    return S_OK;
}

HRESULT Model::RegisterWithoutMemory(int id, int key, int object, int through, bool *failed)
{
    m_failNextEntry = true;
    const HRESULT hr = Register(id, key, object, through);
    *failed = !m_failNextEntry;
    // A registration that stops at a taken key never uses the failure, so it is cleared here or a
    // later Register would fail.
    m_failNextEntry = false;
    return hr;
}

HRESULT Model::Unregister(int id, int key)
{
    ModelRegistry &registry = registries[id];
    auto position = registry.entries.find(key);
    if (position == registry.entries.end())
        return S_FALSE;
    const ModelEntry entry = position->second;
    registry.entries.erase(position); // unlinked before the release
    if (registry.delivering) {
        registry.deferred.push_back(entry);
        return S_OK;
    }
    // Without sinks, an Unregister made from a call-back releases at once, while inCallback is
    // still set, so that object's own call-back is suppressed. With sinks the release waits until
    // the outer call-back has ended, and the object may then call back itself.
    if (registry.sinks == 0) {
        ReleaseObject(entry.object, entry.through);
        return S_OK;
    }
    registries[id].delivering = true;
    ReleaseObject(entry.object, entry.through);
    // Tested afresh each time, since a deferred release may call back and unregister another key,
    // which joins the end of the queue.
    while (!registries[id].deferred.empty()) {
        const ModelEntry next = registries[id].deferred.front();
        registries[id].deferred.erase(registries[id].deferred.begin());
        ReleaseObject(next.object, next.through);
    }
    registries[id].delivering = false;
    return S_OK;
}

std::vector<std::pair<int, ModelEntry>> Model::Snapshot(int id)
{
    std::vector<std::pair<int, ModelEntry>> taken;
    auto position = registries[id].entries.begin();
    while (position != registries[id].entries.end()) {
        const int key = position->first;
        taken.emplace_back(key, position->second);
        AddRefObject(position->second.object);
        // Searching by key survives a call-back that erased this entry. With keys 1, 5 and 9, if
        // the AddRef at 1 unregisters 5, the next key is 9; if it registers 3, the next is 3.
        position = registries[id].entries.upper_bound(key);
    }
    return taken;
}

HRESULT Model::Query(int id, int key, int *found)
{
    *found = -1;
    ModelRegistry &registry = registries[id];
    auto position = registry.entries.find(key);
    if (position == registry.entries.end())
        return E_FAIL;
    // Read before the call, since the object's call-back may unregister this very key and leave
    // the iterator dangling. The query still succeeds then, and the caller owns the new reference.
    const int object = position->second.object;
    const HRESULT hr = QueryObjectInterface(object);
    if (hr == S_OK)
        *found = object;
    return hr;
}

void Model::Callback(int object)
{
    // One flag serves all objects, so call-backs do not nest, and a suppressed one adds no result.
    if (record.inCallback)
        return;
    record.inCallback = true;
    HRESULT hr = E_FAIL; // GetQEB without a registry
    if (current >= 0) {
        const int id = current;
        ++registries[id].references; // the callback's GetQEB
        const int key = m_setups[object].probe;
        switch (m_setups[object].behaviour) {
        case Behaviour::kReleaseQueries:
        case Behaviour::kQueryQueries:
        case Behaviour::kAddRefQueries: {
            int found;
            hr = Query(id, key, &found);
            // Gives back the reference that the successful Query added, which also shows up in the
            // releases.
            if (hr == S_OK)
                ReleaseObject(found, 0);
            break;
        }
        case Behaviour::kQueryRegisters:
            hr = Register(id, key, object, 0);
            break;
        case Behaviour::kAddRefRegisters:
            // Registers the neighbouring object, the last wrapping round to 0, whereas
            // kQueryRegisters registers the object itself.
            hr = Register(id, key, (object + 1) % kObjectCount, 0);
            break;
        case Behaviour::kReleaseUnregisters:
        case Behaviour::kQueryUnregisters:
        case Behaviour::kAddRefUnregisters:
            hr = Unregister(id, key);
            break;
        case Behaviour::kPlain:
        case Behaviour::kFailingQueryInterface:
        case Behaviour::kCount:
            break;
        }
        // Undoes the reference taken above. It can't be the last one while the slot's own
        // reference stands, as no call-back here finalizes.
        ReleaseRegistry(id);
    }
    record.callbackResults.push_back(hr);
    record.inCallback = false;
}

} // namespace qebfuzz
