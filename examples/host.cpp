// SPDX-License-Identifier: MIT
// An example host: loads the qeb module as a plug-in host does, walks one
// typical request (Initialize, GetQEB, register, query, unregister,
// Finalize) with a component object of its own, and prints every step with
// its result code. The IQEB calls are made by hand, as the header declares
// them; the object and the loading come from qeb.hpp.
//
//   qeb_example_host [path-to-libqeb.so or qeb.dll]
#include "qeb.hpp"

#include <cstdio>
#include <string>

namespace {

// What the host's component saw during the last step, printed after it.
std::string g_events;

void PrintEvents()
{
    std::fputs(g_events.c_str(), stdout);
    g_events.clear();
}

HRESULT Step(const char *what, HRESULT hr)
{
    std::printf("%-44s -> %s (0x%08X)\n", what, qeb::ResultName(hr), static_cast<unsigned>(hr));
    PrintEvents();
    return hr;
}

void Counted(const char *what, ULONG count)
{
    std::printf("%-44s -> count %u\n", what, static_cast<unsigned>(count));
    PrintEvents();
}

// A component object of the host's own, made on the heap with qeb.hpp's
// helpers; it reports every Release and its destruction, which comes with
// the last one.
class Greeter final : public qeb::Implements<IUnknown> {
public:
    ~Greeter() override { g_events += "    greeter: destroyed\n"; }

    ULONG STDMETHODCALLTYPE Release() noexcept override
    {
        const ULONG count = Implements::Release();
        if (count != 0) // else the destructor has spoken
            g_events += "    greeter: Release, " + std::to_string(count) +
                        (count == 1 ? " reference" : " references") + " left\n";
        return count;
    }
};

// {6F1D2A90-3C4B-4E5F-8A7B-9C0D1E2F3A4B}
const GUID kGreeterKey = {0x6F1D2A90, 0x3C4B, 0x4E5F, {0x8A, 0x7B, 0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B}};

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : QEB_MODULE_PATH;
    qeb::Module module;
    if (!module.Load(path)) {
        std::fprintf(stderr, "%s\n", module.Error());
        return 1;
    }

    int failures = 0;
    auto expect = [&](const char *what, HRESULT hr, HRESULT wanted) {
        if (Step(what, hr) != wanted)
            ++failures;
    };

    qeb::Ptr<Greeter> greeter = qeb::Create<Greeter>();
    if (!greeter)
        return 1;
    IUnknown *const object = greeter->Identity();
    qeb::Ptr<IQEB> registry;
    expect("Initialize()", module.Initialize(), S_OK);
    expect("GetQEB(&registry)", module.GetQEB(registry), S_OK);
    if (!registry)
        return 1;

    // Component A publishes its object.
    expect("registry->RegisterObject(key, greeter)", registry->RegisterObject(kGreeterKey, object), S_OK);
    expect("registry->RegisterObject(key, greeter) again", registry->RegisterObject(kGreeterKey, object), S_FALSE);

    // Component B looks it up and drops its reference when done.
    IUnknown *found = nullptr;
    expect("registry->QueryObject(key, &found)", registry->QueryObject(kGreeterKey, &found), S_OK);
    std::printf("    found %s the registered greeter\n", found == object ? "is" : "is NOT");
    if (found != object)
        ++failures;
    if (found) {
        Counted("found->Release()", found->Release());
    }

    // Component A withdraws it.
    expect("registry->UnregisterObject(key)", registry->UnregisterObject(kGreeterKey), S_OK);
    expect("registry->QueryObject(key, &found)", registry->QueryObject(kGreeterKey, &found), E_FAIL);

    // Left registered: destroying the registry releases it.
    expect("registry->RegisterObject(key, greeter)", registry->RegisterObject(kGreeterKey, object), S_OK);
    Counted("registry->Release()", registry.Detach()->Release());
    expect("Finalize()", module.Finalize(), S_OK);
    expect("GetQEB(&registry) after Finalize", module.GetQEB(registry), E_FAIL);

    // The host's own reference, the last one.
    Counted("greeter->Release()", greeter.Detach()->Release());

    module.Unload();
    std::printf("%s\n", failures ? "some step returned an unexpected result" : "every step returned what it should");
    return failures ? 1 : 0;
}
