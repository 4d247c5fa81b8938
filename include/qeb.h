/* SPDX-License-Identifier: MIT */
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
 * Switches, defined before the header is included: CINTERFACE (the C form
 * in C++ too), CONST_VTABLE (const interface tables in the C form, below),
 * QEB_NO_PROTOTYPES (no prototypes for the three exported functions, at the
 * end). The version macros follow.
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
 * Version of this header and of the module it describes. Semantic
 * versioning: within one major version the three exported functions,
 * IQEB's table and IID_IQEB stay as they are. QEB_VERSION compares as one
 * number, major * 10000 + minor * 100 + patch, e.g.
 *     #if QEB_VERSION >= 10200
 * ------------------------------------------------------------------------ */
#define QEB_VERSION_MAJOR 1
#define QEB_VERSION_MINOR 1
#define QEB_VERSION_PATCH 0
#define QEB_VERSION (QEB_VERSION_MAJOR * 10000 + QEB_VERSION_MINOR * 100 + QEB_VERSION_PATCH)

/* A compile-time check. A failed one stops compilation with its text: a
 * static assertion in C11 and C++, and in C99 an array type of negative
 * size whose name carries the same words. */
#if defined(__cplusplus)
#define QEB_STATIC_CHECK(cond, name, text) static_assert(cond, "qeb.h: " text)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QEB_STATIC_CHECK(cond, name, text) _Static_assert(cond, "qeb.h: " text)
#else
#define QEB_STATIC_CHECK(cond, name, text) typedef char qeb_h_##name[(cond) ? 1 : -1]
#endif

/* ------------------------------------------------------------------------
 * Component-object basics: GUID, HRESULT, IUnknown.
 * On Windows they come from the platform's own headers; elsewhere this
 * header declares them with the same binary layout. Widths are fixed:
 * HRESULT and the reference counts are 32 bits on every platform (long is
 * 64 bits on 64-bit Linux, so it is not used).
 *
 * In C, an interface's lpVtbl is const only when CONST_VTABLE is defined
 * before the first header that declares interfaces, as with the Windows
 * headers (their CONST_VTBL), so that one component source compiles the
 * same on every platform.
 * ------------------------------------------------------------------------ */
#if defined(_WIN32)

#include <windows.h>
#include <unknwn.h>

#else /* no platform component-object headers */

/*
 * Another header may have declared some of these names already (a
 * compatibility layer for Windows code, an SDK of its own). Each name is
 * declared here only when the name is not there yet, as the platform's
 * headers recognise it: a macro by its own name; GUID by GUID_DEFINED; IID
 * by __IID_DEFINED__; REFGUID and REFIID by _REFGUID_DEFINED and
 * _REFIID_DEFINED; HRESULT by _HRESULT_DEFINED; ULONG by BASETYPES;
 * IUnknown by __IUnknown_FWD_DEFINED__ (its name) and
 * __IUnknown_INTERFACE_DEFINED__ (its declaration, which is taken to come
 * with a declaration of IID_IUnknown, as in the platform's unknwn.h).
 *
 * What was declared elsewhere must have this module's layout, since every
 * call between a host, its components and the module depends on it. The
 * checks after the declarations stop compilation otherwise: GUID and IID
 * of 16 bytes, HRESULT a signed and ULONG an unsigned 32-bit integer, the
 * result codes equal to their values as HRESULTs, and IUnknown a single
 * table pointer (in C with a table of three functions; in C++ a class of
 * virtual functions only, which the size of IQEB shows). What a compiler
 * cannot see is taken as given: the order, argument types and calling
 * convention of IUnknown's three functions, and REFGUID/REFIID. A header
 * that declares a name without its guard meets a second declaration here,
 * which the compiler rejects unless both are the same type.
 */
#include <stdint.h>

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif

#ifndef CONST_VTBL
#ifdef CONST_VTABLE
#define CONST_VTBL const
#else
#define CONST_VTBL
#endif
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

#ifndef __IID_DEFINED__
typedef GUID IID;
#endif

