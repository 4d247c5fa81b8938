// SPDX-License-Identifier: MIT
// The interfaces and the component class that the checked helpers' test
// program and its plugin both build, so that each file has its own copy of
// the same templates.
#ifndef QEB_TESTS_CHECKED_WIDGET_H
#define QEB_TESTS_CHECKED_WIDGET_H

#include "qeb.hpp"

namespace qebtest {

struct QEB_LTO_VISIBILITY_PUBLIC IWidget : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Poke() = 0;
    virtual HRESULT STDMETHODCALLTYPE Nudge(int times) = 0;
};
// {9C0E1D2A-3B4C-4D5E-8F60-718293A4B5C6}
QEB_DEFINE_GUID(IID_IWidget, 0x9C0E1D2A, 0x3B4C, 0x4D5E, 0x8F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6);
QEB_INTERFACE_ID(IWidget, IID_IWidget);

struct QEB_LTO_VISIBILITY_PUBLIC IGauge : public IUnknown {
    virtual ULONG STDMETHODCALLTYPE Level() = 0;
};
// {9C0E1D2B-3B4C-4D5E-8F60-718293A4B5C6}
QEB_DEFINE_GUID(IID_IGauge, 0x9C0E1D2B, 0x3B4C, 0x4D5E, 0x8F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6);
QEB_INTERFACE_ID(IGauge, IID_IGauge);

class Widget final : public qeb::Implements<IWidget, IGauge> {
public:
    HRESULT STDMETHODCALLTYPE Poke() noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Nudge(int times) noexcept override { return times > 0 ? S_OK : S_FALSE; }
    ULONG STDMETHODCALLTYPE Level() noexcept override { return 7; }
};

// What the plugin exports: it makes `count` widgets and keeps them, storing
// their identities in `made`; or releases those it keeps (count 0).
using PFN_KeepWidgets = void(QEB_CALL *)(int count, IUnknown **made);

} // namespace qebtest

#endif
