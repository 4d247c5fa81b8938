// The registry object CQEB: an ordered table of counted references to
// component objects, keyed by GUID under the GuidLess order, behind one
// recursive lock.
#ifndef QEB_REGISTRY_REGISTRY_H
#define QEB_REGISTRY_REGISTRY_H

#include "base/unknown.h"

#include <map>

namespace qeb {

// The order of keys: Data1, Data2, Data3, then each half of Data4 read as a
// little-endian 32-bit word; the first field that differs decides, every
// comparison unsigned.
struct GuidLess {
    bool operator()(const GUID &a, const GUID &b) const noexcept;
};

class CQEB : public CYPUnknown, public IQEB {
public:
    CQEB();
    ~CQEB() override;

    // IUnknown through IQEB: forwarders to the owner, nothing else.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) noexcept override
    {
        return m_pOwner->QueryInterface(iid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return m_pOwner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() noexcept override { return m_pOwner->Release(); }

    HRESULT STDMETHODCALLTYPE RegisterObject(GUID key, IUnknown *pObject) noexcept override;
    HRESULT STDMETHODCALLTYPE UnregisterObject(GUID key) noexcept override;
    HRESULT STDMETHODCALLTYPE QueryObject(GUID key, IUnknown **ppObject) noexcept override;

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) noexcept override;

private:
    // Creates the lock when the registry is built and deletes it after the
    // table is gone, also when building the table fails.
    struct OwnedLock {
        OwnedLock() { platform::CreateLock(lock); }
        ~OwnedLock() { platform::DeleteLock(lock); }
        OwnedLock(const OwnedLock &) = delete;
        OwnedLock &operator=(const OwnedLock &) = delete;
        platform::Lock lock;
    };

    OwnedLock m_lock;
    std::map<GUID, UnknownRef<IUnknown>, GuidLess> m_entries;
};

} // namespace qeb

#endif // QEB_REGISTRY_REGISTRY_H