#if !defined(_REFGUID_DEFINED) && !defined(REFGUID)
#ifdef __cplusplus
#define REFGUID const GUID &
#else
#define REFGUID const GUID *
#endif
#endif
#if !defined(_REFIID_DEFINED) && !defined(REFIID)
#ifdef __cplusplus
#define REFIID const IID &
#else
#define REFIID const IID *
#endif
#endif

#ifndef _HRESULT_DEFINED
typedef int32_t HRESULT;
#endif
#ifndef BASETYPES
typedef uint32_t ULONG;
#endif

/* A cast that reads the same from C and C++ (no old-style cast in C++). */
#ifdef __cplusplus
#define QEB_CAST(type, value) static_cast<type>(value)
#else
#define QEB_CAST(type, value) ((type)(value))
#endif
#define QEB_HRESULT(code) QEB_CAST(HRESULT, code)

#ifndef S_OK
#define S_OK           QEB_HRESULT(0x00000000)
#endif
#ifndef S_FALSE
#define S_FALSE        QEB_HRESULT(0x00000001)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE  QEB_HRESULT(0x80004002)
#endif
#ifndef E_POINTER
#define E_POINTER      QEB_HRESULT(0x80004003)
#endif
#ifndef E_FAIL
#define E_FAIL         QEB_HRESULT(0x80004005)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY  QEB_HRESULT(0x8007000E)
#endif

#ifndef SUCCEEDED
#define SUCCEEDED(hr)  (QEB_HRESULT(hr) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr)     (QEB_HRESULT(hr) < 0)
#endif

#ifndef __IUnknown_INTERFACE_DEFINED__
#define QEB_OWN_IUNKNOWN 1

/* {00000000-0000-0000-C000-000000000046} */
static const GUID IID_IUnknown =
    {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#ifdef QEB_CPP_INTERFACES

struct QEB_LTO_VISIBILITY_PUBLIC IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    /* Objects are destroyed by their last Release, never through an
     * interface pointer. */
    ~IUnknown() {}
};

#else

#ifndef __IUnknown_FWD_DEFINED__
typedef struct IUnknown IUnknown;
#endif
typedef struct IUnknownVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(IUnknown *This, REFIID iid, void **ppv);
    ULONG (STDMETHODCALLTYPE *AddRef)(IUnknown *This);
    ULONG (STDMETHODCALLTYPE *Release)(IUnknown *This);
} IUnknownVtbl;
struct IUnknown {
    CONST_VTBL IUnknownVtbl *lpVtbl;
};

#endif /* QEB_CPP_INTERFACES */

#endif /* __IUnknown_INTERFACE_DEFINED__ */

/* The layout checks described above. */
QEB_STATIC_CHECK(sizeof(GUID) == 16,
                 GUID_as_declared_earlier_is_not_16_bytes,
                 "GUID as declared earlier is not 16 bytes");
QEB_STATIC_CHECK(sizeof(IID) == 16,
                 IID_as_declared_earlier_is_not_16_bytes,
                 "IID as declared earlier is not 16 bytes");
QEB_STATIC_CHECK(sizeof(HRESULT) == 4 && QEB_CAST(HRESULT, -1) < 0,
                 HRESULT_as_declared_earlier_is_not_a_signed_32_bit_integer,
                 "HRESULT as declared earlier is not a signed 32-bit integer");
QEB_STATIC_CHECK(sizeof(ULONG) == 4 && QEB_CAST(ULONG, -1) > 0,
                 ULONG_as_declared_earlier_is_not_an_unsigned_32_bit_integer,
                 "ULONG as declared earlier is not an unsigned 32-bit integer");
QEB_STATIC_CHECK(S_OK == QEB_HRESULT(0x00000000) && S_FALSE == QEB_HRESULT(0x00000001) &&
                     E_NOINTERFACE == QEB_HRESULT(0x80004002) &&
                     E_POINTER == QEB_HRESULT(0x80004003) && E_FAIL == QEB_HRESULT(0x80004005) &&
                     E_OUTOFMEMORY == QEB_HRESULT(0x8007000E),
                 a_result_code_as_defined_earlier_is_not_its_HRESULT_value,
                 "a result code as defined earlier is not its HRESULT value");
