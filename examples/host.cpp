// An example host: loads the qeb module as a plug-in host does, walks one
// typical request (Initialize, GetQEB, register, query, unregister,
// Finalize) with a component object of its own, and prints every step with
// its result code.
//
//   qeb_example_host [path-to-libqeb.so or qeb.dll]
#include "qeb.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *ResultName(HRESULT hr)
{
    switch (hr) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_POINTER: return "E_POINTER";
    case E_FAIL: return "E_FAIL";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    default: return "unknown result";
    }
}

// What the host's component saw during the last step, printed after it.
std::string g_events;

void PrintEvents()
{
    std::fputs(g_events.c_str(), stdout);
    g_events.clear();
}

HRESULT Step(const char *what, HRESULT hr)
{
    std::printf("%-44s -> %s (0x%08X)\n", what, ResultName(hr), static_cast<unsigned>(hr));
    PrintEvents();
    return hr;
}

void Counted(const char *what, ULONG count)
{
    std::printf("%-44s -> count %u\n", what, static_cast<unsigned>(count));
    PrintEvents();
}

// A component object of the host's own. It lives on the stack, so it only
// reports its count instead of deleting itself at zero.
class Greeter : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(GUID)) != 0) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IUnknown *>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG count = --m_count;
        g_events += "    greeter: Release, " + std::to_string(count) + (count == 1 ? " reference" : " references") +
                    " left\n";
        return count;
    }

private:
    ULONG m_count = 1; // the host's own reference
};

// {6F1D2A90-3C4B-4E5F-8A7B-9C0D1E2F3A4B}
const GUID kGreeterKey = {0x6F1D2A90, 0x3C4B, 0x4E5F, {0x8A, 0x7B, 0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B}};

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : QEB_MODULE_PATH;
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", path, GetLastError());
        return 1;
    }
    auto symbol = [&](const char *name) { return reinterpret_cast<void *>(GetProcAddress(module, name)); };
#else
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    auto symbol = [&](const char *name) { return dlsym(module, name); };
#endif
    std::fprintf(stderr, "loaded %s\n", path); // not part of the output the README shows
    auto initialize = reinterpret_cast<PFN_Initialize>(symbol("Initialize"));
    auto finalize = reinterpret_cast<PFN_Finalize>(symbol("Finalize"));
    auto getQEB = reinterpret_cast<PFN_GetQEB>(symbol("GetQEB"));
    if (!initialize || !finalize || !getQEB) {
        std::fprintf(stderr, "%s lacks an entry point\n", path);
        return 1;
    }

    int failures = 0;
    auto expect = [&](const char *what, HRESULT hr, HRESULT wanted) {
        if (Step(what, hr) != wanted)
            ++failures;
    };

    Greeter greeter;
    IQEB *registry = nullptr;
    expect("Initialize()", initialize(), S_OK);
    expect("GetQEB(&registry)", getQEB(&registry), S_OK);
    if (!registry)
        return 1;

    // Component A publishes its object.
    expect("registry->RegisterObject(key, greeter)", registry->RegisterObject(kGreeterKey, &greeter), S_OK);
    expect("registry->RegisterObject(key, greeter) again", registry->RegisterObject(kGreeterKey, &greeter),
           S_FALSE);

    // Component B looks it up and drops its reference when done.
    IUnknown *found = nullptr;
    expect("registry->QueryObject(key, &found)", registry->QueryObject(kGreeterKey, &found), S_OK);
    std::printf("    found %s the registered greeter\n", found == &greeter ? "is" : "is NOT");
    if (found != &greeter)
        ++failures;
    if (found) {
        Counted("found->Release()", found->Release());
    }

    // Component A withdraws it.
    expect("registry->UnregisterObject(key)", registry->UnregisterObject(kGreeterKey), S_OK);
    expect("registry->QueryObject(key, &found)", registry->QueryObject(kGreeterKey, &found), E_FAIL);

    // Left registered: destroying the registry releases it.
    expect("registry->RegisterObject(key, greeter)", registry->RegisterObject(kGreeterKey, &greeter), S_OK);
    Counted("registry->Release()", registry->Release());
    expect("Finalize()", finalize(), S_OK);
    expect("GetQEB(&registry) after Finalize", getQEB(&registry), E_FAIL);

#if defined(_WIN32)
    FreeLibrary(module);
#else
    dlclose(module);
#endif
    std::printf("%s\n", failures ? "some step returned an unexpected result" : "every step returned what it should");
    return failures ? 1 : 0;
}
