// COM object interfaces: class objects, the Global Interface Table, runnable objects.
#pragma once

#include "unknwn.h"
#include "wtypes.h"

// Only declared: Run takes it by pointer, so its definition is not needed here.
struct IBindCtx;
typedef IBindCtx* LPBINDCTX;

// CreateInstance writes the interface riid of a new object to ppvObject, with pUnkOuter as the
// outer object when the new one is aggregated.
struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
QV_UUID(IClassFactory, "00000001-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = __uuidof(IClassFactory);
typedef IClassFactory* LPCLASSFACTORY;

// RegisterInterfaceInGlobal hands back a cookie; GetInterfaceFromGlobal and
// RevokeInterfaceFromGlobal take that cookie, so it must be kept until the interface is revoked.
struct IGlobalInterfaceTable : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid,
                                                                DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;
};
QV_UUID(IGlobalInterfaceTable, "00000146-0000-0000-C000-000000000046");
inline constexpr IID IID_IGlobalInterfaceTable = __uuidof(IGlobalInterfaceTable);
// Parsed from its text at compile time, since the constant is constexpr.
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = qvp::ParseGuid("00000323-0000-0000-C000-000000000046");
typedef IGlobalInterfaceTable* LPGLOBALINTERFACETABLE;

// Here as in the other interfaces, the order of the virtual methods fixes their vtable slots after
// IUnknown's three, so reordering them breaks any caller built against this layout.
struct IRunnableObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRunningClass(LPCLSID lpClsid) = 0;
    virtual HRESULT STDMETHODCALLTYPE Run(LPBINDCTX pbc) = 0;
    virtual BOOL STDMETHODCALLTYPE IsRunning() = 0;
    virtual HRESULT STDMETHODCALLTYPE LockRunning(BOOL fLock, BOOL fLastUnlockCloses) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL fContained) = 0;
};
QV_UUID(IRunnableObject, "00000126-0000-0000-C000-000000000046");
inline constexpr IID IID_IRunnableObject = __uuidof(IRunnableObject);
typedef IRunnableObject* LPRUNNABLEOBJECT;
