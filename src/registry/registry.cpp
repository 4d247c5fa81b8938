// SPDX-License-Identifier: MIT
// The registry object: RegisterObject, UnregisterObject, QueryObject, its
// identity queries and its destruction; its snapshot, and the deliveries to
// advised sinks.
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
    // The creator owns the reference the registry is born with.
    m_lRefCount = 1;
}

CQEB::~CQEB()
{
    // In the checked build: off the list of live registries before anything
    // is taken apart, so that no report reads the table while it goes.
    checked::BeginRegistryDestruction(*this);
    // No call is under way, so nothing is delivered any more and no sink is
    // pinned: each is only released.
    if (Watchers *watchers = m_pWatchers) {
        for (Advised *sink : watchers->m_sinks) {
            checked::BeforeSinkCall(sink->m_pSink, sink->m_note, sink->m_cookie, "Release");
            sink->m_pSink->Release();
            delete sink;
        }
        delete watchers;
    }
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
    OwnReference own;
    platform::LockGuard guard(m_lock.lock);
    auto position = m_entries.lower_bound(key);
    if (position != m_entries.end() && !GuidLess()(key, position->first))
        return S_FALSE;
    // From inside a delivery, the change is delivered after it: its event
    // is made first, so that running out of memory changes nothing.
    Pending *pending = nullptr;
    if (m_delivering) {
        pending = new (std::nothrow) Pending{};
        if (!pending)
            return E_OUTOFMEMORY;
    }
    // The entry's reference is added before the entry exists: the object's
    // AddRef may call back into this registry on this thread and register
    // or unregister anything, so the position found above holds only if the
    // table has not changed meanwhile. Without a call-back it has not, and
    // the insertion takes that position as its hint, with no second search.
    const unsigned changesBefore = m_nChanges;
    try {
        pObject->AddRef();
    } catch (const std::bad_alloc &) {
        delete pending;
        return E_OUTOFMEMORY; // an AddRef that says memory ran out
    } catch (...) {
        delete pending;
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
            delete pending;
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

// Out of line, so that a registration no one watches carries none of it.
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
        // The object's final Release may drop the last reference to this
        // registry (an object that holds it and lets go when destroyed).
        // The registry's own reference, by its inner count (InnerAddRef),
        // keeps it alive until the lock is left; a destruction then due
        // happens below.
        checked::TakeOwnReference(*this);
        if (HasSinks()) {
            // Told while the entry is still there. Meanwhile a sink cannot
            // take it out (UnregisterDuringDelivery), so position holds.
            m_delivering = true;
            m_pLeaving = &position->first;
            Deliver(Change::Unregistering, key, position->second.Get(), m_nAdvised + 1);
            m_pLeaving = nullptr;
        }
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
        if (m_delivering) {
            // Released before the changes the delivery made are delivered,
            // so that those its Release makes come after them.
            node = Table::node_type();
            DeliverPending();
            m_delivering = false;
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
    if (GuidEquals(iid, IID_IQEB))
        return HandOut<IQEB>(this, ppv);
    if (GuidEquals(iid, IID_IQEBWatch))
        return HandOut<IQEBWatch>(this, ppv);
    return CYPUnknown::InnerQueryInterface(iid, ppv);
}

HRESULT CQEB::UnregisterDuringDelivery(const GUID &key) noexcept
{
    // The entry being told as unregistering goes when that delivery ends.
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
    // Out of the table now, as the caller expects; the object is released
    // once its "unregistering" has been delivered.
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
        delete pending; // an unregistered object's reference goes here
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
        // Found again after each call: the sink may have advised or
        // unadvised any sink, itself included. The list is in order.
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
    // Each AddRef may call back and change the table: then the next entry
    // is found again, after the key just taken.
    auto position = m_entries.begin();
    while (position != m_entries.end()) {
        const GUID key = position->first;
        const unsigned changesBefore = m_nChanges;
        checked::BeforeCall(position->second, key, "GetSnapshot");
        if (!snapshot->Add(key, position->second.Get())) {
            snapshot->Release(); // lets go of what it took
            return E_OUTOFMEMORY;
        }
        if (m_nChanges == changesBefore)
            ++position;
        else
            position = m_entries.upper_bound(key);
    }
    *ppSnapshot = snapshot; // the reference it was born with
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
    // Before the lock, as the checked build may wait for the loader there.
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
    // The entries it is told of, taken before anything is called. Their
    // objects stay alive through the calls: a removal made from a delivery
    // keeps its object until it is delivered itself, after these.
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
                if (&entry.first != m_pLeaving) // on its way out
                    present.emplace_back(entry.first, entry.second.Get());
            }
        }
        platform::LockGuard sinks(watchers.m_lock.lock);
        // Its cookie before it is on the list, where the checked build's
        // reports read it.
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
        sink->m_nPins = 1;       // for the calls below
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
        // A delivery under way to it releases it when it returns.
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
    // Before m_pWatchers is read: an Advise that makes them meanwhile sees
    // this, and tells its sink itself.
    platform::AtomicIncrement(m_lClosed);
    Watchers *watchers = platform::AtomicReadPointer(m_pWatchers);
    if (!watchers)
        return;
    // One sink at a time, each marked before it is called, so that a sink
    // advised or unadvised meanwhile is told once or not at all.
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
