// SPDX-License-Identifier: MIT
// Counting, self-destruction and the answer for IID_IUnknown.
#include "base/unknown.h"
#include "platform/race_annotations.h"

namespace qeb {

CYPUnknown::CYPUnknown() noexcept : m_pOwner(this), m_lRefCount(0)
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
    InnerAddRef(); // not identity->AddRef(): no IUnknown lies there (m_pOwner)
    return S_OK;
}

ULONG STDMETHODCALLTYPE CYPUnknown::InnerAddRef() noexcept
{
    const checked::Entry entry(*this, checked::CallKind::AddRef, QEB_RETURN_ADDRESS());
    platform::AtomicIncrement(m_lRefCount);
    // Read again; a count not above 1 reads as 1.
    const ULONG value = static_cast<ULONG>(platform::AtomicRead(m_lRefCount));
    return value < 2 ? 1 : value;
}

ULONG STDMETHODCALLTYPE CYPUnknown::InnerRelease() noexcept
{
    // Counted first: after the change another thread may destroy it.
    const checked::Entry entry(*this, checked::CallKind::Release, QEB_RETURN_ADDRESS());
    // The decrement to zero comes after every other (for race detectors).
    platform::HappensBefore(&m_lRefCount);
    const platform::Count value = platform::AtomicDecrement(m_lRefCount);
    checked::CheckRelease(*this, InnerUnknown(), value);
    if (value != 0) {
        return static_cast<ULONG>(value);
    }
    platform::HappensAfter(&m_lRefCount);
    // Pinned at 1, so an AddRef/Release pair in the destructors cannot
    // start a second destruction.
    checked::PinForDestruction(*this, m_lRefCount);
    delete this;
    return 0;
}

} // namespace qeb
