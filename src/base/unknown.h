// SPDX-License-Identifier: MIT
// The reference-counted base: the inner unknown and CYPUnknown.
#ifndef QEB_BASE_UNKNOWN_H
#define QEB_BASE_UNKNOWN_H

#include "checked/hooks.h"
#include "platform/platform.h"
#include "qeb.h"

#include <cstring>

namespace qeb {

inline bool GuidEquals(const GUID &a, const GUID &b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Shaped as IUnknown and handed out as one: LTO must not trim or
// devirtualise it.
struct QEB_LTO_VISIBILITY_PUBLIC INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
};

// First base of the module's objects; their interfaces forward to
// m_pOwner. A derived constructor ends with m_lRefCount = 1.
class CYPUnknown : public INonDelegatingUnknown, public checked::ObjectState {
public:
    CYPUnknown() noexcept;
    virtual ~CYPUnknown();

    QEB_HOOKED HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) noexcept override;
    QEB_HOOKED ULONG STDMETHODCALLTYPE InnerAddRef() noexcept override;
    QEB_HOOKED ULONG STDMETHODCALLTYPE InnerRelease() noexcept override;

    CYPUnknown(const CYPUnknown &) = delete;
    CYPUnknown &operator=(const CYPUnknown &) = delete;

protected:
    // The reference is added through the interface's forwarder.
    template <typename Interface>
    static HRESULT HandOut(Interface *part, void **ppv) noexcept
    {
        if (!ppv)
            return E_POINTER;
        *ppv = part;
        part->AddRef();
        return S_OK;
    }

    // The object's identity.
    IUnknown *InnerUnknown() noexcept
    {
        return reinterpret_cast<IUnknown *>(static_cast<INonDelegatingUnknown *>(this));
    }

    // Each object is its own owner. Called by its own type: a call as if an
    // IUnknown lay here the optimiser may drop as impossible.
    INonDelegatingUnknown *const m_pOwner;
    volatile platform::Count m_lRefCount;
};

} // namespace qeb

#endif // QEB_BASE_UNKNOWN_H
