// SPDX-License-Identifier: MIT
// CQEBSnapshot: a registry's entries at one moment, each object referenced
// until the snapshot goes.
#ifndef QEB_REGISTRY_SNAPSHOT_H
#define QEB_REGISTRY_SNAPSHOT_H

#include "base/unknown.h"

#include <cstddef>
#include <vector>

namespace qeb {

class CQEBSnapshot final : public CYPUnknown, public IQEBSnapshot {
public:
    // Null when memory runs out; the creator owns the first reference.
    static CQEBSnapshot *Create(std::size_t capacity) noexcept;
    ~CQEBSnapshot() override;

    // False, with nothing added, when memory runs out.
    bool Add(const GUID &key, IUnknown *object) noexcept;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        return m_pOwner->InnerQueryInterface(iid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_pOwner->InnerAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_pOwner->InnerRelease(); }

    HRESULT STDMETHODCALLTYPE GetCount(ULONG *pCount) noexcept override;
    HRESULT STDMETHODCALLTYPE GetEntry(ULONG index, GUID *pKey, IUnknown **ppObject) noexcept override;

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) noexcept override;

private:
    CQEBSnapshot() noexcept;

    struct Item {
        GUID key;
        IUnknown *object; // one counted reference
    };
    std::vector<Item> m_items;
};

} // namespace qeb

#endif // QEB_REGISTRY_SNAPSHOT_H
