/* SPDX-License-Identifier: MIT */
/* A host whose process ends (exit) while another of its threads is inside
 * Finalize, in the Release of an object the registry's destruction
 * releases. On Windows, ExitProcess stops that thread where it is; on other
 * systems it runs on while exit runs the module's clean-up. Either way the
 * clean-up must not wait for it, or the process never ends. Exit status 0
 * once the process has ended; 2 if the thread never got there. */
#include "qeb.h"

#include "support/module_loader.h"

#include <stdio.h>
#include <stdlib.h>

#if defined(_WIN32)
typedef LONG flag;
#define SLEEP_MS(ms) Sleep(ms)
#define SET_FLAG(flag) InterlockedExchange(&(flag), 1)
#define READ_FLAG(flag) InterlockedCompareExchange(&(flag), 0, 0)
#else
#include <pthread.h>
#include <time.h>
typedef int flag;
static void SleepMilliseconds(long ms)
{
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}
#define SLEEP_MS(ms) SleepMilliseconds(ms)
#define SET_FLAG(flag) __atomic_store_n(&(flag), 1, __ATOMIC_SEQ_CST)
#define READ_FLAG(flag) __atomic_load_n(&(flag), __ATOMIC_SEQ_CST)
#endif

static volatile flag g_inRelease = 0;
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
    SET_FLAG(g_inRelease);
    SLEEP_MS(60 * 1000);
    return 1;
}
static IUnknownVtbl g_slowVtbl = {SlowQueryInterface, SlowAddRef, SlowRelease};
static IUnknown g_slow = {&g_slowVtbl};

static int FinalizeWithSlowObject(void)
{
    const GUID key = {0x0E717001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    IQEB *registry = NULL;
    if (g_initialize() != S_OK || g_getQEB(&registry) != S_OK)
        return 1;
    registry->lpVtbl->RegisterObject(registry, key, &g_slow);
    registry->lpVtbl->Release(registry);
    g_finalize(); /* destroys the registry, which releases the slow object */
    return 0;
}

#if defined(_WIN32)
static DWORD WINAPI ThreadMain(LPVOID unused)
{
    (void)unused;
    return (DWORD)FinalizeWithSlowObject();
}
static int StartThread(void) { return CreateThread(NULL, 0, ThreadMain, NULL, 0, NULL) != NULL; }
#else
static void *ThreadMain(void *unused)
{
    (void)unused;
    FinalizeWithSlowObject();
    return NULL;
}
static int StartThread(void)
{
    pthread_t thread;
    return pthread_create(&thread, NULL, ThreadMain, NULL) == 0;
}
#endif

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
    if (!g_initialize || !g_finalize || !g_getQEB || !StartThread())
        return 2;
    for (waited = 0; !READ_FLAG(g_inRelease); ++waited) {
        if (waited == 20000) {
            printf("the thread never reached the object's Release\n");
            return 2;
        }
        SLEEP_MS(1);
    }
    printf("ending the process while Finalize runs on another thread\n");
    fflush(stdout);
    exit(0);
}
