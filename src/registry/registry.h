// SPDX-License-Identifier: MIT
// The registry object CQEB: an ordered table of counted references to
// component objects, keyed by GUID under the GuidLess order, behind one
// recursive lock; and the sinks advised to watch it.
#ifndef QEB_REGISTRY_REGISTRY_H
#define QEB_REGISTRY_REGISTRY_H

#include "checked/hooks.h"
#include "base/unknown.h"

#include <cstdint>
#include <map>
#include <vector>

namespace qeb {

// Data1, Data2, Data3, then each half of Data4 as a little-endian word,
// unsigned; in full here, so that the searches inline it.
struct GuidLess {
    static uint32_t LittleEndianWord(const uint8_t *bytes) noexcept
    {
        return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
    }

    bool operator()(const GUID &a, const GUID &b) const noexcept
    {
        if (a.Data1 != b.Data1)
            return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2)
            return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3)
            return a.Data3 < b.Data3;
        const uint32_t aLow = LittleEndianWord(a.Data4), bLow = LittleEndianWord(b.Data4);
        if (aLow != bLow)
            return aLow < bLow;
        return LittleEndianWord(a.Data4 + 4) < LittleEndianWord(b.Data4 + 4);
    }
};

// Final: its own IQEB calls go straight to the forwarder. The last base is
// the checked build's (else empty).
class CQEB final : public CYPUnknown, public IQEB, public IQEBWatch, public checked::RegistryState {
public:
    CQEB();
    ~CQEB() override;

    // IUnknown through IQEB and IQEBWatch: forwarders to the owner, nothing else; not
    // noexcept, so each is a plain jump (docs/benchmark-notes.md).
    QEB_HOOKED HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        const checked::Entry entry(*this, checked::CallKind::QueryInterface, QEB_RETURN_ADDRESS());
        return m_pOwner->InnerQueryInterface(iid, ppv);
    }
    QEB_HOOKED ULONG STDMETHODCALLTYPE AddRef() override
    {
        const checked::Entry entry(*this, checked::CallKind::AddRef, QEB_RETURN_ADDRESS());
        return m_pOwner->InnerAddRef();
    }
    QEB_HOOKED ULONG STDMETHODCALLTYPE Release() override
    {
        const checked::Entry entry(*this, checked::CallKind::Release, QEB_RETURN_ADDRESS());
        return m_pOwner->InnerRelease();
    }

    HRESULT STDMETHODCALLTYPE RegisterObject(GUID key, IUnknown *pObject) noexcept override;
    HRESULT STDMETHODCALLTYPE UnregisterObject(GUID key) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryObject(GUID key, IUnknown **ppObject) noexcept override;

    HRESULT STDMETHODCALLTYPE GetSnapshot(IQEBSnapshot **ppSnapshot) noexcept override;
    HRESULT STDMETHODCALLTYPE GetCount(ULONG *pCount) noexcept override;
    HRESULT STDMETHODCALLTYPE Advise(const GUID *pKey, IQEBSink *pSink, ULONG *pCookie) noexcept override;
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) noexcept override;

    QEB_HOOKED HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) noexcept override;

    // Tells every advised sink "closed", once, when the module lets go of
    // the registry. Takes only the sinks' lock, never the registry's: a
    // thread inside a registry call may be waiting for the caller.
    void Close() noexcept;

