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

// The inner unknown. Its table has IUnknown's shape (same types, order and
// calling convention), so a pointer to it can be handed out as an IUnknown
// pointer, and calls made through that reach the inner operations. It does
// not derive from IUnknown. Its table is reached from outside the module,
// so link-time optimisation must neither trim nor devirtualise it.
struct QEB_LTO_VISIBILITY_PUBLIC INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
};

// Base of every object the module implements. A derived class puts this
// base first, then its interfaces; each interface's QueryInterface, AddRef
// and Release forward to m_pOwner, the derived class answers its own
// identifiers in InnerQueryInterface and passes the rest here, and the last
// step of its constructor is m_lRefCount = 1. The second base is what the
// checked build keeps for each object; it is empty in the ordinary build.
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
    // The inner unknown, seen as an IUnknown: the object's identity.
    IUnknown *InnerUnknown() noexcept
    {
        return reinterpret_cast<IUnknown *>(static_cast<INonDelegatingUnknown *>(this));
    }

    // The controlling unknown; no reference is held on it. Every object in
    // this module is its own owner.
    IUnknown *const m_pOwner;
    volatile platform::Count m_lRefCount;
};

} // namespace qeb

#endif // QEB_BASE_UNKNOWN_H
