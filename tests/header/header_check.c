/* SPDX-License-Identifier: MIT */
/* The public header as a C host or component sees it: it compiles cleanly
 * as strict C99 and C11 under every warning the header checks turn on, its
 * macros work in expressions, its switches do what they say, and its C form
 * has the expected shape: a table pointer first, the operations in table
 * order. tests/CMakeLists.txt builds it in every form; with
 * QEB_TEST_FOREIGN_HEADER another library's declarations of the same names
 * come first (foreign_com.h). */
#ifdef QEB_TEST_FOREIGN_HEADER
#include "foreign_com.h"
#endif
#include "qeb.h"

#include <stddef.h>
#include <string.h>

typedef char check_guid_size[sizeof(GUID) == 16 ? 1 : -1];
typedef char check_hresult_size[sizeof(HRESULT) == 4 ? 1 : -1];
typedef char check_count_size[sizeof(ULONG) == 4 ? 1 : -1];
typedef char check_vtbl_first[offsetof(IQEB, lpVtbl) == 0 ? 1 : -1];
typedef char check_query_object_last[offsetof(IQEBVtbl, QueryObject) == 5 * sizeof(void (*)(void)) ? 1 : -1];

/* The result codes and their tests are constant expressions of the right
 * sign. */
typedef char check_result_codes[(S_OK == 0 && SUCCEEDED(S_OK) && SUCCEEDED(S_FALSE) &&
                                 FAILED(E_NOINTERFACE) && FAILED(E_POINTER) && FAILED(E_FAIL) &&
                                 FAILED(E_OUTOFMEMORY)) ? 1 : -1];

/* A component as one C source writes it for every platform: its table is
 * const exactly when CONST_VTABLE asks for it, on the table and on lpVtbl
 * alike, so no conversion is needed either way. */
static HRESULT STDMETHODCALLTYPE Object_QueryInterface(IUnknown *This, REFIID iid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (memcmp(iid, &IID_IUnknown, sizeof(GUID)) != 0) {
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    *ppv = This;
    IUnknown_AddRef(This);
    return S_OK;
}

static ULONG STDMETHODCALLTYPE Object_AddRef(IUnknown *This)
{
    (void)This;
    return 2;
}

static ULONG STDMETHODCALLTYPE Object_Release(IUnknown *This)
{
    (void)This;
    return 1;
}

static CONST_VTBL IUnknownVtbl g_objectTable = {Object_QueryInterface, Object_AddRef, Object_Release};
static IUnknown g_object = {&g_objectTable};

#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
/* lpVtbl is const with CONST_VTABLE and only then, as on Windows. */
#ifdef CONST_VTABLE
_Static_assert(_Generic(g_object.lpVtbl, const IUnknownVtbl *: 1, default: 0), "const IUnknown table");
_Static_assert(_Generic(((IQEB *)NULL)->lpVtbl, const IQEBVtbl *: 1, default: 0), "const IQEB table");
#else
_Static_assert(_Generic(g_object.lpVtbl, IUnknownVtbl *: 1, default: 0), "IUnknown table not const");
_Static_assert(_Generic(((IQEB *)NULL)->lpVtbl, IQEBVtbl *: 1, default: 0), "IQEB table not const");
#endif
#endif

#ifdef QEB_NO_PROTOTYPES
/* A host's own functions by the module's names, which the prototypes would
 * contradict; it finds the module's through the pointer types. */
void Initialize(void);
void Initialize(void) {}
int Finalize(int code);
int Finalize(int code) { return code; }
#else
/* The prototypes match the pointer types, by both names. */
QEB_PFN_Initialize header_check_initialize(void);
QEB_PFN_Initialize header_check_initialize(void)
{
    PFN_Initialize initialize = Initialize;
    return initialize;
}
PFN_GetQEB header_check_get(void);
PFN_GetQEB header_check_get(void)
{
    QEB_PFN_GetQEB getQEB = GetQEB;
    QEB_PFN_Finalize finalize = Finalize;
    PFN_Finalize same = finalize;
    (void)same;
    return getQEB;
}
#endif

/* Every call macro, with results used as a host uses them. */
HRESULT header_check_c(IQEB *registry, GUID key);
HRESULT header_check_c(IQEB *registry, GUID key)
{
    IUnknown *found = NULL;
    void *same = NULL;
    ULONG count;
    HRESULT hr = IQEB_RegisterObject(registry, key, &g_object);
    if (hr == S_FALSE || FAILED(hr))
        return hr;
    hr = IQEB_QueryObject(registry, key, &found);
    if (SUCCEEDED(hr)) {
        count = IUnknown_Release(found);
        if (count == 0)
            hr = E_FAIL;
    }
    if (hr == E_NOINTERFACE || hr == E_POINTER || hr == E_OUTOFMEMORY)
        return hr;
    if (IUnknown_QueryInterface(&g_object, &IID_IUnknown, &same) == S_OK)
        count = IUnknown_Release((IUnknown *)same);
    if (IQEB_QueryInterface(registry, &IID_IQEB, &same) == S_OK)
        count = IQEB_Release((IQEB *)same);
    count = IQEB_AddRef(registry);
    if (IQEB_Release(registry) >= count)
        return E_FAIL;
    return FAILED(hr) ? hr : IQEB_UnregisterObject(registry, key);
}

/* Identifiers a program defines in its own file, one used and one not:
 * neither may warn. */
QEB_DEFINE_GUID(HEADER_CHECK_USED_KEY, 0x0C4E0003, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);
QEB_DEFINE_GUID(HEADER_CHECK_UNUSED_KEY, 0x0C4E0003, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B);
HRESULT header_check_c_defined_key(IQEB *registry);
HRESULT header_check_c_defined_key(IQEB *registry)
{
    return IQEB_UnregisterObject(registry, HEADER_CHECK_USED_KEY);
}
