// SPDX-License-Identifier: MIT
// CQEB: an ordered GUID table of counted references behind one recursive
// lock, and the sinks that watch it.
#ifndef QEB_REGISTRY_REGISTRY_H
#define QEB_REGISTRY_REGISTRY_H

#include "checked/hooks.h"
#include "base/unknown.h"

#include <cstdint>
#include <map>
#include <vector>

namespace qeb {

// Data1, Data2, Data3, then Data4's halves as little-endian words; here in
// full, so that searches inline it.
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

// Final: its own IQEB calls go straight to the forwarder.
class CQEB final : public CYPUnknown, public IQEB, public IQEBWatch, public checked::RegistryState {
public:
    CQEB();
    ~CQEB() override;

    // Not noexcept, so each is a plain jump (docs/benchmark-notes.md).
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

    // Tells each sink "closed" once. Never takes the registry's lock: a
    // thread inside a registry call may be waiting for the caller.
    void Close() noexcept;

private:
    friend class checked::RegistryState;

    // Deleted after the table, even if building it fails.
    struct OwnedLock {
        OwnedLock() { platform::CreateLock(lock); }
        ~OwnedLock() { platform::DeleteLock(lock); }
        OwnedLock(const OwnedLock &) = delete;
        OwnedLock &operator=(const OwnedLock &) = delete;
        platform::Lock lock;
    };

    using Table = std::map<GUID, checked::StoredObject, GuidLess>;

    // Its reference goes with the record.
    struct Advised {
        IQEBSink *const m_pSink;
        const checked::ObjectNote m_note;
        const GUID m_key;
        const bool m_allKeys;
        ULONG m_cookie;
        // A change goes only to sinks advised before it began.
        uint64_t m_nOrder;
        // Under the sinks' lock: deliveries under way, "closed" told, unadvised.
        int m_nPins;
        bool m_closed;
        bool m_unadvised;
    };

    enum class Change { Registered, Unregistering };

    // Delivered after the delivery it was made in; m_node keeps the reference.
    struct Pending {
        Pending *m_pNext;
        Change m_change;
        GUID m_key;
        IUnknown *m_pObject;
        uint64_t m_nOrderLimit;
        Table::node_type m_node;
    };

    // Taken by a call whose deliveries may drop the last other reference.
    // Declared before the lock guard, so a destruction waits for the unlock.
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

    Table::iterator Find(const GUID &key) noexcept;

    HRESULT UnregisterDuringDelivery(const GUID &key) noexcept;
    void AnnounceRegistered(const GUID &key, IUnknown *object, Pending *pending) noexcept;
    void Deliver(Change change, const GUID &key, IUnknown *object, uint64_t nOrderLimit) noexcept;
    // Oldest first, including those these deliveries make.
    void DeliverPending() noexcept;
    void Enqueue(Pending *pending) noexcept;
    void Pin(Advised &sink) noexcept;
    void Unpin(Advised &sink) noexcept;

    OwnedLock m_lock;
    Table m_entries;
    // Shows RegisterObject a table changed by AddRef. Wrapping is harmless.
    unsigned m_nChanges = 0;

    // Made at the first Advise: an unwatched registry costs one pointer.
    // Its lock, for Close (which skips the registry's), guards m_sinks and
    // the pins and flags; taken second, never across a call out. m_sinks is
    // changed under both locks, read under either.
    struct Watchers {
        OwnedLock m_lock;
        std::vector<Advised *> m_sinks;
    };
    // Written once under m_lock; read atomically.
    Watchers *volatile m_pWatchers = nullptr;
    bool HasSinks() const noexcept
    {
        const Watchers *watchers = platform::AtomicReadPointer(m_pWatchers);
        return watchers && !watchers->m_sinks.empty();
    }
    // Set by Close before it reads m_pWatchers: Close or Advise tells a new sink.
    volatile platform::Count m_lClosed = 0;
    // Under m_lock. While m_delivering, changes are queued; m_pLeaving is the
    // key whose "unregistering" is being delivered.
    uint64_t m_nAdvised = 0;
    ULONG m_nextCookie = 1;
    bool m_delivering = false;
    Pending *m_pFirstPending = nullptr;
    Pending *m_pLastPending = nullptr;
    const GUID *m_pLeaving = nullptr;
};

} // namespace qeb

#endif // QEB_REGISTRY_REGISTRY_H
