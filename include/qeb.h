/*
 * qeb.h - the public interface of the qeb module.
 *
 * qeb is an in-process service module: a shared library (libqeb.so, qeb.dll)
 * that keeps one process-wide registry of component objects keyed by GUIDs.
 * A host loads the module, calls Initialize, hands the registry's IQEB
 * interface to its components through GetQEB, and calls Finalize at the end.
 *
 * The header reads the same from C99 and from C++11 and later. In C++ the
 * interfaces are structs of pure virtual functions; in C (or with CINTERFACE
 * defined) each interface is a struct holding lpVtbl, a pointer to a table of
 * function pointers that take the interface pointer first, and call macros
 * such as IQEB_RegisterObject(p, key, obj) hide the table.
 *
 * Rules that hold throughout:
 *  - Every interface pointer handed out carries one reference, owned by the
 *    receiver, who calls Release on it exactly once.
 *  - Results are HRESULTs; the codes each call returns are listed beside it.
 *  - Any thread may call IQEB at any time while it holds a reference. The
 *    registry serialises its operations with one recursive lock and calls
 *    into stored objects while holding it, so a stored object may call back
 *    into the registry on the same thread.
 */
#ifndef QEB_H
#define QEB_H

#if defined(__cplusplus) && !defined(CINTERFACE)
#define QEB_CPP_INTERFACES 1
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QEB_MAYBE_UNUSED __attribute__((unused))
#else
#define QEB_MAYBE_UNUSED
#endif

/* On the C++ interfaces: objects on both sides of them live in other
 * modules, so link-time optimisation over one module (clang's
 * -fwhole-program-vtables, -fsanitize=cfi-vcall) must not assume that it
 * sees every class that implements them, nor every call made through them. */
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(lto_visibility_public)
#define QEB_LTO_VISIBILITY_PUBLIC __attribute__((lto_visibility_public))
#endif
#endif
#ifndef QEB_LTO_VISIBILITY_PUBLIC
#define QEB_LTO_VISIBILITY_PUBLIC
#endif

/* ------------------------------------------------------------------------
 * Component-object basics: GUID, HRESULT, IUnknown.
 * On Windows they come from the platform's own headers; elsewhere this
 * header declares them with the same binary layout. Widths are fixed:
 * HRESULT and the reference counts are 32 bits on every platform (long is
 * 64 bits on 64-bit Linux, so it is not used).
 * ------------------------------------------------------------------------ */
#if defined(_WIN32)

#include <windows.h>
#include <unknwn.h>

/* The platform defines IUnknown's call macros only with COBJMACROS; the C
 * form of this header offers them always, as it does elsewhere. */
#if !defined(QEB_CPP_INTERFACES) && !defined(IUnknown_QueryInterface)
#define IUnknown_QueryInterface(This, iid, ppv) ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#define IUnknown_AddRef(This)                   ((This)->lpVtbl->AddRef(This))
#define IUnknown_Release(This)                  ((This)->lpVtbl->Release(This))
#endif

#else /* no platform component-object headers */

#include <stdint.h>

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif

#ifndef GUID_DEFINED
#define GUID_DEFINED
/* The standard 16-byte identifier, little-endian in memory. */
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t  Data4[8];
} GUID;
#endif

typedef GUID IID;
#ifdef __cplusplus
#define REFGUID const GUID &
#define REFIID  const IID &
#else
#define REFGUID const GUID *
#define REFIID  const IID *
#endif

typedef int32_t  HRESULT;
typedef uint32_t ULONG;

#define S_OK           ((HRESULT)0x00000000)
#define S_FALSE        ((HRESULT)0x00000001)
#define E_NOINTERFACE  ((HRESULT)0x80004002)
#define E_POINTER      ((HRESULT)0x80004003)
#define E_FAIL         ((HRESULT)0x80004005)
#define E_OUTOFMEMORY  ((HRESULT)0x8007000E)

#define SUCCEEDED(hr)  (((HRESULT)(hr)) >= 0)
#define FAILED(hr)     (((HRESULT)(hr)) < 0)

/* {00000000-0000-0000-C000-000000000046} */
static const GUID IID_IUnknown QEB_MAYBE_UNUSED =
    {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#ifdef QEB_CPP_INTERFACES

struct QEB_LTO_VISIBILITY_PUBLIC IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

#else

typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(IUnknown *This, REFIID iid, void **ppv);
    ULONG (STDMETHODCALLTYPE *AddRef)(IUnknown *This);
    ULONG (STDMETHODCALLTYPE *Release)(IUnknown *This);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl *lpVtbl;
};

#define IUnknown_QueryInterface(This, iid, ppv) ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#define IUnknown_AddRef(This)                   ((This)->lpVtbl->AddRef(This))
#define IUnknown_Release(This)                  ((This)->lpVtbl->Release(This))

#endif /* QEB_CPP_INTERFACES */

#endif /* _WIN32 */

/* ------------------------------------------------------------------------
 * IQEB: the registry interface.
 * ------------------------------------------------------------------------ */

/* {16823427-8554-4F51-AE2D-29D5B14D0459}. Defined here with internal
 * linkage, so that no program needs data exported from the module. */
static const GUID IID_IQEB QEB_MAYBE_UNUSED =
    {0x16823427, 0x8554, 0x4F51, {0xAE, 0x2D, 0x29, 0xD5, 0xB1, 0x4D, 0x04, 0x59}};

