// SPDX-License-Identifier: MIT
// A small model of the module, for the fuzzer: the registries with their
// counts and entries, the module's slot, and every fuzz object's count and
// call-backs. The harness makes each call on the module and on the model
// and compares what both wrote down.
#ifndef QEB_FUZZ_MODEL_H
#define QEB_FUZZ_MODEL_H

#include "decoder.h"

#include <map>
#include <vector>

namespace qebfuzz {

// What every party writes down: the releases the objects received, in
// order (object * 2, + 1 when made through the second interface), and the
// results that re-entrant objects saw.
struct Record {
    std::vector<int> releases;
    std::vector<HRESULT> callbackResults;
    bool inCallback = false;
};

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
    // Watching: the sinks advised; whether an UnregisterObject is telling
    // them, during which one made by a call-back takes its entry out at once
    // and releases the object after the outer one's (deferred, in order);
    // whether Finalize (or the unload) took the registry out of the module.
    int sinks = 0;
    bool delivering = false;
    std::vector<ModelEntry> deferred;
    bool closed = false;
};

class Model {
public:
    explicit Model(const ObjectSetup *setups);

    // Initialize: true if it made a registry (the slot was empty).
    bool Initialize();
    // Finalize, and the module's unload when Finalize did not come: the
    // slot reads empty, then the registry it held is released.
    void Finalize();

    void ReleaseRegistry(int id);
    void ReleaseObject(int object, int through);
    HRESULT Register(int id, int key, int object, int through);
    // RegisterObject while the module's next allocation fails; the failure
    // may be taken by a registration that the object's AddRef makes.
    // *failed: whether an allocation failed.
    HRESULT RegisterWithoutMemory(int id, int key, int object, int through, bool *failed);
    // The object's AddRef, made by the host or by the registry.
    void AddRefObject(int object);
    HRESULT Unregister(int id, int key);
    // Gives the object, or -1, in *found.
    HRESULT Query(int id, int key, int *found);
    // GetSnapshot: each entry in key order, its object's AddRef made (which
    // may call back and change the table: the next entry is found again).
    std::vector<std::pair<int, ModelEntry>> Snapshot(int id);

    int current = -1; // the registry in the module's slot
    std::vector<ModelRegistry> registries;
    int counts[kObjectCount];
    Record record;

private:
    // The object's QueryInterface for IID_IUnknown.
    HRESULT QueryObjectInterface(int object);
    void Callback(int object);

    ObjectSetup m_setups[kObjectCount];
    // The next allocation of a registry entry fails.
    bool m_failNextEntry = false;
};

} // namespace qebfuzz

#endif // QEB_FUZZ_MODEL_H
