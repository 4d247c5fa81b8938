/* SPDX-License-Identifier: MIT */
/* A host and a component written in C, using the header's C form: lpVtbl
 * tables, the call macros and the module loaded by path. */
/* Interface tables are const: the header's C form, like the Windows
 * headers, makes them so on request. */
#define CONST_VTABLE
#include "qeb.h"

#include "support/module_loader.h"

#include <stdio.h>
#include <string.h>

/* Loads the module, takes a registry through its whole life from C, and counts passed and failed
   checks in these two totals. A failed check is printed and the run goes on; the exit status is 1
   if any failed. The order of the steps in main matters, because the expected reference counts are
   running totals carried from one step to the next. */
static int g_passed, g_failed;

/* The expression is evaluated once, into got_, so a call with side effects is made once even when
   its failure is printed. */
#define CHECK_HR(expr, want)                                                          \
    do {                                                                              \
        HRESULT got_ = (expr);                                                        \
        if (got_ == (HRESULT)(want)) {                                                \
            ++g_passed;                                                               \
        } else {                                                                      \
            ++g_failed;                                                               \
            printf("FAILED line %d: %s: got 0x%08x, want 0x%08x\n", __LINE__, #expr,  \
                   (unsigned)got_, (unsigned)(want));                                 \
        }                                                                             \
    } while (0)

#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (cond) {                                                                   \
            ++g_passed;                                                               \
        } else {                                                                      \
            ++g_failed;                                                               \
            printf("FAILED line %d: %s\n", __LINE__, #cond);                          \
        }                                                                             \
    } while (0)

/* A component object: an IUnknown whose table is built by hand. */
typedef struct Component {
    /* Must stay the first member: the functions below cast the IUnknown pointer they receive to a
       Component pointer. */
    IUnknown iface;
    long count;
    int releases;
} Component;

static HRESULT STDMETHODCALLTYPE Component_QueryInterface(IUnknown *This, REFIID iid, void **ppv)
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

static ULONG STDMETHODCALLTYPE Component_AddRef(IUnknown *This)
{
    Component *self = (Component *)This;
    return (ULONG)++self->count;
}

static ULONG STDMETHODCALLTYPE Component_Release(IUnknown *This)
{
    Component *self = (Component *)This;
    ++self->releases;
    /* Nothing is freed at zero, since the component is a local variable of main; the counts exist
       to be checked. */
    return (ULONG)--self->count;
}

static const IUnknownVtbl g_componentVtbl = {
    Component_QueryInterface,
    Component_AddRef,
    Component_Release,
};

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : QEB_MODULE_PATH;
    qeb_module module = qeb_load(path);
    PFN_Initialize initialize;
    PFN_Finalize finalize;
    PFN_GetQEB getQEB;
    IQEB *registry = NULL;
    /* The address in untouched is only a marker to compare against and is never read through. */
    IUnknown *found = NULL, *untouched = (IUnknown *)&g_passed;
    void *other = NULL;
    /* The count starts at 1 for main's own reference. */
    Component component = {{&g_componentVtbl}, 1, 0};
    const GUID key = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    /* Differs from key in the last byte only, 17 against 16, so a lookup must compare the whole
       GUID. */
    const GUID absent = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 17}};

    if (!module) {
        printf("cannot load %s\n", path);
        return 1;
    }
    /* Through a union-free cast, as hosts written in C do. */
    *(void **)&initialize = qeb_symbol(module, "Initialize");
    *(void **)&finalize = qeb_symbol(module, "Finalize");
    *(void **)&getQEB = qeb_symbol(module, "GetQEB");
    CHECK(initialize && finalize && getQEB);
    if (!initialize || !finalize || !getQEB)
        return 1;

    /* Before Initialize there is no registry to hand out. */
    CHECK_HR(getQEB(&registry), E_FAIL);
    CHECK_HR(initialize(), S_OK);
    CHECK_HR(getQEB(NULL), E_POINTER);
    CHECK_HR(getQEB(&registry), S_OK);
    CHECK(registry != NULL);

    CHECK_HR(IQEB_RegisterObject(registry, key, &component.iface), S_OK);
    CHECK(component.count == 2);
    CHECK_HR(IQEB_RegisterObject(registry, key, &component.iface), S_FALSE);
    CHECK_HR(IQEB_RegisterObject(registry, key, NULL), E_POINTER);

    CHECK_HR(IQEB_QueryObject(registry, key, &found), S_OK);
    CHECK(found == &component.iface);
    /* One reference each for main, the registry and found. A total of 3 also shows that the
       repeated and the null registration added none. */
    CHECK(component.count == 3);
    if (found)
        IUnknown_Release(found);
    /* A failed QueryObject leaves the out pointer as it was, unlike the failed QueryInterface
       further down, which sets it to null. */
    found = untouched;
    CHECK_HR(IQEB_QueryObject(registry, absent, &found), E_FAIL);
    CHECK(found == untouched);

    CHECK_HR(IQEB_QueryInterface(registry, &IID_IQEB, &other), S_OK);
    CHECK(other == registry);
    if (other)
        IQEB_Release((IQEB *)other);
    CHECK_HR(IQEB_QueryInterface(registry, &IID_IUnknown, &other), S_OK);
    /* The registry's identity pointer is a different address from its IQEB pointer. */
    CHECK(other != NULL && other != (void *)registry);
    if (other)
        IUnknown_Release((IUnknown *)other);
    CHECK_HR(IQEB_QueryInterface(registry, &absent, &other), E_NOINTERFACE);
    CHECK(other == NULL);

    /* The module and main hold one reference each, so this one makes 3. */
    CHECK(IQEB_AddRef(registry) == 3);
    CHECK(IQEB_Release(registry) == 2);

    CHECK_HR(IQEB_UnregisterObject(registry, key), S_OK);
    CHECK(component.count == 1);
    CHECK_HR(IQEB_UnregisterObject(registry, key), S_FALSE);

    /* Left registered: destroying the registry releases it. */
    CHECK_HR(IQEB_RegisterObject(registry, absent, &component.iface), S_OK);
    /* Finalize drops the module's reference only; main's keeps the registry alive, and with it the
       stored component, whose count stays at 2. */
    CHECK_HR(finalize(), S_OK);
    CHECK(component.count == 2);
    CHECK(IQEB_Release(registry) == 0);
    CHECK(component.count == 1);
    /* The three are found's release, the one made by UnregisterObject and the one made as the
       registry was destroyed. */
    CHECK(component.releases == 3);
    CHECK_HR(finalize(), S_OK);

    /* Comes after the last use of the registry, whose code lies in the module. */
    CHECK(qeb_unload(module) == 0);
    printf("c_client: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}
