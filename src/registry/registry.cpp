// SPDX-License-Identifier: MIT
// The registry object: its table, snapshot and deliveries to sinks.
#include "registry/registry.h"
#include "registry/snapshot.h"

#include <algorithm>
#include <memory>

#include <iterator>
#include <new>
#include <tuple>
#include <utility>

namespace qeb {

CQEB::CQEB() : checked::RegistryState(this)
{
    m_lRefCount = 1; // the creator's
}

CQEB::~CQEB()
{
    // Checked build: unlisted first, so no report reads a dying table.
    checked::BeginRegistryDestruction(*this);
    if (Watchers *watchers = m_pWatchers) {
        for (Advised *sink : watchers->m_sinks) {
            checked::BeforeSinkCall(sink->m_pSink, sink->m_note, sink->m_cookie, "Release");
            sink->m_pSink->Release();
            delete sink;
        }
        delete watchers;
    }
    // Greatest key first; the table's destructor has no set order.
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
    // Before the lock: the checked build may wait for the loader here.
    const checked::ObjectNote note = checked::NoteObject(pObject);
    OwnReference own;
    platform::LockGuard guard(m_lock.lock);
    auto position = m_entries.lower_bound(key);
    if (position != m_entries.end() && !GuidLess()(key, position->first))
        return S_FALSE;
    // Made first, so running out of memory changes nothing.
    Pending *pending = nullptr;
    if (m_delivering) {
        pending = new (std::nothrow) Pending{};
        if (!pending)
            return E_OUTOFMEMORY;
    }
    // AddRef may call back and change the table: the position found above
    // serves as the hint only if nothing changed.
    const unsigned changesBefore = m_nChanges;
    try {
        pObject->AddRef();
    } catch (const std::bad_alloc &) {
        delete pending;
        return E_OUTOFMEMORY;
    } catch (...) {
        delete pending;
        // A throwing AddRef: nothing stored, nothing released (a reference
        // never added could destroy the object under its owner).
        return E_FAIL;
    }
    if (m_nChanges != changesBefore) {
        position = m_entries.lower_bound(key);
        if (position != m_entries.end() && !GuidLess()(key, position->first)) {
            // The call-back took the key: give the reference back.
            delete pending;
            pObject->Release();
            return S_FALSE;
        }
    }
    try {
        const checked::TableChange change(*this);
        m_entries.emplace_hint(position, std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(pObject, note));
    } catch (const std::bad_alloc &) {
        delete pending;
        pObject->Release();
        return E_OUTOFMEMORY;
    }
    ++m_nChanges;
    if (pending || HasSinks()) {
        if (!pending)
            own.Take(*this); // a delivery may drop the last other reference
        AnnounceRegistered(key, pObject, pending);
    }
    return S_OK;
}

// Out of line: an unwatched registration carries none of it.
QEB_NOINLINE void CQEB::AnnounceRegistered(const GUID &key, IUnknown *object, Pending *pending) noexcept
{
    if (pending) {
        pending->m_change = Change::Registered;
        pending->m_key = key;
        pending->m_pObject = object;
        pending->m_nOrderLimit = m_nAdvised + 1;
        Enqueue(pending);
        return;
    }
    m_delivering = true;
    Deliver(Change::Registered, key, object, m_nAdvised + 1);
    DeliverPending();
    m_delivering = false;
}

HRESULT STDMETHODCALLTYPE CQEB::UnregisterObject(GUID key) noexcept
{
    {
        platform::LockGuard guard(m_lock.lock);
        if (m_delivering)
            return UnregisterDuringDelivery(key);
        const auto position = Find(key);
        if (position == m_entries.end())
            return S_FALSE;
        checked::BeforeCall(position->second, key, "UnregisterObject");
        // The object's final Release may drop the registry's last reference:
        // an inner one keeps it alive until the lock is left.
        checked::TakeOwnReference(*this);
        if (HasSinks()) {
            // No sink can remove the entry meanwhile, so position holds.
            m_delivering = true;
            m_pLeaving = &position->first;
            Deliver(Change::Unregistering, key, position->second.Get(), m_nAdvised + 1);
            m_pLeaving = nullptr;
        }
        // Unlink, then release: a call-back finds a consistent table.
        ++m_nChanges;
        Table::node_type node;
        {
            const checked::TableChange change(*this);
            node = m_entries.extract(position);
        }
        if (m_delivering) {
            // Released first, so changes its Release makes are delivered last.
            node = Table::node_type();
            DeliverPending();
            m_delivering = false;
        }
    }
    checked::ReleaseOwnReference(*this); // last: may destroy the registry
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
    // The caller's reference comes from the object's QueryInterface; an
    // object that may lose its last reference there keeps one to itself.
    IUnknown *object = position->second.Get();
    const checked::InsideQueryInterface inside(*this, position->second, key);
    return object->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(ppObject));
}