QEB_STATIC_CHECK(sizeof(IUnknown) == sizeof(void *),
                 IUnknown_as_declared_earlier_is_not_one_table_pointer,
                 "IUnknown as declared earlier is not one table pointer");
#ifndef QEB_CPP_INTERFACES
QEB_STATIC_CHECK(sizeof(IUnknownVtbl) == 3 * sizeof(void (*)(void)),
                 IUnknownVtbl_as_declared_earlier_is_not_three_functions,
                 "IUnknownVtbl as declared earlier is not three functions");
#endif

#endif /* _WIN32 */

/* The platform defines IUnknown's call macros only with COBJMACROS; the C
 * form of this header offers them always. */
#ifndef QEB_CPP_INTERFACES
#ifndef IUnknown_QueryInterface
#define IUnknown_QueryInterface(This, iid, ppv) ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#endif
#ifndef IUnknown_AddRef
#define IUnknown_AddRef(This)                   ((This)->lpVtbl->AddRef(This))
#endif
#ifndef IUnknown_Release
#define IUnknown_Release(This)                  ((This)->lpVtbl->Release(This))
#endif
#endif

/* ------------------------------------------------------------------------
 * GUID helpers.
 *
 * IsEqualGUID(a, b) and IsEqualIID(a, b) are nonzero when the two
 * identifiers are equal in all 16 bytes. Like REFGUID they take references
 * in C++ and pointers in C. The Windows headers have them; elsewhere they
 * are defined here.
 *
 * QEB_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) defines
 * an identifier constant with internal linkage, in C and in C++, so that a
 * header can carry it and no library has to export it. The fields in the
 * order they are written, {l-w1-w2-b1b2-b3b4b5b6b7b8}:
 *
 *   // {0C9B7E41-5A2D-4F3B-9E61-27D4A8C0B513}
 *   QEB_DEFINE_GUID(IID_IGreeter, 0x0C9B7E41, 0x5A2D, 0x4F3B,
 *                   0x9E, 0x61, 0x27, 0xD4, 0xA8, 0xC0, 0xB5, 0x13);
 * ------------------------------------------------------------------------ */
