// SPDX-License-Identifier: MIT
// The reference-counted object base: counting, self-destruction and the
// answer for IID_IUnknown.
#include "base/unknown.h"

#if QEB_CHECKED
#include "base/checked_hooks.h"
#endif

namespace qeb {

CYPUnknown::CYPUnknown() noexcept : m_pOwner(InnerUnknown()), m_lRefCount(0) {}

CYPUnknown::~CYPUnknown() = default;

HRESULT STDMETHODCALLTYPE CYPUnknown::InnerQueryInterface(REFIID iid, void **ppv) noexcept
{
    if (!ppv)
        return E_POINTER;
    if (!GuidEquals(iid, IID_IUnknown)) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    IUnknown *identity = InnerUnknown();
    *ppv = identity;
    identity->AddRef(); // through the inner table: reaches InnerAddRef
    return S_OK;
}

ULONG STDMETHODCALLTYPE CYPUnknown::InnerAddRef() noexcept
{
    platform::AtomicIncrement(m_lRefCount);
    // The count is read again rather than taken from the increment; a new
    // value of 0 or 1 (from a count that was not positive) reads as 1.
    const ULONG value = static_cast<ULONG>(platform::AtomicRead(m_lRefCount));
    return value < 2 ? 1 : value;
}

ULONG STDMETHODCALLTYPE CYPUnknown::InnerRelease() noexcept
{
    const platform::Count value = platform::AtomicDecrement(m_lRefCount);
#if QEB_CHECKED
    // Only a Release that took the count to 0 or below reads the flag: after
    // any other, another thread may be destroying the object already.
    if (value <= 0) {
        const bool destroying = platform::AtomicRead(m_lDestroying) != 0;
        if (value < 0 || destroying)
            checked::ReportReleaseBelowZero(this, destroying ? value - 1 : value);
    }
#endif
    if (value != 0) {
        // Another thread may drop the last reference at any moment now, so
        // the object is not touched again. Below zero destroys nothing.
        return static_cast<ULONG>(value);
    }
    // Pin the count at 1 for the destructors: an AddRef/Release pair made
    // while they run takes it to 2 and back to 1, never to 0 again, so it
    // cannot start a second destruction. No other reference is left, so an
    // ordinary increment is enough.
#if QEB_CHECKED
    // Atomic here: the checked build's reports read the count of a registry
    // from other threads, and take it as being destroyed by this flag.
    platform::AtomicIncrement(m_lDestroying);
    platform::AtomicIncrement(m_lRefCount);
#else
    m_lRefCount = m_lRefCount + 1;
#endif
    delete this;
    return 0;
}

} // namespace qeb
