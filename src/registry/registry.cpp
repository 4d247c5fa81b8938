// SPDX-License-Identifier: MIT
// The registry object: RegisterObject, UnregisterObject, QueryObject, its
// identity queries and its destruction.
#include "registry/registry.h"

#include <iterator>
#include <new>
#include <tuple>
#include <utility>

namespace qeb {

CQEB::CQEB() : checked::RegistryState(this)
{
    // The creator owns the reference the registry is born with.
    m_lRefCount = 1;
}

CQEB::~CQEB()
{
    // In the checked build: off the list of live registries before anything
    // is taken apart, so that no report reads the table while it goes.
    checked::BeginRegistryDestruction(*this);
    // Greatest key first, by this loop rather than the table's destructor,
    // whose order is unspecified. Each entry is unlinked before its object
    // is released, and its storage is freed right after that Release.
    while (!m_entries.empty()) {
        ++m_nChanges;
        const auto last = std::prev(m_entries.end());
        checked::BeforeCall(last->second, last->first, "the registry's destruction");
        m_entries.extract(last);
    }
}

// Out of line, it compiles to a shorter search (docs/benchmark-notes.md).
QEB_NOINLINE CQEB::Table::iterator CQEB::Find(const GUID &key) noexcept
{
    return m_entries.find(key);
}

HRESULT STDMETHODCALLTYPE CQEB::RegisterObject(GUID key, IUnknown *pObject) noexcept
{
    if (!pObject)
        return E_POINTER;
    // Before the lock, as the checked build may wait for the loader there.
    const checked::ObjectNote note = checked::NoteObject(pObject);
    platform::LockGuard guard(m_lock.lock);
    auto position = m_entries.lower_bound(key);
    if (position != m_entries.end() && !GuidLess()(key, position->first))
        return S_FALSE;
    // The entry's reference is added before the entry exists: the object's
    // AddRef may call back into this registry on this thread and register
    // or unregister anything, so the position found above holds only if the
    // table has not changed meanwhile. Without a call-back it has not, and
    // the insertion takes that position as its hint, with no second search.
    const unsigned changesBefore = m_nChanges;
    try {
        pObject->AddRef();
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY; // an AddRef that says memory ran out
    } catch (...) {
        // An AddRef that threw, which no component should do: nothing is
        // stored, and the reference it may or may not have added is not
        // released, since releasing one that was never added could destroy
        // the object under its owner.
        return E_FAIL;
    }
    if (m_nChanges != changesBefore) {
        position = m_entries.lower_bound(key);
        if (position != m_entries.end() && !GuidLess()(key, position->first)) {
            // The call-back took the key: the reference just added goes
            // back, so that the object's count is where it was.
            pObject->Release();
            return S_FALSE;
        }
    }
    try {
        // The entry takes over the reference added above: one allocation,
        // no further call on the object.
        const checked::TableChange change(*this);
        m_entries.emplace_hint(position, std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(pObject, note));
    } catch (const std::bad_alloc &) {
        // No memory for the entry: the table is unchanged, and the reference
        // added above goes back.
        pObject->Release();
        return E_OUTOFMEMORY;
    }
    ++m_nChanges;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQEB::UnregisterObject(GUID key) noexcept
{
    {
        platform::LockGuard guard(m_lock.lock);
        const auto position = Find(key);
        if (position == m_entries.end())
            return S_FALSE;
        checked::BeforeCall(position->second, key, "UnregisterObject");
        // The object's final Release may drop the last reference to this
        // registry (an object that holds it and lets go when destroyed).
        // The registry's own reference, by its inner count (InnerAddRef),
        // keeps it alive until the lock is left; a destruction then due
        // happens below.
        checked::TakeOwnReference(*this);
        // Unlink first, then release: an object whose final Release calls
        // back into the registry finds a consistent table without its
        // entry. The node's storage is freed after that Release, as the
        // node goes at the end of this block, still under the lock.
        ++m_nChanges;
        Table::node_type node;
        {
            const checked::TableChange change(*this);
            node = m_entries.extract(position);
        }
    }
    checked::ReleaseOwnReference(*this); // InnerRelease: nothing of the object is touched after this
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQEB::QueryObject(GUID key, IUnknown **ppObject) noexcept
{
    if (!ppObject)
        return E_POINTER;
    platform::LockGuard guard(m_lock.lock);
    const auto position = Find(key);
    if (position == m_entries.end())
        return E_FAIL;
    checked::BeforeCall(position->second, key, "QueryObject");
    // The caller's reference is the one the object's own QueryInterface adds.
    // The registry adds none of its own around the call: an object that may
    // lose its last reference inside it keeps one to itself.
    IUnknown *object = position->second.Get();
    const checked::InsideQueryInterface inside(*this, position->second, key);
    return object->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(ppObject));
}

HRESULT STDMETHODCALLTYPE CQEB::InnerQueryInterface(REFIID iid, void **ppv) noexcept
{
    const checked::Entry entry(*this, checked::CallKind::QueryInterface, QEB_RETURN_ADDRESS());
    if (GuidEquals(iid, IID_IQEB)) {
        if (!ppv)
            return E_POINTER;
        IQEB *registry = this;
        *ppv = registry;
        registry->AddRef();
        return S_OK;
    }
    return CYPUnknown::InnerQueryInterface(iid, ppv);
}

} // namespace qeb