#if !defined(_WIN32) && !defined(IsEqualGUID)
#include <string.h>
#ifdef __cplusplus
static inline int IsEqualGUID(REFGUID a, REFGUID b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
#else
static inline int IsEqualGUID(REFGUID a, REFGUID b) { return memcmp(a, b, sizeof(GUID)) == 0; }
#endif
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#endif

/* Such a constant left unused in a program's own file must not warn. C++17
 * has an attribute for it. The GNU one would make clang warn (with
 * -Wused-but-marked-unused) wherever the constant is used, so clang, in C
 * and older C++, is told instead not to warn about the unused constant
 * where it is defined; gcc has no such warning and takes the attribute. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define QEB_GUID_UNUSED [[maybe_unused]]
#define QEB_GUID_UNUSED_END
#elif defined(__clang__)
#define QEB_GUID_UNUSED \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wunused-const-variable\"")
#define QEB_GUID_UNUSED_END _Pragma("clang diagnostic pop")
#else
#define QEB_GUID_UNUSED QEB_MAYBE_UNUSED
#define QEB_GUID_UNUSED_END
#endif
#define QEB_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    QEB_GUID_UNUSED static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}} QEB_GUID_UNUSED_END

/* ------------------------------------------------------------------------
 * IQEB: the registry interface.
 * ------------------------------------------------------------------------ */

/* {16823427-8554-4F51-AE2D-29D5B14D0459}. Defined here with internal
 * linkage, so that no program needs data exported from the module. (gcc
 * and clang do not warn about such constants that a header defines and a
 * program leaves unused, and marking them unused would make clang warn
 * wherever they are used.) */
static const GUID IID_IQEB =
    {0x16823427, 0x8554, 0x4F51, {0xAE, 0x2D, 0x29, 0xD5, 0xB1, 0x4D, 0x04, 0x59}};

/*
 * The registry's operations, after the three of IUnknown, in table order:
 *
 * RegisterObject(key, pObject)
 *   Stores pObject under key and keeps one reference to it. The pointer is
 *   stored as given (it need not be the object's IUnknown).
 *   S_OK           stored; the registry called pObject->AddRef once.
 *   S_FALSE        key already registered; the stored object stays and
 *                  pObject is not called at all. Also when pObject's AddRef,
 *                  calling back, registered the key itself: the reference
 *                  that AddRef added is then released again.
 *   E_POINTER      pObject is null (checked before the key is looked at).
 *   E_OUTOFMEMORY  no memory for the entry; nothing changed, and the
 *                  reference added for it is released again.
 *   E_FAIL         pObject's AddRef threw an exception, which a component
 *                  must not do; nothing stored, and pObject is not released.
 *   The AddRef is made before the entry is stored; it may call back into
 *   the registry on the same thread and register, unregister or look up
 *   any key, the one being registered included.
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

#if defined(__GNUC__) && !defined(__clang__) && !defined(QEB_OWN_IUNKNOWN)
/* IUnknown from another header (the platform's, on Windows) may leave its
 * destructor public, and gcc then warns at every interface derived from it.
 * Neither is ever destroyed through an interface pointer. */
#define QEB_QUIET_NON_VIRTUAL_DTOR 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

struct QEB_LTO_VISIBILITY_PUBLIC IQEB : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterObject(GUID key, IUnknown *pObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterObject(GUID key) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryObject(GUID key, IUnknown **ppObject) = 0;

protected:
    ~IQEB() {}
};

#ifdef QEB_QUIET_NON_VIRTUAL_DTOR
#pragma GCC diagnostic pop
#endif

/* An interface derived from IUnknown holds nothing but its table pointer;
 * this fails when IUnknown, from another header, is not a C++ interface. */
QEB_STATIC_CHECK(sizeof(IQEB) == sizeof(void *), IQEB_is_not_one_table_pointer,
                 "IQEB is not one table pointer: is IUnknown a C++ interface?");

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
    CONST_VTBL IQEBVtbl *lpVtbl;
};

#define IQEB_QueryInterface(This, iid, ppv)  ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#define IQEB_AddRef(This)                    ((This)->lpVtbl->AddRef(This))
#define IQEB_Release(This)                   ((This)->lpVtbl->Release(This))
#define IQEB_RegisterObject(This, key, obj)  ((This)->lpVtbl->RegisterObject(This, key, obj))
#define IQEB_UnregisterObject(This, key)     ((This)->lpVtbl->UnregisterObject(This, key))
#define IQEB_QueryObject(This, key, ppObj)   ((This)->lpVtbl->QueryObject(This, key, ppObj))

#endif /* QEB_CPP_INTERFACES */

/* ------------------------------------------------------------------------
 * Watching the registry (since 1.1): IQEBWatch, IQEBSink, IQEBSnapshot.
 *
 * IQEBWatch is a second interface of the registry object: QueryInterface on
 * IQEB (or on the registry's IUnknown) for IID_IQEBWatch gives it, and its
 * IUnknown operations are the registry's (IID_IUnknown from either gives
 * the same identity). A module older than 1.1 answers E_NOINTERFACE.
 * docs/watching.md shows how to use it.
 * ------------------------------------------------------------------------ */

/* {D1E8B14A-A29C-4B47-A55B-68303069FA94} */
static const GUID IID_IQEBWatch =
    {0xD1E8B14A, 0xA29C, 0x4B47, {0xA5, 0x5B, 0x68, 0x30, 0x30, 0x69, 0xFA, 0x94}};
/* {3012F116-EC72-4ACD-8F22-7AE03E7AAAF3} */
static const GUID IID_IQEBSink =
    {0x3012F116, 0xEC72, 0x4ACD, {0x8F, 0x22, 0x7A, 0xE0, 0x3E, 0x7A, 0xAA, 0xF3}};
/* {206C2A91-13A9-423F-BEAB-257AE1C7B15B} */
static const GUID IID_IQEBSnapshot =
    {0x206C2A91, 0x13A9, 0x423F, {0xBE, 0xAB, 0x25, 0x7A, 0xE1, 0xC7, 0xB1, 0x5B}};

