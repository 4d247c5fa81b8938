// SPDX-License-Identifier: MIT
// The registry object CQEB: an ordered table of counted references to
// component objects, keyed by GUID under the GuidLess order, behind one
// recursive lock.
#ifndef QEB_REGISTRY_REGISTRY_H
#define QEB_REGISTRY_REGISTRY_H

#include "checked/hooks.h"
#include "base/unknown.h"

#include <cstdint>
#include <map>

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
class CQEB final : public CYPUnknown, public IQEB, public checked::RegistryState {
public:
    CQEB();
    ~CQEB() override;

    // IUnknown through IQEB: forwarders to the owner, nothing else; not
    // noexcept, so each is a plain jump (docs/benchmark-notes.md).
    QEB_HOOKED HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        const checked::Entry entry(*this, checked::CallKind::QueryInterface, QEB_RETURN_ADDRESS());
        return m_pOwner->QueryInterface(iid, ppv);
    }
    QEB_HOOKED ULONG STDMETHODCALLTYPE AddRef() override
    {
        const checked::Entry entry(*this, checked::CallKind::AddRef, QEB_RETURN_ADDRESS());
        return m_pOwner->AddRef();
    }
    QEB_HOOKED ULONG STDMETHODCALLTYPE Release() override
    {
        const checked::Entry entry(*this, checked::CallKind::Release, QEB_RETURN_ADDRESS());
        return m_pOwner->Release();
    }

    HRESULT STDMETHODCALLTYPE RegisterObject(GUID key, IUnknown *pObject) noexcept override;
    HRESULT STDMETHODCALLTYPE UnregisterObject(GUID key) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryObject(GUID key, IUnknown **ppObject) noexcept override;

    QEB_HOOKED HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) noexcept override;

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

    // The entry whose key equals key, or the end of the table.
    Table::iterator Find(const GUID &key) noexcept;

    OwnedLock m_lock;
    Table m_entries;
    // Insertions and removals, under m_lock: RegisterObject sees by it a
    // table changed by the object's AddRef. Wrapping is harmless.
    unsigned m_nChanges = 0;
};

} // namespace qeb

#endif // QEB_REGISTRY_REGISTRY_H
