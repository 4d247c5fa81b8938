/* SPDX-License-Identifier: MIT */
/* A host whose process ends (exit, and so ExitProcess) while another of its
 * threads is inside Finalize, in the Release of an object the registry's
 * destruction releases. The system stops that thread where it is; the
 * module's clean-up at the detach that follows must not wait for it, or the
 * process never ends. Exit status 0 once the process has ended; 2 if the
 * thread never got there. */
#include "qeb.h"

#include "support/module_loader.h"

#include <stdio.h>
#include <stdlib.h>

static volatile LONG g_inRelease = 0;
static PFN_Initialize g_initialize;
static PFN_Finalize g_finalize;
static PFN_GetQEB g_getQEB;

static HRESULT STDMETHODCALLTYPE SlowQueryInterface(IUnknown *self, REFIID iid, void **ppv)
{
    (void)self;
    (void)iid;
    *ppv = NULL;
    return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE SlowAddRef(IUnknown *self)
{
    (void)self;
    return 2;
}
/* Work that outlasts the host's wish to end: longer than the test's time
 * limit, so a process that waits for it fails the test. */
static ULONG STDMETHODCALLTYPE SlowRelease(IUnknown *self)
{
    (void)self;
    InterlockedExchange(&g_inRelease, 1);
    Sleep(60 * 1000);
    return 1;
}
static IUnknownVtbl g_slowVtbl = {SlowQueryInterface, SlowAddRef, SlowRelease};
static IUnknown g_slow = {&g_slowVtbl};

static DWORD WINAPI FinalizeWithSlowObject(LPVOID unused)
{
    const GUID key = {0x0E717001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    IQEB *registry = NULL;
    (void)unused;
    if (g_initialize() != S_OK || g_getQEB(&registry) != S_OK)
        return 1;
    registry->lpVtbl->RegisterObject(registry, key, &g_slow);
    registry->lpVtbl->Release(registry);
    g_finalize(); /* destroys the registry, which releases the slow object */
    return 0;
}

int main(int argc, char **argv)
{
    qeb_module module;
    int waited;
    if (argc != 2) {
        printf("usage: %s MODULE\n", argv[0]);
        return 2;
    }
    module = qeb_load(argv[1]);
    if (!module) {
        printf("cannot load %s\n", argv[1]);
        return 2;
    }
    *(void **)&g_initialize = qeb_symbol(module, "Initialize");
    *(void **)&g_finalize = qeb_symbol(module, "Finalize");
    *(void **)&g_getQEB = qeb_symbol(module, "GetQEB");
    if (!g_initialize || !g_finalize || !g_getQEB || !CreateThread(NULL, 0, FinalizeWithSlowObject, NULL, 0, NULL))
        return 2;
    for (waited = 0; !g_inRelease; ++waited) {
        if (waited == 20000) {
            printf("the thread never reached the object's Release\n");
            return 2;
        }
        Sleep(1);
    }
    printf("ending the process while Finalize runs on another thread\n");
    fflush(stdout);
    exit(0);
}
