// SPDX-License-Identifier: MIT
// The snapshot of a registry's entries.
#include "registry/snapshot.h"

#include <new>

namespace qeb {

// Keeps a list of keys and object pointers, each pointer backed by one reference that Add takes
// and the destructor gives back. Create reserves the storage, Add appends in the caller's order,
// and readers step through by index with GetEntry.
CQEBSnapshot::CQEBSnapshot() noexcept
{
    m_lRefCount = 1;
}

CQEBSnapshot *CQEBSnapshot::Create(std::size_t capacity) noexcept
{
    CQEBSnapshot *snapshot = new (std::nothrow) CQEBSnapshot;
    if (!snapshot)
        return nullptr;
    try {
        snapshot->m_items.reserve(capacity);
    } catch (const std::bad_alloc &) {
        delete snapshot;
        return nullptr;
    }
    return snapshot;
}

CQEBSnapshot::~CQEBSnapshot()
{
    // Greatest key first, as the registry lets go of its own.
    while (!m_items.empty()) {
        // The pointer is copied and its entry popped before Release, so code run by that Release
        // finds a list without it.
        IUnknown *object = m_items.back().object;
        m_items.pop_back();
        object->Release();
    }
}

bool CQEBSnapshot::Add(const GUID &key, IUnknown *object) noexcept
{
    try {
        m_items.push_back(Item{key, object});
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Taken only once the entry is stored, so a failed push_back leaves the object's count alone.
    object->AddRef();
    return true;
}

HRESULT STDMETHODCALLTYPE CQEBSnapshot::GetCount(ULONG *pCount) noexcept
{
    if (!pCount)
        return E_POINTER;
    *pCount = static_cast<ULONG>(m_items.size());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQEBSnapshot::GetEntry(ULONG index, GUID *pKey, IUnknown **ppObject) noexcept
{
    if (!pKey && !ppObject)
        return E_POINTER;
    // With 2 items, indexes 0 and 1 give S_OK; 2 gives S_FALSE and writes neither out parameter.
    if (index >= m_items.size())
        return S_FALSE;
    const Item &item = m_items[index];
    if (pKey)
        *pKey = item.key;
    if (ppObject) {
        *ppObject = item.object;
        item.object->AddRef();
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQEBSnapshot::InnerQueryInterface(REFIID iid, void **ppv) noexcept
{
    if (GuidEquals(iid, IID_IQEBSnapshot))
        return HandOut<IQEBSnapshot>(this, ppv);
    return CYPUnknown::InnerQueryInterface(iid, ppv);
}

} // namespace qeb
