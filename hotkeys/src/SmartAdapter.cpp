// The hotkey handler's smart-adapter notices: the event subscription and the notice that starts Wattlen.
#include "HotkeyHandler.h"

#include "LumoController.h"
#include "LumoLog.h"
#include "LumoVariant.h"
#include "Resource.h"
#include "qvProcess.h"

namespace Hotkey::LumoController {

namespace {

// String literal concatenation builds the qualified name for the trace and log lines, e.g.
// HANDLER_FN("IsCindralRunning") becomes
// "Hotkey::LumoController::CHotkeyHandler::IsCindralRunning".
#define HANDLER_FN(name) "Hotkey::LumoController::CHotkeyHandler::" name

// The status word handed to Wattlen for a status of "SmartAdapter.Status"; null for no notice.
const wchar_t* StatusWord(LONGLONG status) {
    // Only statuses 2, 3 and 4 raise a notice; any other value, including 0 and 1, gives null, and
    // ProcessSmartAdapterEvent shows nothing.
    switch (status) {
    case 2:
        return L"GOOD_ENOUGH";
    case 3:
        return L"TOO_SMALL";
    case 4:
        return L"FAILED";
    default:
        return nullptr;
    }
}

} // namespace

HRESULT CHotkeyHandler::RegisterSmartAdapterEvent() {
    HRESULT hr = S_OK;
    constexpr const char* fn = HANDLER_FN("RegisterSmartAdapterEvent");
    CFunctionTrace trace(fn, &hr);
    // The event object is made even when the command object reports no support, so the pointer is
    // set after every call; only m_bSmartAdapterSupported and the registration depend on the
    // answer.
    m_pSmartAdapterEvent = std::make_unique<WmiEvent>();
    try {
        if (GetCommandBool(L"SmartAdapter.Supported")) {
            m_bSmartAdapterSupported = true;
            hr = m_pSmartAdapterEvent->Register(BIOS_EVENT_SMART_ADAPTER, this,
                                                &CHotkeyHandler::ProcessSmartAdapterEvent);
            if (FAILED(hr))
                LCLOG(Information, fn, L"Failed to register for smart adapter event, [hr:0x%08X]",
                      static_cast<unsigned>(hr));
        }
    } catch (const _com_error& e) {
        // GetCommandBool throws for a missing command object or for a value that is not VT_BOOL;
        // both end here, with the error as the result.
        hr = e.Error();
        LCLOG(Information, fn, L"Exception occurred when calling SmartAdapter.Supported, [hr:0x%08X]",
              static_cast<unsigned>(hr));
    }
    return hr;
}

HRESULT CHotkeyHandler::ProcessSmartAdapterEvent() {
    HRESULT hr = S_OK;
    constexpr const char* fn = HANDLER_FN("ProcessSmartAdapterEvent");
    CFunctionTrace trace(fn, &hr);
    Initialize();
    if (IsCindralRunning()) {
        LCLOG(Information, fn, L"Cindral is running. Will not handle smart adapter event.");
        return hr;
    }
    try {
        const LONGLONG status = GetCommandInteger(L"SmartAdapter.Status");
        LCLOG(Information, fn, L"SmartAdapterData: %d", static_cast<int>(status));
        std::wstring icon = GetIconFile(IDI_LUMOCONTROLLER, L"LumoController.ico");
        if (const wchar_t* word = StatusWord(status)) {
            WCHAR message[kMaxLoadString] = {};
            // The string id is the status plus 109, so 2 gives 111 (IDS_SMART_ADAPTER_NOT_ENOUGH),
            // 3 gives 112 and 4 gives 113, the ids of the next two strings.
            LoadStringW(m_hInstance, static_cast<UINT>(status + 109), message, kMaxLoadString);
            RaiseNotice(&g_lSmartAdapterSlot, icon, L"Qv Smart Adapter", message, m_szAdapterNoticePath,
                        word);
        }
    } catch (const _com_error& e) {
        hr = e.Error();
        LCLOG(Information, fn, L"Exception occurred when calling SmartAdapter.Status, [hr:0x%08X]",
              static_cast<unsigned>(hr));
    }
    return hr;
}

bool CHotkeyHandler::IsCindralRunning() {
    CFunctionTrace trace(HANDLER_FN("IsCindralRunning"));
    Qv::Shared::CqvProcess finder;
    DWORD processId = 0;
    // A process counts as running only when the lookup succeeds and yields a non-zero id.
    return SUCCEEDED(finder.FindProcessId(L"Cindral.exe", &processId)) && processId != 0;
}

} // namespace Hotkey::LumoController