HRESULT STDMETHODCALLTYPE CQEB::InnerQueryInterface(REFIID iid, void **ppv) noexcept
{
    const checked::Entry entry(*this, checked::CallKind::QueryInterface, QEB_RETURN_ADDRESS());
    if (GuidEquals(iid, IID_IQEB))
        return HandOut<IQEB>(this, ppv);
    if (GuidEquals(iid, IID_IQEBWatch))
        return HandOut<IQEBWatch>(this, ppv);
    return CYPUnknown::InnerQueryInterface(iid, ppv);
}

HRESULT CQEB::UnregisterDuringDelivery(const GUID &key) noexcept
{
    // That entry goes when its delivery ends.
    if (m_pLeaving && GuidEquals(*m_pLeaving, key))
        return S_FALSE;
    const auto position = Find(key);
    if (position == m_entries.end())
        return S_FALSE;
    Pending *pending = new (std::nothrow) Pending{};
    if (!pending)
        return E_OUTOFMEMORY;
    checked::BeforeCall(position->second, key, "UnregisterObject");
    pending->m_change = Change::Unregistering;
    pending->m_key = key;
    pending->m_pObject = position->second.Get();
    pending->m_nOrderLimit = m_nAdvised + 1;
    // Out of the table now; released once its "unregistering" is delivered.
    ++m_nChanges;
    {
        const checked::TableChange change(*this);
        pending->m_node = m_entries.extract(position);
    }
    Enqueue(pending);
    return S_OK;
}

void CQEB::Enqueue(Pending *pending) noexcept
{
    if (m_pLastPending)
        m_pLastPending->m_pNext = pending;
    else
        m_pFirstPending = pending;
    m_pLastPending = pending;
}

void CQEB::DeliverPending() noexcept
{
    while (Pending *pending = m_pFirstPending) {
        m_pFirstPending = pending->m_pNext;
        if (!m_pFirstPending)
            m_pLastPending = nullptr;
        Deliver(pending->m_change, pending->m_key, pending->m_pObject, pending->m_nOrderLimit);
        delete pending; // releases an unregistered object
    }
}

void CQEB::Pin(Advised &sink) noexcept
{
    platform::LockGuard guard(m_pWatchers->m_lock.lock);
    ++sink.m_nPins;
}

void CQEB::Unpin(Advised &sink) noexcept
{
    bool last;
    {
        platform::LockGuard guard(m_pWatchers->m_lock.lock);
        last = --sink.m_nPins == 0 && sink.m_unadvised;
    }
    if (last) {
        checked::BeforeSinkCall(sink.m_pSink, sink.m_note, sink.m_cookie, "Release");
        sink.m_pSink->Release();
        delete &sink;
    }
}

void CQEB::Deliver(Change change, const GUID &key, IUnknown *object, uint64_t nOrderLimit) noexcept
{
    const std::vector<Advised *> &sinks = m_pWatchers->m_sinks;
    uint64_t after = 0;
    for (;;) {
        // Searched again after each call: a sink may (un)advise any sink.
        auto next = std::upper_bound(sinks.begin(), sinks.end(), after,
                                     [](uint64_t order, const Advised *sink) { return order < sink->m_nOrder; });
        while (next != sinks.end() && (*next)->m_nOrder < nOrderLimit && !(*next)->m_allKeys &&
               !GuidEquals((*next)->m_key, key))
            ++next;
        if (next == sinks.end() || (*next)->m_nOrder >= nOrderLimit)
            return;
        Advised &sink = **next;
        after = sink.m_nOrder;
        Pin(sink);
        if (change == Change::Registered) {
            checked::BeforeSinkCall(sink.m_pSink, sink.m_note, sink.m_cookie, "OnRegistered");
            sink.m_pSink->OnRegistered(key, object);
        } else {
            checked::BeforeSinkCall(sink.m_pSink, sink.m_note, sink.m_cookie, "OnUnregistering");
            sink.m_pSink->OnUnregistering(key, object);
        }
        Unpin(sink);
    }
}

