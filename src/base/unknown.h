// SPDX-License-Identifier: MIT
// The reference-counted object base: the inner (non-delegating) unknown
// and CYPUnknown with its atomic count and owner pointer.
#ifndef QEB_BASE_UNKNOWN_H
#define QEB_BASE_UNKNOWN_H

#include "checked/hooks.h"
#include "platform/platform.h"
#include "qeb.h"

#include <cstring>

namespace qeb {

// Identifier equality: all 16 bytes, compared as raw bytes.
inline bool GuidEquals(const GUID &a, const GUID &b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// The inner unknown: its table has IUnknown's shape, so a pointer to it is
// handed out as an IUnknown. Called from outside the module: link-time
// optimisation must neither trim nor devirtualise it.
struct QEB_LTO_VISIBILITY_PUBLIC INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
};

// Base of the module's objects, first, then their interfaces, whose
// IUnknown methods forward to m_pOwner's inner ones; a derived class
// answers its own identifiers in InnerQueryInterface and ends its
// constructor with m_lRefCount = 1. The second base is the checked build's (else empty).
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
    // An InnerQueryInterface's answer for one of the object's own
    // interfaces: the reference added through that interface (its
    // forwarder reaches InnerAddRef).
    template <typename Interface>
    static HRESULT HandOut(Interface *part, void **ppv) noexcept
    {
        if (!ppv)
            return E_POINTER;
        *ppv = part;
        part->AddRef();
        return S_OK;
    }

    // The inner unknown, seen as an IUnknown: the object's identity.
    IUnknown *InnerUnknown() noexcept
    {
        return reinterpret_cast<IUnknown *>(static_cast<INonDelegatingUnknown *>(this));
    }

    // The controlling unknown, unreferenced: each object is its own owner.
    // Called by its own type: no IUnknown lies at its address, and a call
    // made as if one did is one the optimiser may drop as impossible.
    INonDelegatingUnknown *const m_pOwner;
    volatile platform::Count m_lRefCount;
};

} // namespace qeb

#endif // QEB_BASE_UNKNOWN_H