private:
    friend class checked::RegistryState; // what the checked build reads of it

    // Deleted after the table, also when building the table fails.
    struct OwnedLock {
        OwnedLock() { platform::CreateLock(lock); }
        ~OwnedLock() { platform::DeleteLock(lock); }
        OwnedLock(const OwnedLock &) = delete;
        OwnedLock &operator=(const OwnedLock &) = delete;
        platform::Lock lock;
    };

    // An entry: its counted reference (and the checked build's note).
    using Table = std::map<GUID, checked::StoredObject, GuidLess>;

    // One advised sink. The registry holds one reference to m_pSink until
    // the record is deleted: at Unadvise, or when the last delivery under
    // way to it has returned, or at the registry's destruction.
    struct Advised {
        IQEBSink *const m_pSink;
        const checked::ObjectNote m_note; // the checked build's, before each call into it
        const GUID m_key;
        const bool m_allKeys;
        ULONG m_cookie;
        // The order of advising: a change goes to the sinks advised before
        // it began, those with a lower m_nOrder.
        uint64_t m_nOrder;
        // Under the sinks' lock: deliveries under way to it (on the thread in the
        // registry's lock, and Close's), whether "closed" was delivered or is
        // being delivered, whether it was unadvised.
        int m_nPins;
        bool m_closed;
        bool m_unadvised;
    };

    enum class Change { Registered, Unregistering };

    // A change made from inside a delivery, delivered after it. An
    // unregistering keeps the entry's node, and with it the object's
    // reference, until it has been delivered.
    struct Pending {
        Pending *m_pNext;
        Change m_change;
        GUID m_key;
        IUnknown *m_pObject;
        uint64_t m_nOrderLimit;
        Table::node_type m_node;
    };

    // The registry's own reference, taken by a call whose deliveries may drop
    // the last of the others. Declared before the call's lock guard, so that
    // the destruction it may lead to comes after the lock is left.
    class OwnReference {
    public:
        OwnReference() noexcept = default;
        OwnReference(const OwnReference &) = delete;
        OwnReference &operator=(const OwnReference &) = delete;
        ~OwnReference()
        {
            if (m_pRegistry)
                checked::ReleaseOwnReference(*m_pRegistry);
        }
        void Take(CQEB &registry) noexcept
        {
            checked::TakeOwnReference(registry);
            m_pRegistry = &registry;
        }

    private:
        CQEB *m_pRegistry = nullptr;
    };

    // The entry whose key equals key, or the end of the table.
    Table::iterator Find(const GUID &key) noexcept;

    HRESULT UnregisterDuringDelivery(const GUID &key) noexcept;
    // "registered" to the sinks, now or (pending, from inside a delivery)
    // after the current delivery.
    void AnnounceRegistered(const GUID &key, IUnknown *object, Pending *pending) noexcept;
    // Delivers a change to the sinks advised before nOrderLimit that watch
    // its key, in the order they were advised.
    void Deliver(Change change, const GUID &key, IUnknown *object, uint64_t nOrderLimit) noexcept;
    // Delivers the changes made from inside deliveries, oldest first, also
    // those that these deliveries make in turn.
    void DeliverPending() noexcept;
    void Enqueue(Pending *pending) noexcept;
    void Pin(Advised &sink) noexcept;
    void Unpin(Advised &sink) noexcept;

    OwnedLock m_lock;
    Table m_entries;
    // Insertions and removals, under m_lock: RegisterObject sees by it a
    // table changed by the object's AddRef. Wrapping is harmless.
    unsigned m_nChanges = 0;

    // What watching needs, made at the first Advise, so that a registry no
    // one watches carries one pointer more and nothing else: the sinks' lock,
    // which guards m_sinks against Close (which does not take m_lock) and the
    // records' pins and flags, taken after m_lock and held only for a few
    // steps of the registry's own, never across a call out; and every
    // advised sink, in the order advised: the one list of them, which the
    // debuggers walk and the checked build's reports read, changed under
    // m_lock and the sinks' lock (and the checked build's TableChange), read
    // under either.
    struct Watchers {
        OwnedLock m_lock;
        std::vector<Advised *> m_sinks;
    };
    // Written once, under m_lock; read atomically, also by Close.
    Watchers *volatile m_pWatchers = nullptr;
    // Whether a sink is advised now (under m_lock).
    bool HasSinks() const noexcept
    {
        const Watchers *watchers = platform::AtomicReadPointer(m_pWatchers);
        return watchers && !watchers->m_sinks.empty();
    }
    // Close has begun: set by Close before it looks for m_pWatchers, read by
    // Advise after it has made them, so that one of the two tells a new sink.
    volatile platform::Count m_lClosed = 0;
    // Under m_lock: the last order given, the next cookie to try, whether a
    // delivery is under way (a change is then queued, not delivered), the
    // queue, and the key of the entry whose "unregistering" is being
    // delivered (null when none).
    uint64_t m_nAdvised = 0;
    ULONG m_nextCookie = 1;
    bool m_delivering = false;
    Pending *m_pFirstPending = nullptr;
    Pending *m_pLastPending = nullptr;
    const GUID *m_pLeaving = nullptr;
};

} // namespace qeb

#endif // QEB_REGISTRY_REGISTRY_H
