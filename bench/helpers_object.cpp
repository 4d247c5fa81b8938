// SPDX-License-Identifier: MIT
// The objects of the helpers' benchmark (helpers_bench.cpp): built twice,
// as one library in the ordinary mode of qeb.hpp and one in its checked
// mode (QEB_CHECKED=1), from this same source.
#include "qeb.hpp"

namespace {

struct QEB_LTO_VISIBILITY_PUBLIC IBenchWidget : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Poke() = 0;
};
// {B3C4D5E6-0718-4293-A4B5-C6D7E8F90A1B}
QEB_DEFINE_GUID(IID_IBenchWidget, 0xB3C4D5E6, 0x0718, 0x4293, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x0A, 0x1B);
QEB_INTERFACE_ID(IBenchWidget, IID_IBenchWidget);

class BenchWidget final : public qeb::Implements<IBenchWidget> {
public:
    HRESULT STDMETHODCALLTYPE Poke() noexcept override { return S_OK; }
};

// Through a pointer the compiler cannot see the class of, as a host calls.
IBenchWidget *volatile opaque = nullptr;

} // namespace

// Workload 0: AddRef and Release through an interface pointer. 1:
// QueryInterface for IUnknown and its Release. 2: Create, a call, the
// last Release (in the checked mode the storage is kept). The number of
// failed steps: 0.
extern "C" QEB_EXPORT long QEB_CALL BenchHelpers(int workload, long iterations)
{
    long failed = 0;
    if (workload == 2) {
        for (long i = 0; i < iterations; ++i) {
            qeb::Ptr<IBenchWidget> widget(qeb::Create<BenchWidget>());
            failed += widget->Poke() != S_OK;
        }
        return failed;
    }
    qeb::Ptr<BenchWidget> made = qeb::Create<BenchWidget>();
    opaque = made.Get();
    IBenchWidget *widget = opaque;
    for (long i = 0; i < iterations; ++i) {
        if (workload == 0) {
            widget->AddRef();
            failed += widget->Release() != 1;
        } else {
            void *found = nullptr;
            failed += widget->QueryInterface(IID_IUnknown, &found) != S_OK;
            static_cast<IUnknown *>(found)->Release();
        }
    }
    return failed;
}