/*
 * IQEBSink: implemented by a host or a component, advised with
 * IQEBWatch_Advise. The registry never queries it; it holds one reference
 * to it from Advise until Unadvise, or until the registry is destroyed.
 * pObject is the pointer as registered, lent for the call (no reference is
 * handed over: AddRef it to keep it).
 *
 * OnRegistered(key, pObject)
 *   After the object is stored, before RegisterObject returns; and, at
 *   Advise, once for each entry already present, in key order.
 * OnUnregistering(key, pObject)
 *   Before the entry is taken out and its reference released: the object
 *   can still be used, and QueryObject still finds it (but for a removal
 *   made from inside a delivery: that entry is out of the table already,
 *   its object still held until this call has returned).
 * OnClosed()
 *   Once, when Finalize (or the unload) takes the registry out of the
 *   module, or at Advise if that happened before. The registry may live on
 *   with other holders, and its later changes are still delivered.
 *
 * Deliveries of changes are made on the thread that makes the change,
 * under the registry's lock, to the sinks advised when the change began,
 * in the order the table went through the changes: never two at once for
 * one registry. A sink may call the registry back on the same thread
 * (register, unregister, query, snapshot, advise, unadvise); a change made
 * so is delivered to every sink after the current delivery ends. OnClosed
 * is the exception: Finalize does not wait for the registry's lock, so
 * OnClosed may run on its thread while another thread is inside a
 * delivery to the same sink.
 */
/*
 * IQEBSnapshot: the registry's entries as they were at one moment, in key
 * order; each object held with one reference until the snapshot's last
 * Release. It never changes, and any thread may read it.
 *
 * GetCount(pCount)
 *   S_OK, *pCount set; E_POINTER if pCount is null.
 * GetEntry(index, pKey, ppObject)
 *   The key and the object (as registered) at index; *ppObject carries one
 *   reference for the caller. pKey may be null, ppObject may be null; the
 *   other is then still written.
 *   S_OK           written.
 *   S_FALSE        index >= the count; nothing written.
 *   E_POINTER      both pKey and ppObject are null.
 */
/*
 * IQEBWatch, after the three of IUnknown, in table order:
 *
 * GetSnapshot(ppSnapshot)
 *   Every entry, taken in one step under the registry's lock.
 *   S_OK           *ppSnapshot set, with one reference for the caller.
 *   E_POINTER      ppSnapshot is null.
 *   E_OUTOFMEMORY  no memory; nothing held, *ppSnapshot left as it was.
 * GetCount(pCount)
 *   The number of entries. S_OK; E_POINTER if pCount is null.
 * Advise(pKey, pSink, pCookie)
 *   Advises pSink for the entry under *pKey, or for every key if pKey is
 *   null. Before it returns, in the same step under the lock, pSink gets
 *   OnRegistered for each entry present (the one key's, or all, in key
 *   order), then OnClosed if the registry was taken out of the module.
 *   S_OK           advised; *pCookie set (never 0).
 *   E_POINTER      pSink or pCookie is null; nothing called.
 *   E_OUTOFMEMORY  no memory; pSink not advised, not held, not called.
 * Unadvise(cookie)
 *   Once it returns, no delivery to that sink begins, also when it is
 *   called from inside a delivery. The registry's reference to the sink is
 *   released at once, or, if a delivery to that sink is under way, right
 *   after that delivery returns.
 *   S_OK           unadvised.
 *   S_FALSE        no sink is advised with that cookie; nothing called.
 *
 * RegisterObject and UnregisterObject called from inside a delivery may
 * also answer E_OUTOFMEMORY (no memory to keep the change's event): then
 * nothing changed.
 */
#ifdef QEB_CPP_INTERFACES

#ifdef QEB_QUIET_NON_VIRTUAL_DTOR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

