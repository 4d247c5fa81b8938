// SPDX-License-Identifier: MIT
// The registry a host developer would write by hand instead of loading the
// module: a std::map from GUID to IUnknown* under a std::recursive_mutex,
// with AddRef and Release called directly on the stored objects, and an
// atomic count of its own. The benchmarks run the module's workloads against
// it, in the same process and with the same keys and objects.
#ifndef QEB_BENCH_HAND_WRITTEN_H
#define QEB_BENCH_HAND_WRITTEN_H

#include "qeb.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace qebbench {

// Data1, Data2, Data3, then Data4 as one 64-bit word: the same loads and
// the same number of compares as the module's key order, so that both
// tables pay the same for each comparison.
struct FieldwiseLess {
    bool operator()(const GUID &a, const GUID &b) const noexcept;
};

// Its functions live in their own source file, as a host's registry class
// would, so the benchmark calls them rather than inlining them.
class HandWrittenRegistry {
public:
    // Born with one reference, the creator's.
    HandWrittenRegistry() = default;
    HandWrittenRegistry(const HandWrittenRegistry &) = delete;
    HandWrittenRegistry &operator=(const HandWrittenRegistry &) = delete;

    // The same results as IQEB's operations.
    HRESULT RegisterObject(const GUID &key, IUnknown *object);
    HRESULT UnregisterObject(const GUID &key);
    HRESULT QueryObject(const GUID &key, IUnknown **found);

    uint32_t AddRef();
    uint32_t Release(); // destroys the registry at zero, releasing its objects

    size_t Size();

private:
    ~HandWrittenRegistry();

    std::recursive_mutex m_mutex;
    std::map<GUID, IUnknown *, FieldwiseLess> m_entries;
    std::atomic<int32_t> m_count{1};
};

// The host's own counterpart of Initialize, GetQEB and Finalize: one global
// registry pointer, handed out under a recursive mutex with a reference
// added, as GetQEB does.
void HandWrittenInitialize();
HandWrittenRegistry *HandWrittenGet();
void HandWrittenFinalize();

} // namespace qebbench

#endif // QEB_BENCH_HAND_WRITTEN_H
