/* SPDX-License-Identifier: MIT */
/* A plugin for the checked module's tests, loaded and unloaded by
 * qeb_checked_faults: one component object, whose function table and whose
 * storage both lie in this library, so that once it is unloaded any touch of
 * the object faults; and a sink, likewise. On Linux, when
 * QEB_CHECKED_PLUGIN_MODULE names the loaded qeb module, the library's constructor also registers the object
 * with that module's registry while the loader is still loading it, as a
 * plugin that announces itself does. */
#define CONST_VTABLE
#include "qeb.h"

#include <string.h>

#if defined(_WIN32)
#define PLUGIN_EXPORT __declspec(dllexport)
#else
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#include <dlfcn.h>
#include <stdlib.h>
#endif

typedef struct PluginObject {
    const IUnknownVtbl *lpVtbl;
    ULONG count;
} PluginObject;

static HRESULT STDMETHODCALLTYPE PluginQueryInterface(IUnknown *self, REFIID iid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (memcmp(iid, &IID_IUnknown, sizeof(GUID)) != 0) {
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    *ppv = self;
    self->lpVtbl->AddRef(self);
    return S_OK;
}

static ULONG STDMETHODCALLTYPE PluginAddRef(IUnknown *self)
{
    return ++((PluginObject *)self)->count;
}

static ULONG STDMETHODCALLTYPE PluginRelease(IUnknown *self)
{
    return --((PluginObject *)self)->count;
}

static const IUnknownVtbl g_pluginTable = {PluginQueryInterface, PluginAddRef, PluginRelease};
static PluginObject g_pluginObject = {&g_pluginTable, 1};

/* The plugin's object, with a reference for the caller. */
PLUGIN_EXPORT IUnknown *qeb_checked_plugin_object(void)
{
    IUnknown *object = (IUnknown *)&g_pluginObject;
    object->lpVtbl->AddRef(object);
    return object;
}

/* A sink whose table lies in this library: once it is unloaded, a delivery
 * to the sink would run code that is gone. It does nothing when told. */
static HRESULT STDMETHODCALLTYPE SinkQueryInterface(IQEBSink *self, REFIID iid, void **ppv)
{
    (void)self;
    (void)iid;
    if (ppv)
        *ppv = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE SinkAddRef(IQEBSink *self)
{
    (void)self;
    return 2;
}

static ULONG STDMETHODCALLTYPE SinkRelease(IQEBSink *self)
{
    (void)self;
    return 1;
}

static void STDMETHODCALLTYPE SinkOnChange(IQEBSink *self, GUID key, IUnknown *pObject)
{
    (void)self;
    (void)key;
    (void)pObject;
}

static void STDMETHODCALLTYPE SinkOnClosed(IQEBSink *self)
{
    (void)self;
}

static const IQEBSinkVtbl g_sinkTable = {SinkQueryInterface, SinkAddRef,   SinkRelease,
                                         SinkOnChange,       SinkOnChange, SinkOnClosed};
static IQEBSink g_pluginSink = {&g_sinkTable};

/* The plugin's sink, which holds no count: it lives as long as the library. */
PLUGIN_EXPORT IQEBSink *qeb_checked_plugin_sink(void)
{
    return &g_pluginSink;
}

/* Takes two references to the module's registry and gives one back: a
 * plugin that keeps one it should not. */
PLUGIN_EXPORT void qeb_checked_plugin_take(PFN_GetQEB getQEB)
{
    IQEB *first = NULL, *second = NULL;
    if (getQEB(&first) == S_OK && getQEB(&second) == S_OK)
        second->lpVtbl->Release(second);
}

#if !defined(_WIN32)
/* {0C4E9106-0000-0000-0000-0000000000C7}, the key the constructor uses. */
static const GUID kAnnouncedKey = {0x0C4E9106, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0xC7}};

__attribute__((constructor)) static void Announce(void)
{
    const char *path = getenv("QEB_CHECKED_PLUGIN_MODULE");
    void *module;
    PFN_GetQEB getQEB;
    IQEB *registry = NULL;
    if (!path)
        return;
    module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!module)
        return;
    *(void **)&getQEB = dlsym(module, "GetQEB");
    if (getQEB && getQEB(&registry) == S_OK) {
        registry->lpVtbl->RegisterObject(registry, kAnnouncedKey, (IUnknown *)&g_pluginObject);
        registry->lpVtbl->Release(registry);
    }
    dlclose(module);
}
#endif
