// SPDX-License-Identifier: MIT
// The C++ helpers as a host and a component use them, compiled under the
// strictest warnings: every template of qeb.hpp is instantiated here.
#include "qeb.hpp"

// What a program for Windows needs for its own interfaces under
// -Wnon-virtual-dtor with gcc: the platform's IUnknown has a public
// destructor.
#if defined(__GNUC__) && !defined(__clang__) && !defined(QEB_OWN_IUNKNOWN)
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

namespace check {

QEB_DEFINE_GUID(IID_IFirst, 0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);
QEB_DEFINE_GUID(IID_ISecond, 0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC);
QEB_DEFINE_GUID(kKey, 0x01020304, 0x0506, 0x0708, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10);

struct IFirst : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE First(int value) = 0;

protected:
    ~IFirst() = default;
};
QEB_INTERFACE_ID(IFirst, IID_IFirst);

struct ISecond : public IFirst {
    virtual HRESULT STDMETHODCALLTYPE Second() = 0;

protected:
    ~ISecond() = default;
};
QEB_INTERFACE_ID_DERIVED(ISecond, IID_ISecond, IFirst);

class Component final : public qeb::Implements<ISecond, IQEB> {
public:
    explicit Component(int start) : m_value(start) {}
    HRESULT STDMETHODCALLTYPE First(int value) noexcept override
    {
        return qeb::CallSafely([&] {
            m_value += value;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE Second() noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RegisterObject(GUID, IUnknown *) noexcept override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnregisterObject(GUID) noexcept override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE QueryObject(GUID, IUnknown **) noexcept override { return E_FAIL; }

private:
    int m_value;
};

class Plain final : public qeb::Implements<IUnknown> {
};

} // namespace check

namespace {

// Named, and never used by a typed call.
struct IUnused : public IUnknown {
protected:
    ~IUnused() = default;
};
QEB_INTERFACE_ID(IUnused, check::IID_IFirst);

} // namespace

namespace check {

int Use(const char *path)
{
    qeb::Ptr<Component> component = qeb::Create<Component>(1);
    qeb::Ptr<Plain> plain = qeb::Create<Plain>();
    if (!component || !plain)
        return 1;
    qeb::Ptr<ISecond> second = component;
    qeb::Ptr<IFirst> first = second;
    qeb::Ptr<IFirst> moved = std::move(first);
    first = moved;
    first = nullptr;
    qeb::Ptr<IUnknown> unknown = moved.TryQuery<IUnknown>();
    qeb::Ptr<IQEB> asRegistry;
    if (FAILED(unknown.Query(asRegistry)) || !asRegistry || moved != moved.TryQuery<IFirst>())
        return 1;
    IFirst *raw = moved.Detach();
    moved.Attach(raw);
    moved->First(2);

    qeb::Module module;
    if (!module.Load(path))
        return module.Error()[0] != '\0' ? 2 : 3;
    if (module.Initialize() != S_OK)
        return 4;
    qeb::Ptr<IQEB> registry;
    HRESULT hr = module.GetQEB(registry);
    if (SUCCEEDED(hr))
        hr = qeb::RegisterObject(registry.Get(), kKey, component.Get());
    if (SUCCEEDED(hr))
        hr = qeb::RegisterObject(registry.Get(), kKey, second);
    qeb::Ptr<ISecond> found;
    if (SUCCEEDED(hr))
        hr = qeb::QueryObject(registry.Get(), kKey, found);
    qeb::Ptr<IUnknown> identity;
    if (SUCCEEDED(hr))
        hr = qeb::QueryObject(registry.Get(), kKey, identity);
    if (SUCCEEDED(hr))
        hr = qeb::UnregisterObject(registry.Get(), kKey);
    // The registry and the object as their Ptrs, and the query in one call.
    if (SUCCEEDED(hr))
        hr = qeb::RegisterObject(registry, kKey, component);
    if (SUCCEEDED(hr))
        hr = qeb::RegisterObject(registry, kKey, second.Get());
    if (SUCCEEDED(hr))
        found = qeb::QueryObject<ISecond>(registry, kKey, &hr);
    if (SUCCEEDED(hr) && qeb::QueryObject<IUnknown>(registry, kKey) == nullptr)
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        hr = qeb::QueryObject(registry, kKey, identity);
    if (SUCCEEDED(hr))
        hr = qeb::UnregisterObject(registry, kKey);
    // Comparisons with nullptr on either side, and the identity.
    const qeb::Ptr<IUnknown> self = component;
    const qeb::Ptr<IUnknown> selfFromPointer(component.Get());
    if (found == nullptr || nullptr == found || !(found != nullptr) || !(nullptr != found) || !found ||
        self != identity || selfFromPointer != self)
        hr = E_FAIL;
    registry.Reset();
    module.Finalize();

    // Loaders move.
    qeb::Module movedModule(std::move(module));
    module = std::move(movedModule);
    qeb::Library library;
    qeb::Library movedLibrary(std::move(library));
    library = std::move(movedLibrary);
    return IsEqualIID(qeb::IdOf<ISecond>(), IID_ISecond) && qeb::ResultName(hr)[0] == 'S' &&
                   qeb::ResultName(static_cast<HRESULT>(0x80070005))[0] == '0'
               ? 0
               : 5;
}

} // namespace check

int main(int argc, char **argv)
{
    return check::Use(argc > 1 ? argv[1] : nullptr);
}
