// SPDX-License-Identifier: MIT
// The reference-counted object base: counting, self-destruction and the
// answer for IID_IUnknown.
#include "base/unknown.h"
#include "platform/race_annotations.h"

namespace qeb {

CYPUnknown::CYPUnknown() noexcept : m_pOwner(InnerUnknown()), m_lRefCount(0)
{
    // (Pinned with a plain store once it reached zero, after every change.)
    platform::AccessedAtomically(&m_lRefCount, sizeof m_lRefCount);
}

CYPUnknown::~CYPUnknown() = default;

HRESULT STDMETHODCALLTYPE CYPUnknown::InnerQueryInterface(REFIID iid, void **ppv) noexcept
{
    const checked::Entry entry(*this, checked::CallKind::QueryInterface, QEB_RETURN_ADDRESS());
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
    const checked::Entry entry(*this, checked::CallKind::AddRef, QEB_RETURN_ADDRESS());
    platform::AtomicIncrement(m_lRefCount);
    // The count is read again rather than taken from the increment; a new
    // value of 0 or 1 (from a count that was not positive) reads as 1.
    const ULONG value = static_cast<ULONG>(platform::AtomicRead(m_lRefCount));
    return value < 2 ? 1 : value;
}

ULONG STDMETHODCALLTYPE CYPUnknown::InnerRelease() noexcept
{
    // Counted as it begins, before the count changes: after that another
    // thread may destroy the object at any moment.
    const checked::Entry entry(*this, checked::CallKind::Release, QEB_RETURN_ADDRESS());
    // The decrement that brings the count to zero comes after every other:
    // the destruction races with nothing done before those.
    platform::HappensBefore(&m_lRefCount);
    const platform::Count value = platform::AtomicDecrement(m_lRefCount);
    checked::CheckRelease(*this, value);
    if (value != 0) {
        // Another thread may drop the last reference at any moment now, so
        // the object is not touched again. Below zero destroys nothing.
        return static_cast<ULONG>(value);
    }
    platform::HappensAfter(&m_lRefCount);
    // Pin the count at 1 for the destructors: an AddRef/Release pair made
    // while they run takes it to 2 and back to 1, never to 0 again, so it
    // cannot start a second destruction.
    checked::PinForDestruction(*this, m_lRefCount);
    delete this;
    return 0;
}

} // namespace qeb
