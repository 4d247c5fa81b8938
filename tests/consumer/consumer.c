/* SPDX-License-Identifier: MIT */
/* Links the installed library directly and walks one registration. */
/* Interface tables are const, as the Windows headers make them on request. */
#define CONST_VTABLE
#include <qeb.h>

#include <stdio.h>
#include <string.h>

static ULONG STDMETHODCALLTYPE Keep(IUnknown *This) { (void)This; return 1; }
/* Uses IID_IUnknown, which on Windows only the uuid library defines, so the
 * host links only if the package hands that library on. */
static HRESULT STDMETHODCALLTYPE Query(IUnknown *This, REFIID iid, void **ppv)
{
    if (memcmp(iid, &IID_IUnknown, sizeof(GUID)) != 0) {
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    *ppv = This;
    return S_OK;
}
static const IUnknownVtbl g_vtbl = {Query, Keep, Keep};

int main(void)
{
    IUnknown object = {&g_vtbl};
    const GUID key = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    IQEB *registry = NULL;
    IUnknown *found = NULL;
    if (Initialize() != S_OK || GetQEB(&registry) != S_OK)
        return 1;
    if (IQEB_RegisterObject(registry, key, &object) != S_OK ||
        IQEB_QueryObject(registry, key, &found) != S_OK || found != &object)
        return 1;
    IQEB_Release(registry);
    Finalize();
    puts("consumer: registered and found an object through the installed qeb");
    return 0;
}
