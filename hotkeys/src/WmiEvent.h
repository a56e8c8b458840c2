// A subscription to one BIOS WMI event of the hotkey handler (smart adapter, rotation, dock, bezel) and the
// sink through which WMI delivers the events.
#pragma once

#include <windows.h>

#include <atlbase.h>
#include <wbemidl.h>

namespace Hotkey::LumoController {

class CHotkeyHandler;

// BIOS event ids ("EventID" of qvqBEvnt) the controller subscribes to.
enum BiosEventId : LONG {
    BIOS_EVENT_DOCK = 1,
    BIOS_EVENT_SMART_ADAPTER = 3,
    BIOS_EVENT_BEZEL_BUTTON = 4,
    BIOS_EVENT_ROTATION = 9,
};

typedef HRESULT (CHotkeyHandler::*EventCallback)();
typedef HRESULT (CHotkeyHandler::*EventCallbackWithData)(LONG lEventId, VARIANT* pvarEventData);

// The image state of the Windows installation: 1 complete, 2 to 6 the setup phases, 0 unknown.
int GetImageState();

class WmiEventSink final : public IWbemObjectSink {
public:
    WmiEventSink(CHotkeyHandler* pOwner, EventCallback callback, EventCallbackWithData callbackWithData);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override;
    HRESULT STDMETHODCALLTYPE SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                                        IWbemClassObject* pObjParam) override;

    // Cut off from the owner: a delivery still on its way afterwards calls nobody.
    void Detach();

private:
    ~WmiEventSink() = default;

    LONG m_lRef = 1;
    CHotkeyHandler* m_pOwner;
    EventCallback m_callback;
    EventCallbackWithData m_callbackWithData;
};

class WmiEvent {
public:
    WmiEvent() = default;
    ~WmiEvent();
    WmiEvent(const WmiEvent&) = delete;
    WmiEvent& operator=(const WmiEvent&) = delete;

    // Subscribes to the rotation event (9); the callback receives the event id and data.
    HRESULT Register(CHotkeyHandler* pOwner, EventCallbackWithData callback);
    // Subscribes to the event id; the callback takes no arguments.
    HRESULT Register(LONG lEventId, CHotkeyHandler* pOwner, EventCallback callback);
    // Cancels the subscription; nothing reaches the owner afterwards.
    HRESULT Unregister();

private:
    HRESULT Register(LONG lEventId);

    CComPtr<IWbemServices> m_pServices;
    CComPtr<IWbemObjectSink> m_pStubSink; // the sink as WMI sees it: the unsecured apartment's stub
    CComPtr<WmiEventSink> m_pSink;
    CHotkeyHandler* m_pOwner = nullptr;
    EventCallback m_callback = nullptr;
    EventCallbackWithData m_callbackWithData = nullptr;
};

} // namespace Hotkey::LumoController
