// The COM identity of Brenlow's event container: its coclass, its interface, its outgoing dispinterface and
// the type library that describes them.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <objbase.h>

// The class id, the AppID and the resource number of the container's registry script.
#include "BrenlowIds.h"

// The container's interface: IUnknown-derived, oleautomation, methods in slot order.
struct IVoskEventContainer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsEventSupported(BSTR eventName, LONG* pbSupported) = 0;
    virtual HRESULT STDMETHODCALLTYPE Register(BSTR eventName, BSTR WindowsEventName) = 0;
    virtual HRESULT STDMETHODCALLTYPE SupportedEvents(VARIANT* pEvents) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unregister(BSTR eventName, BSTR WindowsEventName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Notify(VARIANT Caller, VARIANT Data) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetData(BSTR eventName, BSTR DataValueName, VARIANT* pData) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetData(BSTR eventName, BSTR DataValueName, VARIANT DataValue) = 0;
};
QV_UUID(IVoskEventContainer, "3BC7CF8D-342E-4D94-A705-A762B8921C44");
inline constexpr IID IID_IVoskEventContainer = __uuidof(IVoskEventContainer);

// The outgoing dispinterface: Callback(Sender, CallbackData) DISPID 1 for text, Callback2 DISPID 2 for
// byte arrays. Its methods are reached through IDispatch::Invoke.
struct _IVoskEventContainerEvents : public IDispatch {};
QV_UUID(_IVoskEventContainerEvents, "98AE6A34-855A-4B1B-ADF2-984C8BF9A317");
inline constexpr IID DIID__IVoskEventContainerEvents = __uuidof(_IVoskEventContainerEvents);
inline constexpr DISPID kDispIdCallback = 1;
inline constexpr DISPID kDispIdCallback2 = 2;

inline constexpr GUID LIBID_BRENLOWLib = qvp::ParseGuid("A3AF4E63-207B-4EC3-AE13-1A418D83B70D");
