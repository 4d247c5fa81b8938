/* SPDX-License-Identifier: MIT */
/* A component object written in C, for the gdb host: its table is a plain
 * static variable, so gdb shows the table's own name instead of a class. */
#include "qeb.h"

#include <string.h>

typedef struct Switch {
    const IUnknownVtbl *lpVtbl;
    ULONG count;
} Switch;

static HRESULT STDMETHODCALLTYPE Switch_QueryInterface(IUnknown *This, REFIID iid, void **ppv)
{
    if (memcmp(iid, &IID_IUnknown, sizeof(GUID)) != 0) {
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    *ppv = This;
    IUnknown_AddRef(This);
    return S_OK;
}

static ULONG STDMETHODCALLTYPE Switch_AddRef(IUnknown *This)
{
    return ++((Switch *)This)->count;
}

static ULONG STDMETHODCALLTYPE Switch_Release(IUnknown *This)
{
    return --((Switch *)This)->count;
}

static const IUnknownVtbl switch_table = {Switch_QueryInterface, Switch_AddRef, Switch_Release};

static Switch the_switch = {&switch_table, 1};

IUnknown *gdb_host_switch(void)
{
    return (IUnknown *)&the_switch;
}
