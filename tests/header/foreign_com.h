/* SPDX-License-Identifier: MIT */
/*
 * Stands for another library's header that declares the component-object
 * names the way the Windows headers do, guard macros included, as a layer
 * for code written for Windows. A host may include it before qeb.h, which
 * must then take these declarations as they are and check their layout.
 *
 * Each FOREIGN_* macro, defined on the command line, changes one
 * declaration to a layout that qeb.h must reject (header_rejects_*).
 *
 * Such headers live among the system headers, whose warnings compilers do
 * not show; this one asks for the same treatment, so that the header
 * checks see only qeb.h's warnings.
 */
#ifndef FOREIGN_COM_H
#define FOREIGN_COM_H
#pragma GCC system_header

#ifndef FOREIGN_GUID_DATA1
#define FOREIGN_GUID_DATA1 unsigned int
#endif
#ifndef FOREIGN_IID
#define FOREIGN_IID GUID
#endif
#ifndef FOREIGN_HRESULT
#define FOREIGN_HRESULT int
#endif
#ifndef FOREIGN_ULONG
#define FOREIGN_ULONG unsigned int
#endif
#ifndef FOREIGN_E_FAIL
#define FOREIGN_E_FAIL ((HRESULT)0x80004005L)
#endif

#define STDMETHODCALLTYPE

#ifdef CONST_VTABLE
#define CONST_VTBL const
#else
#define CONST_VTBL
#endif

#define GUID_DEFINED
typedef struct _GUID {
    FOREIGN_GUID_DATA1 Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
} GUID;

#define __IID_DEFINED__
typedef FOREIGN_IID IID;

#define _REFGUID_DEFINED
#define _REFIID_DEFINED
#ifdef __cplusplus
#define REFGUID const GUID &
#define REFIID const IID &
#else
#define REFGUID const GUID *
#define REFIID const IID *
#endif

#define _HRESULT_DEFINED
typedef FOREIGN_HRESULT HRESULT;

#define BASETYPES
typedef FOREIGN_ULONG ULONG;
typedef unsigned short USHORT;
typedef unsigned char UCHAR;

#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL FOREIGN_E_FAIL
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define __IUnknown_FWD_DEFINED__
#define __IUnknown_INTERFACE_DEFINED__

#ifdef __cplusplus
extern "C" const IID IID_IUnknown;
#else
extern const IID IID_IUnknown;
#endif

#if defined(__cplusplus) && !defined(CINTERFACE) && !defined(FOREIGN_IUNKNOWN_C_FORM)
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
#ifdef FOREIGN_IUNKNOWN_DATA
    int extra;
#endif
};
#else
typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(IUnknown *This, REFIID riid, void **ppvObject);
    ULONG (STDMETHODCALLTYPE *AddRef)(IUnknown *This);
    ULONG (STDMETHODCALLTYPE *Release)(IUnknown *This);
#ifdef FOREIGN_IUNKNOWN_TABLE_ENTRY
    void (STDMETHODCALLTYPE *Destroy)(IUnknown *This);
#endif
} IUnknownVtbl;
struct IUnknown {
    CONST_VTBL IUnknownVtbl *lpVtbl;
#ifdef FOREIGN_IUNKNOWN_DATA
    int extra;
#endif
};
#endif

#endif /* FOREIGN_COM_H */
