// The framework's event client "VoskEventClient": an in-process component that calls a registered function
// back for each event of a name. As with an imported type library, the interface's own slots are raw_*;
// Register and Unregister wrap them and raise a _com_error with the failing HRESULT and the error object the
// component left for it.
#pragma once

#include <comdef.h>
#include <oaidl.h>
#include <qvuuid.h>
#include <unknwn.h>

// Called on a thread of the event client for each event of a registered name: the sender's name and the
// event's data. The answer is not looked at.
typedef LONG(WINAPI* VoskEventCallback)(BSTR sender, VARIANT* data);

struct IVoskEventClient : public IUnknown {
    // slots 3 and 4: not used by the system's code (they answer E_NOTIMPL).
    virtual HRESULT STDMETHODCALLTYPE raw_Reserved1() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Reserved2() = 0;
    // slot 5: calls `callback` for every event of `eventName` from now on (a second registration of a name
    // replaces the first); `reserved` is passed as null.
    virtual HRESULT STDMETHODCALLTYPE raw_Register(BSTR eventName, void* reserved,
                                                   VoskEventCallback callback) = 0;
    // slot 6: ends the callbacks of `eventName`; returns once those in flight have returned.
    virtual HRESULT STDMETHODCALLTYPE raw_Unregister(BSTR eventName) = 0;

    HRESULT Register(const _bstr_t& eventName, void* reserved, VoskEventCallback callback);
    HRESULT Unregister(const _bstr_t& eventName);
};
QV_UUID(IVoskEventClient, "8332DD3E-C779-4F05-9E82-D7107C9F72DB");

struct VoskEventClient; // the class
QV_UUID(VoskEventClient, "E496C5B6-278E-4ADF-AF5E-685BFD109E79");

inline constexpr IID IID_IVoskEventClient = __uuidof(IVoskEventClient);
inline constexpr CLSID CLSID_VoskEventClient = __uuidof(VoskEventClient);

inline HRESULT IVoskEventClient::Register(const _bstr_t& eventName, void* reserved,
                                          VoskEventCallback callback) {
    HRESULT hr = raw_Register(eventName, reserved, callback);
    if (FAILED(hr))
        _com_issue_errorex(hr, this, __uuidof(IVoskEventClient));
    return hr;
}

inline HRESULT IVoskEventClient::Unregister(const _bstr_t& eventName) {
    HRESULT hr = raw_Unregister(eventName);
    if (FAILED(hr))
        _com_issue_errorex(hr, this, __uuidof(IVoskEventClient));
    return hr;
}

_COM_SMARTPTR_TYPEDEF(IVoskEventClient, __uuidof(IVoskEventClient));
