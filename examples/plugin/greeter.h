/* SPDX-License-Identifier: MIT */
/*
 * greeter.h - the interface of the greeter plugin, shared by the plugin and
 * its hosts, in C and in C++ (the same two forms as qeb.h).
 *
 * IGreeter::Greet(name, buffer, size, pLength)
 *   Writes the greeting for name into the caller's buffer of size bytes,
 *   always terminated (cut short if it does not fit), and the length of the
 *   whole greeting, without its terminator, into *pLength if pLength is not
 *   null. The caller owns the buffer: no memory crosses the boundary, so
 *   host and plugin may use different runtimes (on Windows each DLL may
 *   carry its own). Buffer null with size 0 asks for the length alone.
 *   S_OK           the whole greeting was written.
 *   S_FALSE        the buffer was too small; what fits was written.
 *   E_POINTER      name is null, or buffer is null with a size.
 *   E_OUTOFMEMORY  the greeter had no memory to make the greeting.
 *
 * IGreeter::GetGreetingCount(pCount)
 *   The number of greetings this object has made, from any thread.
 *
 * The plugin's two exported functions take the registry:
 *   StartPlugin(registry)  registers its greeters under KEY_Greeter (written
 *                          in C++) and KEY_CGreeter (written in C). S_OK;
 *                          S_FALSE if a key is taken (nothing registered).
 *   StopPlugin(registry)   unregisters them. S_OK; S_FALSE if none was there.
 * A host stops the plugin before it unloads it.
 */
#ifndef GREETER_H
#define GREETER_H

#include "qeb.h"

/* {0C9B7E41-5A2D-4F3B-9E61-27D4A8C0B513} */
QEB_DEFINE_GUID(IID_IGreeter, 0x0C9B7E41, 0x5A2D, 0x4F3B, 0x9E, 0x61, 0x27, 0xD4, 0xA8, 0xC0, 0xB5, 0x13);
/* {5E0A3C12-8B7D-4C6E-A1F9-3D2B6E8F4A01} */
QEB_DEFINE_GUID(KEY_Greeter, 0x5E0A3C12, 0x8B7D, 0x4C6E, 0xA1, 0xF9, 0x3D, 0x2B, 0x6E, 0x8F, 0x4A, 0x01);
/* {5E0A3C12-8B7D-4C6E-A1F9-3D2B6E8F4A02} */
QEB_DEFINE_GUID(KEY_CGreeter, 0x5E0A3C12, 0x8B7D, 0x4C6E, 0xA1, 0xF9, 0x3D, 0x2B, 0x6E, 0x8F, 0x4A, 0x02);

#if defined(__cplusplus) && !defined(CINTERFACE)

/* QEB_LTO_VISIBILITY_PUBLIC: implemented in one module and called from
 * another, so link-time optimisation of either must not assume it sees all
 * of its classes (the C greeter is not a C++ class at all). */
struct QEB_LTO_VISIBILITY_PUBLIC IGreeter : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Greet(const char *name, char *buffer, ULONG size, ULONG *pLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGreetingCount(ULONG *pCount) = 0;

protected:
    ~IGreeter() = default; /* released, never deleted, through the interface */
};

#else

typedef struct IGreeter IGreeter;
typedef struct IGreeterVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(IGreeter *This, REFIID iid, void **ppv);
    ULONG (STDMETHODCALLTYPE *AddRef)(IGreeter *This);
    ULONG (STDMETHODCALLTYPE *Release)(IGreeter *This);
    HRESULT (STDMETHODCALLTYPE *Greet)(IGreeter *This, const char *name, char *buffer, ULONG size, ULONG *pLength);
    HRESULT (STDMETHODCALLTYPE *GetGreetingCount)(IGreeter *This, ULONG *pCount);
} IGreeterVtbl;
struct IGreeter {
    const IGreeterVtbl *lpVtbl;
};

#define IGreeter_QueryInterface(This, iid, ppv)           ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#define IGreeter_AddRef(This)                             ((This)->lpVtbl->AddRef(This))
#define IGreeter_Release(This)                            ((This)->lpVtbl->Release(This))
#define IGreeter_Greet(This, name, buffer, size, pLength) ((This)->lpVtbl->Greet(This, name, buffer, size, pLength))
#define IGreeter_GetGreetingCount(This, pCount)           ((This)->lpVtbl->GetGreetingCount(This, pCount))

#endif

/* The plugin exports these two functions and nothing else (it is built with
 * hidden visibility); to its hosts they are plain declarations. */
#ifdef GREETER_BUILDING_PLUGIN
#define GREETER_API QEB_EXPORT
#else
#define GREETER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

GREETER_API HRESULT QEB_CALL StartPlugin(IQEB *registry);
GREETER_API HRESULT QEB_CALL StopPlugin(IQEB *registry);

typedef HRESULT (QEB_CALL *PFN_StartPlugin)(IQEB *registry);
typedef HRESULT (QEB_CALL *PFN_StopPlugin)(IQEB *registry);

#ifdef __cplusplus
}
#endif

#endif /* GREETER_H */
