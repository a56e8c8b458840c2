// IUnknown and the macros of COM interface declarations.
#pragma once

#include "winerror.h"
#include "qvuuid.h"

// interface becomes struct, so the members of interfaces declared with it are public by default.
#define interface struct
#define PURE = 0
#define THIS_
// With THIS_ empty and THIS void, C-style declarations turn into ordinary member parameter lists.
#define THIS void
#define DECLSPEC_NOVTABLE
// Expands to nothing; interface ids are attached by QV_UUID instead.
#define DECLSPEC_UUID(x)
#define MIDL_INTERFACE(x) struct
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define IFACEMETHOD(method) STDMETHOD(method)
#define IFACEMETHODIMP STDMETHODIMP

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    // Takes the IID from the out pointer's type through __uuidof, so the id always matches the
    // pointer it fills.
    template <class Q> HRESULT QueryInterface(Q** pp) { return QueryInterface(__uuidof(Q), (void**)pp); }

protected:
    // Protected and non-virtual: code holding an IUnknown* cannot delete it and must end its use
    // with Release.
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
QV_UUID(IUnknown, "00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IUnknown = __uuidof(IUnknown);

// Expands to two arguments: for IFoo** pp, the IID of IFoo and then pp as void**.
#define IID_PPV_ARGS(pp)                                                                                     \
    __uuidof(std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>), reinterpret_cast<void**>(pp)