struct QEB_LTO_VISIBILITY_PUBLIC IQEBSink : public IUnknown {
    virtual void STDMETHODCALLTYPE OnRegistered(GUID key, IUnknown *pObject) = 0;
    virtual void STDMETHODCALLTYPE OnUnregistering(GUID key, IUnknown *pObject) = 0;
    virtual void STDMETHODCALLTYPE OnClosed() = 0;

protected:
    ~IQEBSink() {}
};

struct QEB_LTO_VISIBILITY_PUBLIC IQEBSnapshot : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(ULONG *pCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEntry(ULONG index, GUID *pKey, IUnknown **ppObject) = 0;

protected:
    ~IQEBSnapshot() {}
};

struct QEB_LTO_VISIBILITY_PUBLIC IQEBWatch : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSnapshot(IQEBSnapshot **ppSnapshot) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(ULONG *pCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(const GUID *pKey, IQEBSink *pSink, ULONG *pCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) = 0;

protected:
    ~IQEBWatch() {}
};

#ifdef QEB_QUIET_NON_VIRTUAL_DTOR
#pragma GCC diagnostic pop
#endif

#else

typedef struct IQEBSink IQEBSink;
typedef struct IQEBSinkVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(IQEBSink *This, REFIID iid, void **ppv);
    ULONG (STDMETHODCALLTYPE *AddRef)(IQEBSink *This);
    ULONG (STDMETHODCALLTYPE *Release)(IQEBSink *This);
    void (STDMETHODCALLTYPE *OnRegistered)(IQEBSink *This, GUID key, IUnknown *pObject);
    void (STDMETHODCALLTYPE *OnUnregistering)(IQEBSink *This, GUID key, IUnknown *pObject);
    void (STDMETHODCALLTYPE *OnClosed)(IQEBSink *This);
} IQEBSinkVtbl;
struct IQEBSink {
    CONST_VTBL IQEBSinkVtbl *lpVtbl;
};

typedef struct IQEBSnapshot IQEBSnapshot;
typedef struct IQEBSnapshotVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(IQEBSnapshot *This, REFIID iid, void **ppv);
    ULONG (STDMETHODCALLTYPE *AddRef)(IQEBSnapshot *This);
    ULONG (STDMETHODCALLTYPE *Release)(IQEBSnapshot *This);
    HRESULT (STDMETHODCALLTYPE *GetCount)(IQEBSnapshot *This, ULONG *pCount);
    HRESULT (STDMETHODCALLTYPE *GetEntry)(IQEBSnapshot *This, ULONG index, GUID *pKey, IUnknown **ppObject);
} IQEBSnapshotVtbl;
struct IQEBSnapshot {
    CONST_VTBL IQEBSnapshotVtbl *lpVtbl;
};

typedef struct IQEBWatch IQEBWatch;
typedef struct IQEBWatchVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(IQEBWatch *This, REFIID iid, void **ppv);
    ULONG (STDMETHODCALLTYPE *AddRef)(IQEBWatch *This);
    ULONG (STDMETHODCALLTYPE *Release)(IQEBWatch *This);
    HRESULT (STDMETHODCALLTYPE *GetSnapshot)(IQEBWatch *This, IQEBSnapshot **ppSnapshot);
    HRESULT (STDMETHODCALLTYPE *GetCount)(IQEBWatch *This, ULONG *pCount);
    HRESULT (STDMETHODCALLTYPE *Advise)(IQEBWatch *This, const GUID *pKey, IQEBSink *pSink, ULONG *pCookie);
    HRESULT (STDMETHODCALLTYPE *Unadvise)(IQEBWatch *This, ULONG cookie);
} IQEBWatchVtbl;
struct IQEBWatch {
    CONST_VTBL IQEBWatchVtbl *lpVtbl;
};

#define IQEBSink_QueryInterface(This, iid, ppv)      ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#define IQEBSink_AddRef(This)                        ((This)->lpVtbl->AddRef(This))
#define IQEBSink_Release(This)                       ((This)->lpVtbl->Release(This))
#define IQEBSink_OnRegistered(This, key, obj)        ((This)->lpVtbl->OnRegistered(This, key, obj))
#define IQEBSink_OnUnregistering(This, key, obj)     ((This)->lpVtbl->OnUnregistering(This, key, obj))
#define IQEBSink_OnClosed(This)                      ((This)->lpVtbl->OnClosed(This))