/*
 * The registry's operations, after the three of IUnknown, in table order:
 *
 * RegisterObject(key, pObject)
 *   Stores pObject under key and keeps one reference to it. The pointer is
 *   stored as given (it need not be the object's IUnknown).
 *   S_OK           stored; the registry called pObject->AddRef once.
 *   S_FALSE        key already registered; the stored object stays and
 *                  pObject is not called at all.
 *   E_POINTER      pObject is null (checked before the key is looked at).
 *   E_OUTOFMEMORY  no memory for the entry; nothing changed, no reference kept.
 *
 * UnregisterObject(key)
 *   Removes the entry for key and releases the registry's reference. The
 *   entry is gone from the table before that Release is made.
 *   S_OK           removed.
 *   S_FALSE        key not registered; nothing called.
 *
 * QueryObject(key, ppObject)
 *   Hands out the stored object's IUnknown, as the object's own
 *   QueryInterface(IID_IUnknown) gives it, with the reference that call adds.
 *   that call's result  key registered (S_OK from a well-behaved object).
 *   E_FAIL         key not registered; *ppObject left as it was.
 *   E_POINTER      ppObject is null.
 *
 * QueryInterface answers IID_IQEB (this same pointer) and IID_IUnknown (the
 * registry's identity, which is a different pointer); anything else gives
 * E_NOINTERFACE with null stored, and a null ppv gives E_POINTER.
 * The last Release destroys the registry, which releases every stored
 * object once, greatest key first.
 *
 * A stored object's final Release, made by UnregisterObject, may drop the
 * last reference to the registry (the registry is then destroyed once that
 * call is done with it). The AddRef that RegisterObject makes and the
 * QueryInterface that QueryObject makes must not: the registry is still
 * running the call and would be destroyed under it.
 */
#ifdef QEB_CPP_INTERFACES

struct QEB_LTO_VISIBILITY_PUBLIC IQEB : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterObject(GUID key, IUnknown *pObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterObject(GUID key) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryObject(GUID key, IUnknown **ppObject) = 0;
};

#else

typedef struct IQEB IQEB;
typedef struct IQEBVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(IQEB *This, REFIID iid, void **ppv);
    ULONG (STDMETHODCALLTYPE *AddRef)(IQEB *This);
    ULONG (STDMETHODCALLTYPE *Release)(IQEB *This);
    HRESULT (STDMETHODCALLTYPE *RegisterObject)(IQEB *This, GUID key, IUnknown *pObject);
    HRESULT (STDMETHODCALLTYPE *UnregisterObject)(IQEB *This, GUID key);
    HRESULT (STDMETHODCALLTYPE *QueryObject)(IQEB *This, GUID key, IUnknown **ppObject);
} IQEBVtbl;
struct IQEB {
    const IQEBVtbl *lpVtbl;
};

#define IQEB_QueryInterface(This, iid, ppv)  ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#define IQEB_AddRef(This)                    ((This)->lpVtbl->AddRef(This))
#define IQEB_Release(This)                   ((This)->lpVtbl->Release(This))
#define IQEB_RegisterObject(This, key, obj)  ((This)->lpVtbl->RegisterObject(This, key, obj))
#define IQEB_UnregisterObject(This, key)     ((This)->lpVtbl->UnregisterObject(This, key))
#define IQEB_QueryObject(This, key, ppObj)   ((This)->lpVtbl->QueryObject(This, key, ppObj))

#endif /* QEB_CPP_INTERFACES */

/* ------------------------------------------------------------------------
 * The module's three exported functions (C linkage, C calling convention).
 * A host usually finds them by name after loading the module (dlsym,
 * GetProcAddress); the pointer types below match them.
 * ------------------------------------------------------------------------ */
#if defined(_WIN32)
#define QEB_CALL __cdecl
#else
#define QEB_CALL
#endif

#ifndef QEB_API
#if defined(QEB_BUILDING_MODULE) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define QEB_API __attribute__((visibility("default")))
#else
#define QEB_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Initialize: creates the process's registry.
 *   S_OK           created, empty.
 *   S_FALSE        a registry already exists; nothing changed.
 *   E_OUTOFMEMORY  no memory; the module stays uninitialised.
 * Initialize and Finalize may be called from any thread, also at the same
 * time: they take turns under a lock of the module's own, which GetQEB does
 * not take, so GetQEB must not be called while Initialize or Finalize runs
 * on another thread. An object released inside Finalize may call
 * Initialize, Finalize or GetQEB on that thread. Initialize after Finalize
 * starts a new, empty registry.
 */
QEB_API HRESULT QEB_CALL Initialize(void);

/*
 * Finalize: drops the module's own reference to the registry. Always S_OK.
 * Interfaces obtained earlier stay valid; the registry is destroyed, and its
 * stored objects released, when the last of them is released. Unloading the
 * module without Finalize drops the module's reference at unload instead.
 */
QEB_API HRESULT QEB_CALL Finalize(void);

/*
 * GetQEB: hands out the registry's IQEB with one reference added, which the
 * caller releases. Safe on any thread, also concurrently with other GetQEB
 * calls, but not while Initialize or Finalize runs on another thread.
 *   S_OK           *ppRegistry set.
 *   E_POINTER      ppRegistry is null.
 *   E_FAIL         no registry (before Initialize, after a failed one, after
 *                  Finalize, or while unloading destroys it); *ppRegistry
 *                  left as it was.
 */
QEB_API HRESULT QEB_CALL GetQEB(IQEB **ppRegistry);

typedef HRESULT (QEB_CALL *PFN_Initialize)(void);
typedef HRESULT (QEB_CALL *PFN_Finalize)(void);
typedef HRESULT (QEB_CALL *PFN_GetQEB)(IQEB **ppRegistry);

#ifdef __cplusplus
}
#endif

#endif /* QEB_H */
