/* SPDX-License-Identifier: MIT */
/* The greeter written in C: its own lpVtbl table, IsEqualIID, a count
 * changed atomically, and memory from malloc, freed at the last Release. */
#include "greeter_parts.h"

#include <stdlib.h>
#include <string.h>

#if defined(_MSC_VER)
/* All three macros, in both branches, yield the value after the operation; CGreeter_Release relies
   on that to see zero exactly once. */
#define ATOMIC_INCREMENT(p) ((ULONG)InterlockedIncrement((volatile LONG *)(p)))
#define ATOMIC_DECREMENT(p) ((ULONG)InterlockedDecrement((volatile LONG *)(p)))
/* Exchanging 0 for 0 leaves the stored value as it was and returns it, which makes this an atomic
   read. */
#define ATOMIC_READ(p) ((ULONG)InterlockedCompareExchange((volatile LONG *)(p), 0, 0))
#else
#define ATOMIC_INCREMENT(p) __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST)
#define ATOMIC_DECREMENT(p) __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST)
#define ATOMIC_READ(p) __atomic_load_n(p, __ATOMIC_SEQ_CST)
#endif

typedef struct CGreeter {
    IGreeter iface; /* first, so that the interface pointer is the object's */
    ULONG refCount;
    ULONG greetings;
} CGreeter;

static HRESULT STDMETHODCALLTYPE CGreeter_QueryInterface(IGreeter *This, REFIID iid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (!IsEqualIID(iid, &IID_IUnknown) && !IsEqualIID(iid, &IID_IGreeter)) {
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    *ppv = This; /* one interface: the same pointer is also the identity */
    IGreeter_AddRef(This);
    return S_OK;
}

static ULONG STDMETHODCALLTYPE CGreeter_AddRef(IGreeter *This)
{
    return ATOMIC_INCREMENT(&((CGreeter *)This)->refCount);
}

static ULONG STDMETHODCALLTYPE CGreeter_Release(IGreeter *This)
{
    CGreeter *self = (CGreeter *)This;
    /* The decision rests on the value this decrement returned. Reading refCount again would race
       with another thread's last Release, which may already have freed the object. */
    const ULONG count = ATOMIC_DECREMENT(&self->refCount);
    if (count == 0)
        free(self); /* nothing of its own to release first */
    return count;
}

/* Builds the greeting in a local array, so concurrent calls share only the counter. The counter
   goes up before the copy, so a call whose buffer is too small is counted too. */
static HRESULT STDMETHODCALLTYPE CGreeter_Greet(IGreeter *This, const char *name, char *buffer, ULONG size,
                                                ULONG *pLength)
{
    static const char prefix[] = "Good day, ", suffix[] = ".";
    char text[256];
    size_t nameLength;
    if (!name)
        return E_POINTER;
    nameLength = strlen(name);
    /* Both sizeof values include a terminator: 256 - 11 - 2 leaves 243 bytes for the name, and the
       longest text is 254 characters plus its terminator. */
    if (nameLength > sizeof text - sizeof prefix - sizeof suffix)
        nameLength = sizeof text - sizeof prefix - sizeof suffix; /* a long name is cut */
    memcpy(text, prefix, sizeof prefix - 1);
    memcpy(text + sizeof prefix - 1, name, nameLength);
    /* Copies the suffix with its terminator, which the strlen below needs. */
    memcpy(text + sizeof prefix - 1 + nameLength, suffix, sizeof suffix);
    ATOMIC_INCREMENT(&((CGreeter *)This)->greetings);
    return CopyGreeting(text, (ULONG)strlen(text), buffer, size, pLength);
}

static HRESULT STDMETHODCALLTYPE CGreeter_GetGreetingCount(IGreeter *This, ULONG *pCount)
{
    if (!pCount)
        return E_POINTER;
    *pCount = ATOMIC_READ(&((CGreeter *)This)->greetings);
    return S_OK;
}

/* Filled by position, so the order must stay that of IGreeterVtbl; C++ callers reach these
   functions through the same slots. */
static const IGreeterVtbl g_cGreeterVtbl = {
    CGreeter_QueryInterface, CGreeter_AddRef, CGreeter_Release, CGreeter_Greet, CGreeter_GetGreetingCount,
};

HRESULT CreateCGreeter(IGreeter **ppGreeter)
{
    CGreeter *self = (CGreeter *)malloc(sizeof *self);
    if (!self) {
        *ppGreeter = NULL;
        return E_OUTOFMEMORY;
    }
    /* malloc leaves the memory uninitialised, so every field is set before the pointer is handed
       out. */
    self->iface.lpVtbl = &g_cGreeterVtbl;
    self->refCount = 1; /* the creator's */
    self->greetings = 0;
    *ppGreeter = &self->iface;
    return S_OK;
}

HRESULT CopyGreeting(const char *text, ULONG length, char *buffer, ULONG size, ULONG *pLength)
{
    ULONG copied;
    if (!buffer && size > 0)
        return E_POINTER;
    /* Set before the size check, so that a call with size 0 still learns the length. */
    if (pLength)
        *pLength = length;
    if (size == 0)
        return S_FALSE;
    /* One byte is kept for the terminator. "Good day, Grace." has length 16: size 17 takes it
       whole, while size 8 gets "Good da" and S_FALSE. */
    copied = length < size ? length : size - 1;
    memcpy(buffer, text, copied);
    buffer[copied] = '\0';
    return copied == length ? S_OK : S_FALSE;
}