#define IQEBSnapshot_QueryInterface(This, iid, ppv)  ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#define IQEBSnapshot_AddRef(This)                    ((This)->lpVtbl->AddRef(This))
#define IQEBSnapshot_Release(This)                   ((This)->lpVtbl->Release(This))
#define IQEBSnapshot_GetCount(This, pCount)          ((This)->lpVtbl->GetCount(This, pCount))
#define IQEBSnapshot_GetEntry(This, i, pKey, ppObj)  ((This)->lpVtbl->GetEntry(This, i, pKey, ppObj))

#define IQEBWatch_QueryInterface(This, iid, ppv)     ((This)->lpVtbl->QueryInterface(This, iid, ppv))
#define IQEBWatch_AddRef(This)                       ((This)->lpVtbl->AddRef(This))
#define IQEBWatch_Release(This)                      ((This)->lpVtbl->Release(This))
#define IQEBWatch_GetSnapshot(This, ppSnapshot)      ((This)->lpVtbl->GetSnapshot(This, ppSnapshot))
#define IQEBWatch_GetCount(This, pCount)             ((This)->lpVtbl->GetCount(This, pCount))
#define IQEBWatch_Advise(This, pKey, sink, pCookie)  ((This)->lpVtbl->Advise(This, pKey, sink, pCookie))
#define IQEBWatch_Unadvise(This, cookie)             ((This)->lpVtbl->Unadvise(This, cookie))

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

/* QEB_EXPORT marks the entry functions a plugin exports, in C and C++:
 * __declspec(dllexport) on Windows, default visibility elsewhere, so that a
 * plugin built with hidden visibility (CMake's C_VISIBILITY_PRESET and
 * CXX_VISIBILITY_PRESET hidden) exports exactly the functions so marked:
 *
 *   extern "C" QEB_EXPORT HRESULT QEB_CALL StartPlugin(IQEB *registry);
 *
 * A project may define it before including this header. */
#ifndef QEB_EXPORT
#if defined(_WIN32) || defined(__CYGWIN__)
#define QEB_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define QEB_EXPORT __attribute__((visibility("default")))
#else
#define QEB_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A host that has functions of its own by these names, and finds the
 * module's by name, defines QEB_NO_PROTOTYPES before including this header
 * and uses only the pointer types further down. */
#ifndef QEB_NO_PROTOTYPES

/*
 * Initialize: creates the process's registry.
 *   S_OK           created, empty.
 *   S_FALSE        a registry already exists; nothing changed.
 *   E_OUTOFMEMORY  no memory; the module stays uninitialised.
 * Initialize and Finalize may be called from any thread, also at the same
 * time: they take turns under a lock of the module's own. GetQEB may run
 * meanwhile on other threads. An object released inside Finalize may call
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
 * caller releases. Safe on any thread at any time, also concurrently with
 * other GetQEB calls and while Initialize or Finalize runs on another thread
 * (then S_OK with a live registry, or E_FAIL); not while the module is
 * being unloaded.
 *   S_OK           *ppRegistry set.
 *   E_POINTER      ppRegistry is null.
 *   E_FAIL         no registry (before Initialize, after a failed one, after
 *                  Finalize, or while unloading destroys it); *ppRegistry
 *                  left as it was.
 */
QEB_API HRESULT QEB_CALL GetQEB(IQEB **ppRegistry);

#endif /* QEB_NO_PROTOTYPES */

/* The functions' pointer types; PFN_* are the same types by older names. */
typedef HRESULT (QEB_CALL *QEB_PFN_Initialize)(void);
typedef HRESULT (QEB_CALL *QEB_PFN_Finalize)(void);
typedef HRESULT (QEB_CALL *QEB_PFN_GetQEB)(IQEB **ppRegistry);
typedef QEB_PFN_Initialize PFN_Initialize;
typedef QEB_PFN_Finalize PFN_Finalize;
typedef QEB_PFN_GetQEB PFN_GetQEB;

#ifdef __cplusplus
}
#endif

#endif /* QEB_H */
