// SPDX-License-Identifier: MIT
// Uses of qeb.hpp that must not compile, one per QEB_REJECT_<case> given on
// the command line (expect_rejected.cmake lists them with the first error
// each must give); without one, the header alone.
#include "qeb.hpp"

#if !defined(QEB_REJECT_NOTHING)

// {5B1E2D3C-4A59-4687-9A0B-1C2D3E4F5061}
QEB_DEFINE_GUID(IID_INamed, 0x5B1E2D3C, 0x4A59, 0x4687, 0x9A, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F, 0x50, 0x61);
QEB_DEFINE_GUID(kKey, 0x5B1E2D3C, 0x4A59, 0x4687, 0x9A, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F, 0x50, 0x62);

// An interface whose QEB_INTERFACE_ID line was forgotten.
struct IForgotten : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Forgotten() = 0;
};

// One that names, as its base, an interface without a line of its own.
struct INamed : public IForgotten {
    virtual HRESULT STDMETHODCALLTYPE Named() = 0;
};
QEB_INTERFACE_ID_DERIVED(INamed, IID_INamed, IForgotten);

#if defined(QEB_REJECT_IMPLEMENTS)
class Component final : public qeb::Implements<IForgotten> {
public:
    HRESULT STDMETHODCALLTYPE Forgotten() noexcept override { return S_OK; }
};
qeb::Ptr<Component> Make() { return qeb::Create<Component>(); }
#elif defined(QEB_REJECT_IMPLEMENTS_SECOND)
class Component final : public qeb::Implements<IQEB, IForgotten> {
public:
    HRESULT STDMETHODCALLTYPE Forgotten() noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RegisterObject(GUID, IUnknown *) noexcept override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnregisterObject(GUID) noexcept override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE QueryObject(GUID, IUnknown **) noexcept override { return E_FAIL; }
};
qeb::Ptr<Component> Make() { return qeb::Create<Component>(); }
#elif defined(QEB_REJECT_IMPLEMENTS_BASE)
class Component final : public qeb::Implements<INamed> {
public:
    HRESULT STDMETHODCALLTYPE Forgotten() noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Named() noexcept override { return S_OK; }
};
qeb::Ptr<Component> Make() { return qeb::Create<Component>(); }
#elif defined(QEB_REJECT_QUERY_OBJECT)
HRESULT Find(IQEB *registry, qeb::Ptr<IForgotten> &found) { return qeb::QueryObject(registry, kKey, found); }
#elif defined(QEB_REJECT_QUERY_OBJECT_ONE_CALL)
qeb::Ptr<IForgotten> Find(const qeb::Ptr<IQEB> &registry) { return qeb::QueryObject<IForgotten>(registry, kKey); }
#elif defined(QEB_REJECT_TRY_QUERY)
qeb::Ptr<IForgotten> Find(const qeb::Ptr<IUnknown> &object) { return object.TryQuery<IForgotten>(); }
#elif defined(QEB_REJECT_QUERY)
HRESULT Find(const qeb::Ptr<IUnknown> &object, qeb::Ptr<IForgotten> &found) { return object.Query(found); }
#else
#error "no QEB_REJECT_<case> given"
#endif

#endif // QEB_REJECT_NOTHING
