/* SPDX-License-Identifier: MIT */
/* A plugin in C, built with hidden visibility: QEB_EXPORT makes StartPlugin
 * its one export. StartPlugin registers an object of static lifetime under
 * KEY_ExportPluginC. */
#define CONST_VTABLE
#include "qeb.h"

/* {3C6F0B2E-71A4-4D95-8E12-6B0D4F7A9C01} */
QEB_DEFINE_GUID(KEY_ExportPluginC, 0x3C6F0B2E, 0x71A4, 0x4D95, 0x8E, 0x12, 0x6B, 0x0D, 0x4F, 0x7A, 0x9C, 0x01);

static HRESULT STDMETHODCALLTYPE Static_QueryInterface(IUnknown *This, REFIID iid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (!IsEqualIID(iid, &IID_IUnknown)) {
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    *ppv = This;
    IUnknown_AddRef(This);
    return S_OK;
}
static ULONG STDMETHODCALLTYPE Static_AddRef(IUnknown *This) { (void)This; return 2; }
static ULONG STDMETHODCALLTYPE Static_Release(IUnknown *This) { (void)This; return 1; }

static const IUnknownVtbl g_vtbl = {Static_QueryInterface, Static_AddRef, Static_Release};
static IUnknown g_object = {&g_vtbl};

/* A function with external linkage that is not marked: not exported. */
int ExportPluginHelper(void);
int ExportPluginHelper(void) { return 1; }

QEB_EXPORT HRESULT QEB_CALL StartPlugin(IQEB *registry);
QEB_EXPORT HRESULT QEB_CALL StartPlugin(IQEB *registry)
{
    if (!registry)
        return E_POINTER;
    return IQEB_RegisterObject(registry, KEY_ExportPluginC, ExportPluginHelper() ? &g_object : NULL);
}