HRESULT STDMETHODCALLTYPE CQEB::GetSnapshot(IQEBSnapshot **ppSnapshot) noexcept
{
    if (!ppSnapshot)
        return E_POINTER;
    platform::LockGuard guard(m_lock.lock);
    CQEBSnapshot *snapshot = CQEBSnapshot::Create(m_entries.size());
    if (!snapshot)
        return E_OUTOFMEMORY;
    // An AddRef may change the table: then search again past the last key.
    auto position = m_entries.begin();
    while (position != m_entries.end()) {
        const GUID key = position->first;
        const unsigned changesBefore = m_nChanges;
        checked::BeforeCall(position->second, key, "GetSnapshot");
        if (!snapshot->Add(key, position->second.Get())) {
            snapshot->Release();
            return E_OUTOFMEMORY;
        }
        if (m_nChanges == changesBefore)
            ++position;
        else
            position = m_entries.upper_bound(key);
    }
    *ppSnapshot = snapshot;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQEB::GetCount(ULONG *pCount) noexcept
{
    if (!pCount)
        return E_POINTER;
    platform::LockGuard guard(m_lock.lock);
    *pCount = static_cast<ULONG>(m_entries.size());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQEB::Advise(const GUID *pKey, IQEBSink *pSink, ULONG *pCookie) noexcept
{
    if (!pSink || !pCookie)
        return E_POINTER;
    // Before the lock, as in RegisterObject.
    const checked::ObjectNote note = checked::NoteObject(pSink);
    Advised *sink =
        new (std::nothrow) Advised{pSink, note, pKey ? *pKey : GUID{}, pKey == nullptr, 0, 0, 0, false, false};
    if (!sink)
        return E_OUTOFMEMORY;
    OwnReference own;
    platform::LockGuard guard(m_lock.lock);
    if (!m_pWatchers) {
        Watchers *made = new (std::nothrow) Watchers;
        if (!made) {
            delete sink;
            return E_OUTOFMEMORY;
        }
        platform::AtomicStorePointer(m_pWatchers, made);
    }
    Watchers &watchers = *m_pWatchers;
    // Their objects outlive the calls: a removal is delivered after these.
    std::vector<std::pair<GUID, IUnknown *>> present;
    bool closed = false; // "closed" told by this call, not by Close
    try {
        if (pKey) {
            const auto position = Find(*pKey);
            if (position != m_entries.end() && &position->first != m_pLeaving)
                present.emplace_back(position->first, position->second.Get());
        } else {
            present.reserve(m_entries.size());
            for (const auto &entry : m_entries) {
                if (&entry.first != m_pLeaving)
                    present.emplace_back(entry.first, entry.second.Get());
            }
        }
        platform::LockGuard sinks(watchers.m_lock.lock);
        // Cookie first: the checked build's reports read it off the list.
        for (;;) {
            const ULONG cookie = m_nextCookie++;
            const bool used = std::any_of(watchers.m_sinks.begin(), watchers.m_sinks.end(),
                                          [cookie](const Advised *other) { return other->m_cookie == cookie; });
            if (cookie != 0 && !used) {
                sink->m_cookie = cookie;
                break;
            }
        }
        {
            const checked::TableChange change(*this);
            watchers.m_sinks.push_back(sink);
        }
        sink->m_nOrder = ++m_nAdvised;
        sink->m_closed = platform::AtomicRead(m_lClosed) != 0;
        closed = sink->m_closed; // Close may mark it from here on
        sink->m_nPins = 1;
    } catch (const std::bad_alloc &) {
        delete sink;
        return E_OUTOFMEMORY;
    }
    checked::BeforeSinkCall(pSink, note, sink->m_cookie, "AddRef");
    pSink->AddRef();
    *pCookie = sink->m_cookie;
    own.Take(*this); // a delivery may drop the last other reference
    const bool outermost = !m_delivering;
    m_delivering = true;
    for (const auto &entry : present) {
        if (sink->m_unadvised)
            break;
        checked::BeforeSinkCall(pSink, note, sink->m_cookie, "OnRegistered");
        pSink->OnRegistered(entry.first, entry.second);
    }
    if (closed && !sink->m_unadvised) {
        checked::BeforeSinkCall(pSink, note, sink->m_cookie, "OnClosed");
        pSink->OnClosed();
    }
    Unpin(*sink);
    if (outermost) {
        DeliverPending();
        m_delivering = false;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQEB::Unadvise(ULONG cookie) noexcept
{
    OwnReference own;
    platform::LockGuard guard(m_lock.lock);
    Watchers *watchers = m_pWatchers;
    if (!watchers || cookie == 0)
        return S_FALSE;
    Advised *sink = nullptr;
    bool release = false;
    {
        platform::LockGuard sinks(watchers->m_lock.lock);
        const auto position = std::find_if(watchers->m_sinks.begin(), watchers->m_sinks.end(),
                                           [cookie](const Advised *other) { return other->m_cookie == cookie; });
        if (position == watchers->m_sinks.end())
            return S_FALSE;
        sink = *position;
        {
            const checked::TableChange change(*this);
            watchers->m_sinks.erase(position);
        }
        sink->m_unadvised = true;
        // Else a delivery under way releases it when it returns.
        release = sink->m_nPins == 0;
    }
    if (release) {
        own.Take(*this); // the sink may hold the last other reference
        checked::BeforeSinkCall(sink->m_pSink, sink->m_note, sink->m_cookie, "Release");
        sink->m_pSink->Release();
        delete sink;
    }
    return S_OK;
}

void CQEB::Close() noexcept
{
    if (!checked::IsLive(static_cast<const IQEB *>(this)))
        return;
    // Before reading m_pWatchers: an Advise that makes them sees this.
    platform::AtomicIncrement(m_lClosed);
    Watchers *watchers = platform::AtomicReadPointer(m_pWatchers);
    if (!watchers)
        return;
    // Each marked before its call, so told at most once.
    for (;;) {
        Advised *next = nullptr;
        {
            platform::LockGuard guard(watchers->m_lock.lock);
            for (Advised *sink : watchers->m_sinks) {
                if (!sink->m_closed) {
                    next = sink;
                    next->m_closed = true;
                    ++next->m_nPins;
                    break;
                }
            }
        }
        if (!next)
            return;
        checked::BeforeSinkCall(next->m_pSink, next->m_note, next->m_cookie, "OnClosed");
        next->m_pSink->OnClosed();
        Unpin(*next);
    }
}

} // namespace qeb
