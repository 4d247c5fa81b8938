// SPDX-License-Identifier: MIT
// Loads the module by the path its CMake package gives (qeb_MODULE, or
// $<TARGET_FILE:qeb::qeb> in the same build) and walks one registration.
#include <qeb.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

namespace {

// An object that lives on the stack and counts nothing. It uses
// IID_IUnknown, which on Windows only the uuid library defines.
struct Object : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(GUID)) != 0) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

#if defined(_WIN32)
HMODULE Load(const char *path) { return LoadLibraryA(path); }
template <typename T> T Symbol(HMODULE module, const char *name)
{
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
#else
void *Load(const char *path) { return dlopen(path, RTLD_NOW); }
template <typename T> T Symbol(void *module, const char *name) { return reinterpret_cast<T>(dlsym(module, name)); }
#endif

} // namespace

int main()
{
    auto module = Load(QEB_MODULE_PATH);
    if (!module) {
        std::fprintf(stderr, "consumer_cxx: cannot load %s\n", QEB_MODULE_PATH);
        return 1;
    }
    auto initialize = Symbol<PFN_Initialize>(module, "Initialize");
    auto finalize = Symbol<PFN_Finalize>(module, "Finalize");
    auto getQEB = Symbol<PFN_GetQEB>(module, "GetQEB");
    if (!initialize || !finalize || !getQEB)
        return 1;

    Object object;
    const GUID key = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    IQEB *registry = nullptr;
    IUnknown *found = nullptr;
    if (initialize() != S_OK || getQEB(&registry) != S_OK)
        return 1;
    const bool ok = registry->RegisterObject(key, &object) == S_OK && registry->QueryObject(key, &found) == S_OK &&
                    found == &object;
    registry->Release();
    finalize();
    if (!ok)
        return 1;
    std::printf("consumer_cxx: registered and found an object through %s\n", QEB_MODULE_PATH);
    return 0;
}
