// SPDX-License-Identifier: MIT
// The public header as a C++ host or component sees it, in its C++ form
// and, with CINTERFACE defined, in its C form: it compiles cleanly as
// C++11, 17 and 20 under every warning the header checks turn on, its
// macros work in expressions (constant ones included), and its switches do
// what they say. tests/CMakeLists.txt builds it in every form; with
// QEB_TEST_FOREIGN_HEADER another library's declarations of the same names
// come first (foreign_com.h).
#ifdef QEB_TEST_FOREIGN_HEADER
#include "foreign_com.h"
#endif
#include "qeb.h"

#include <cstring>
#include <type_traits>

static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(sizeof(HRESULT) == 4 && std::is_signed<HRESULT>::value, "HRESULT is signed 32-bit");
static_assert(sizeof(ULONG) == 4 && std::is_unsigned<ULONG>::value, "counts are unsigned 32-bit");
static_assert(S_OK == 0 && SUCCEEDED(S_OK) && SUCCEEDED(S_FALSE) && FAILED(E_NOINTERFACE) &&
                  FAILED(E_POINTER) && FAILED(E_FAIL) && FAILED(E_OUTOFMEMORY),
              "result codes are constant expressions of the right sign");
static_assert(std::is_same<QEB_PFN_Initialize, PFN_Initialize>::value &&
                  std::is_same<QEB_PFN_Finalize, PFN_Finalize>::value &&
                  std::is_same<QEB_PFN_GetQEB, PFN_GetQEB>::value,
              "both names of the pointer types are the same types");

#ifdef QEB_NO_PROTOTYPES
// A host's own functions by the module's names, which the prototypes would
// contradict; it finds the module's through the pointer types.
bool Initialize();
bool Initialize() { return true; }
void Finalize();
void Finalize() {}
#else
static_assert(std::is_same<decltype(&Initialize), QEB_PFN_Initialize>::value &&
                  std::is_same<decltype(&Finalize), QEB_PFN_Finalize>::value &&
                  std::is_same<decltype(&GetQEB), QEB_PFN_GetQEB>::value,
              "the prototypes match the pointer types");
#endif

#ifdef CINTERFACE

// lpVtbl is const with CONST_VTABLE and only then, as on Windows.
#ifdef CONST_VTABLE
static_assert(std::is_same<decltype(IUnknown::lpVtbl), const IUnknownVtbl *>::value &&
                  std::is_same<decltype(IQEB::lpVtbl), const IQEBVtbl *>::value,
              "const tables with CONST_VTABLE");
#else
static_assert(std::is_same<decltype(IUnknown::lpVtbl), IUnknownVtbl *>::value &&
                  std::is_same<decltype(IQEB::lpVtbl), IQEBVtbl *>::value,
              "tables not const without CONST_VTABLE");
#endif

HRESULT header_check_cinterface(IQEB *registry, GUID key, IUnknown *object);
HRESULT header_check_cinterface(IQEB *registry, GUID key, IUnknown *object)
{
    IUnknown *found = nullptr;
    void *same = nullptr;
    HRESULT hr = IQEB_RegisterObject(registry, key, object);
    if (hr == S_FALSE || FAILED(hr))
        return hr;
    if (SUCCEEDED(IQEB_QueryObject(registry, key, &found)) && IUnknown_Release(found) == 0)
        return E_FAIL;
    if (IQEB_QueryInterface(registry, IID_IQEB, &same) == S_OK)
        IQEB_Release(static_cast<IQEB *>(same));
    if (IUnknown_QueryInterface(object, IID_IUnknown, &same) == S_OK)
        IUnknown_Release(static_cast<IUnknown *>(same));
    const ULONG count = IQEB_AddRef(registry);
    if (IQEB_Release(registry) >= count)
        return E_POINTER;
    return IQEB_UnregisterObject(registry, key);
}

#else

static_assert(std::is_abstract<IQEB>::value && std::is_base_of<IUnknown, IQEB>::value,
              "IQEB is an interface derived from IUnknown");

#if !defined(_WIN32) && !defined(QEB_TEST_FOREIGN_HEADER)

// A component as C++ code writes it: the overrides must match the
// interface exactly, and the header's own IUnknown, whose destructor is
// protected, lets it compile cleanly under -Wnon-virtual-dtor. (gcc warns
// at every class derived from the platform's IUnknown, or another header's,
// which leave theirs public.)
class Object final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(GUID)) != 0) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ++m_releases;
        return --m_count;
    }

    ULONG releases() const { return m_releases; }

private:
    ULONG m_count = 1;
    ULONG m_releases = 0;
};

HRESULT header_check_cpp(IQEB *registry, GUID key);
HRESULT header_check_cpp(IQEB *registry, GUID key)
{
    Object object;
    IUnknown *found = nullptr;
    void *same = nullptr;
    HRESULT hr = registry->RegisterObject(key, &object);
    if (hr == S_FALSE || FAILED(hr))
        return hr;
    if (SUCCEEDED(registry->QueryObject(key, &found)) && found->Release() == 0)
        return E_FAIL;
    if (registry->QueryInterface(IID_IQEB, &same) == S_OK)
        static_cast<IQEB *>(same)->Release();
    const ULONG count = registry->AddRef();
    if (registry->Release() >= count)
        return E_POINTER;
    hr = registry->UnregisterObject(key);
    return object.releases() == 2 ? hr : E_FAIL;
}

#endif // our own IUnknown

HRESULT header_check_cpp_registry(IQEB *registry, GUID key, IUnknown *object);
HRESULT header_check_cpp_registry(IQEB *registry, GUID key, IUnknown *object)
{
    IUnknown *found = nullptr;
    HRESULT hr = registry->RegisterObject(key, object);
    if (SUCCEEDED(hr) && SUCCEEDED(registry->QueryObject(key, &found)))
        found->Release();
    return FAILED(hr) ? hr : registry->UnregisterObject(key);
}

#endif

// Identifiers a program defines in its own file, one used and one not:
// neither may warn.
QEB_DEFINE_GUID(kHeaderCheckUsedKey, 0x0C4E0003, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);
QEB_DEFINE_GUID(kHeaderCheckUnusedKey, 0x0C4E0003, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B);
bool header_check_cpp_defined_key(const GUID &key);
bool header_check_cpp_defined_key(const GUID &key) { return IsEqualGUID(key, kHeaderCheckUsedKey) != 0; }
