// The hotkey handler on convertibles: the dock state, rotation on BIOS events, the rotation-lock button and
// the ScreenControl settings.
#include "HotkeyHandler.h"

#include "LumoController.h"
#include "LumoLog.h"
#include "LumoVariant.h"
#include "Resource.h"
#include "ScreenControl.h"

#include <Pivotra.h>
#include <winver.h>

namespace Hotkey::LumoController {

// Builds the qualified function names for the trace and log lines by literal concatenation.
#define HANDLER_FN(name) "Hotkey::LumoController::CHotkeyHandler::" name

// Every command getter goes through here; with no command object it throws _com_error(E_POINTER),
// so callers catch _com_error both for a missing object and for a failed Get.
_variant_t CHotkeyHandler::GetCommandValue(const wchar_t* pszKey) {
    if (!m_pVoskCommand)
        _com_issue_error(E_POINTER);
    return m_pVoskCommand->Get(pszKey);
}

LONGLONG CHotkeyHandler::GetCommandInteger(const wchar_t* pszKey) {
    _variant_t value = GetCommandValue(pszKey);
    LONGLONG number = 0;
    // Any signed or unsigned integer VARIANT type is accepted and widened to LONGLONG; strings,
    // booleans and empty values throw DISP_E_TYPEMISMATCH.
    if (!IntegerOf(value, number))
        _com_issue_error(DISP_E_TYPEMISMATCH);
    return number;
}

bool CHotkeyHandler::GetCommandBool(const wchar_t* pszKey) {
    _variant_t value = GetCommandValue(pszKey);
    // Only VT_BOOL is accepted; a VT_BOOL with any value other than VARIANT_TRUE reads as false.
    if (value.vt != VT_BOOL)
        _com_issue_error(DISP_E_TYPEMISMATCH);
    return IsVariantTrue(value);
}

std::wstring CHotkeyHandler::GetCommandText(const wchar_t* pszKey) {
    _variant_t value = GetCommandValue(pszKey);
    if (value.vt != VT_BSTR)
        _com_issue_error(DISP_E_TYPEMISMATCH);
    // A VT_BSTR holding a null BSTR yields an empty string; the length comes from SysStringLen, so
    // embedded nulls are kept.
    return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
}

HRESULT CHotkeyHandler::RegisterEventsForTablets() {
    HRESULT hr = S_OK;
    constexpr const char* fn = HANDLER_FN("RegisterEventsForTablets");
    CFunctionTrace trace(fn, &hr);
    try {
        m_bIsPlatformTablet = GetCommandBool(L"Platform.IsTablet");
        LCLOG(Information, fn, L"m_bIsPlatformTablet: %d", m_bIsPlatformTablet ? 1 : 0);
    } catch (const _com_error& e) {
        hr = e.Error();
        LCLOG(Information, fn, L"Exception occurred when calling Platform.IsTablet, [hr:0x%08X]",
              static_cast<unsigned>(hr));
        // When the tablet query fails, m_bIsPlatformTablet keeps its earlier value and none of the
        // three events is registered.
        return hr;
    }
    // Non-tablets get no events; on Windows 8 or newer the events are registered only when
    // ForceAutoRotation answers true.
    if (!m_bIsPlatformTablet || (IsWin8orNewer() && !ForceAutoRotation()))
        return hr;

    m_pRotationEvent = std::make_unique<WmiEvent>();
    HRESULT hrEvent = m_pRotationEvent->Register(this, &CHotkeyHandler::ProcessScreenRotationEvent);
    // A failed registration is only logged: the remaining events are still registered, and the
    // method still answers S_OK.
    if (FAILED(hrEvent))
        LCLOG(Information, fn, L"Failed to register for rotation event, [hr:0x%08X]",
              static_cast<unsigned>(hrEvent));
    m_pDockEvent = std::make_unique<WmiEvent>();
    hrEvent = m_pDockEvent->Register(BIOS_EVENT_DOCK, this, &CHotkeyHandler::ProcessDockEvent);
    if (FAILED(hrEvent))
        LCLOG(Information, fn, L"Failed to register for dock event, [hr:0x%08X]",
              static_cast<unsigned>(hrEvent));
    m_pBezelEvent = std::make_unique<WmiEvent>();
    hrEvent = m_pBezelEvent->Register(BIOS_EVENT_BEZEL_BUTTON, this, &CHotkeyHandler::ProcessBezelEvent);
    if (FAILED(hrEvent))
        LCLOG(Information, fn, L"Failed to register for bezel event, [hr:0x%08X]",
              static_cast<unsigned>(hrEvent));
    return hr;
}

bool CHotkeyHandler::ForceAutoRotation() {
    constexpr const char* fn = HANDLER_FN("ForceAutoRotation");
    CFunctionTrace trace(fn);
    bool force = false;
    try {
        const std::wstring text = GetCommandText(L"Platform.MachineID");
        // Both conditions must hold: the machine ID must equal kForcedRotationMachineId exactly,
        // and the Windows version must equal 8, not merely be at least 8.
        if (text == kForcedRotationMachineId && CompareWithWindows8(VER_EQUAL)) {
            LCLOG(Information, fn, L"ForceAutoRotation: Kastrel, Win8");
            force = true;
        }
        LCLOG(Information, fn, L"ForceAutoRotation: %d, Machine ID = %s", force ? 1 : 0, text.c_str());
    } catch (const _com_error& e) {
        LCLOG(Information, fn, L"Exception occurred when calling Platform.MachineID, [hr:0x%08X]",
              static_cast<unsigned>(e.Error()));
        // Any failure to read the machine ID, including a missing command object, means no forced
        // rotation.
        force = false;
    }
    return force;
}

HRESULT CHotkeyHandler::UpdateDockStateAndTabletMode() {
    HRESULT hr = S_OK;
    constexpr const char* fn = HANDLER_FN("UpdateDockStateAndTabletMode");
    CFunctionTrace trace(fn, &hr);
    LONGLONG dockState = 0;
    try {
        dockState = GetCommandInteger(L"Docked.State");
    } catch (const _com_error& e) {
        hr = e.Error();
        LCLOG(Information, fn, L"Exception occurred when calling Docked.State, [hr:0x%08X]",
              static_cast<unsigned>(hr));
        // On a failed read the members keep their previous values, so callers that test them right
        // after this see the old state.
        return hr;
    }
    LCLOG(Information, fn, L"dockState: %d", static_cast<int>(dockState));
    // Only the low byte counts: bit 0 is docked, bit 2 tablet mode, bit 3 detachable mode, and
    // bits 4 and 5 the orientation; e.g. 0x25 gives docked, tablet mode, not detachable,
    // orientation 2.
    const BYTE bits = static_cast<BYTE>(dockState & 0xFF);
    m_bDocked = (bits & 0x01) != 0;
    m_bInTabletMode = (bits & 0x04) != 0;
    m_bIsDetachableMode = (bits & 0x08) != 0;
    m_CurrentOrientation = (bits >> 4) & 0x03;
    // Tablet mode is reported to the registry only while undocked; with 0x25 the value written is
    // "False".
    WriteScreenControlText(kTabletModeEnabled, m_bInTabletMode && !m_bDocked ? L"True" : L"False");
    LCLOG(Information, fn, L"m_bDocked: %d", m_bDocked ? 1 : 0);
    LCLOG(Information, fn, L"m_bInTabletMode: %d", m_bInTabletMode ? 1 : 0);
    LCLOG(Information, fn, L"m_bIsDetachableMode: %d", m_bIsDetachableMode ? 1 : 0);
    LCLOG(Information, fn, L"m_CurrentOrientation: %d", static_cast<int>(m_CurrentOrientation));
    return hr;
}

bool CHotkeyHandler::GetInternalDisplayOrientation(DWORD& dwDisplayIndex, DWORD& dwOrientation) {
    constexpr const char* fn = HANDLER_FN("GetInternalDisplayOrientation");
    dwDisplayIndex = 6;
    LONG result = qvqGetInternalDisplayDev(&dwDisplayIndex);
    LCLOG(Information, fn, L"qvqGetInternalDisplayDev returns, [hr:0x%08X]", static_cast<unsigned>(result));
    // A non-zero answer from the display lookup ends the read before the orientation is queried.
    if (result != 0)
        return false;
    dwOrientation = 0;
    result = qvqGetDisplayOrientation(dwDisplayIndex, &dwOrientation);
    LCLOG(Information, fn, L"qvqGetDisplayOrientation returns, [hr:0x%08X]", static_cast<unsigned>(result));
    // Only 0 is a reading: a failed read answers a Windows error code, which is positive.
    return result == 0;
}

HRESULT CHotkeyHandler::DoRotation(DWORD eTargetOrientation) {
    HRESULT hr = S_OK;
    constexpr const char* fn = HANDLER_FN("DoRotation");
    CFunctionTrace trace(fn, &hr);
    DWORD index = 0;
    DWORD eCurrentOrientation = 0;
    if (!GetInternalDisplayOrientation(index, eCurrentOrientation))
        return hr = E_FAIL;
    const DWORD desktopMode = qvqGetDesktopDisplayMode();
    LCLOG(Information, fn, L"desktopMode: %d", static_cast<int>(desktopMode));
    // In duplicate desktop mode the target is always 0, whatever the caller asked for.
    if (desktopMode == kDesktopModeDuplicate) {
        eTargetOrientation = 0;
        LCLOG(Information, fn, L"Clone mode, setting eTargetOrientation to 0");
    }
    LCLOG(Information, fn, L"eCurrentOrientation: %d  eTargetOrientation: %d",
          static_cast<int>(eCurrentOrientation), static_cast<int>(eTargetOrientation));
    // The display is turned only when the reading differs from the target, so a repeated event for
    // the same orientation does nothing.
    if (eCurrentOrientation != eTargetOrientation)
        qvqRotateDisplay(desktopMode, eTargetOrientation);
    return hr;
}

HRESULT CHotkeyHandler::ProcessScreenRotationEvent(LONG lEventId, VARIANT* pvarInput) {
    HRESULT hr = S_OK;
    constexpr const char* fn = HANDLER_FN("ProcessScreenRotationEvent");
    CFunctionTrace trace(fn, &hr);
    // The user's setting is checked first: with automatic rotation off, the event is dropped
    // before the dock state is even read.
    if (!IsASREnabled()) {
        LCLOG(Information, fn, L"ASR is turned off so we will no do any rotation");
        return hr;
    }
    UpdateDockStateAndTabletMode();
    if (!m_bInTabletMode || m_bDocked) {
        LCLOG(Information, fn, L"No rotation, m_bInTabletMode: %d, m_bDocked: %d", m_bInTabletMode ? 1 : 0,
              m_bDocked ? 1 : 0);
        return hr;
    }
    LONGLONG data = 0;
    // The event must carry BIOS_EVENT_ROTATION and an integer payload; anything else answers
    // E_INVALIDARG.
    if (!pvarInput || lEventId != BIOS_EVENT_ROTATION || !IntegerOf(*pvarInput, data))
        return hr = E_INVALIDARG;
    const DWORD dwEventData = static_cast<DWORD>(data);
    LCLOG(Information, fn, L"pvarInput->vt: 0x%04x, dwEventData: %u", static_cast<unsigned>(pvarInput->vt),
          static_cast<unsigned>(dwEventData));
    // 255 and 0 are only logged; 1 to 4 map to orientations 0 to 3 by subtracting one, e.g. 3
    // rotates to orientation 2; other values are ignored.
    switch (dwEventData) {
    case 255:
        LCLOG(Warning, fn, L"Accelerometer not found. Rotation event ignored. dwEventData: %d",
              static_cast<int>(dwEventData));
        break;
    case 0:
        LCLOG(Information, fn, L"BIOS can't resolve rotation. Event will not be processed.");
        break;
    case 1:
    case 2:
    case 3:
    case 4:
        // The dock state is read again before turning, so a change since the check above cancels
        // the rotation.
        UpdateDockStateAndTabletMode();
        if (m_bInTabletMode && !m_bDocked)
            DoRotation(dwEventData - 1);
        break;
    default:
        break;
    }
    return hr;
}

HRESULT CHotkeyHandler::ProcessDockEvent() {
    HRESULT hr = S_OK;
    CFunctionTrace trace(HANDLER_FN("ProcessDockEvent"), &hr);
    UpdateDockStateAndTabletMode();
    DWORD target = 0;
    // Outside tablet mode the target is 0. In tablet mode it is 0 for detachable mode and 2
    // otherwise, unless automatic rotation is off and an orientation was saved at the last lock,
    // which then takes precedence.
    if (m_bInTabletMode) {
        target = m_bIsDetachableMode ? 0 : 2;
        if (!IsASREnabled() && m_LastOrientWhenLocked != kNoOrientation)
            target = m_LastOrientWhenLocked;
    }
    // The wait is 1.5 s when the dock reading says docked and 1 s otherwise, before DoRotation
    // reads the panel.
    Sleep(m_bDocked ? 1500 : 1000);
    DoRotation(target);
    return hr;
}

HRESULT CHotkeyHandler::ProcessBezelEvent() {
    HRESULT hr = S_OK;
    constexpr const char* fn = HANDLER_FN("ProcessBezelEvent");
    CFunctionTrace trace(fn, &hr);
    LONGLONG lastButton = 0;
    try {
        lastButton = GetCommandInteger(L"HotKeys.LastButton");
    } catch (const _com_error& e) {
        hr = e.Error();
        LCLOG(Information, fn, L"Exception occurred when calling HotKeys.LastButton, [hr:0x%08X]",
              static_cast<unsigned>(hr));
        return hr;
    }
    // Only the low 16 bits identify the button; any button other than kRotationLockButton is
    // ignored with S_OK.
    const short buttonId = static_cast<short>(lastButton & 0xFFFF);
    LCLOG(Information, fn, L"buttonID: %d", static_cast<int>(buttonId));
    if (buttonId != kRotationLockButton)
        return hr;
    UpdateDockStateAndTabletMode();
    if (!m_bInTabletMode)
        return hr;

    // The setting is read before the write, so the toggle and the message follow the old state:
    // enabled becomes "False" and the lock branch below runs.
    const bool wasEnabled = IsASREnabled();
    LONG written = WriteScreenControlText(kAutomaticScreenRotationEnabled, wasEnabled ? L"False" : L"True");
    if (written != ERROR_SUCCESS) {
        LCLOG(Information, fn, L"Update AutomaticScreenRotationEnabled registry value failed.");
        // A failed write leaves the setting, the saved orientation and the screen untouched, and
        // answers the registry error as an HRESULT.
        return hr = HRESULT_FROM_WIN32(written);
    }
    Initialize();
    UINT messageId = 0;
    if (wasEnabled) {
        messageId = IDS_AUTO_ROTATION_OFF;
        DWORD index = 0;
        DWORD orientation = 0;
        // The orientation is saved, in the member and in the registry, only when the panel can be
        // read; otherwise the earlier saved value stays.
        if (GetInternalDisplayOrientation(index, orientation)) {
            m_LastOrientWhenLocked = orientation;
            SetLastOrientWhenLockedInReg(orientation);
            LCLOG(Information, fn, L"m_LastOrientWhenLocked: %d ", static_cast<int>(m_LastOrientWhenLocked));
        }
    } else {
        messageId = IDS_AUTO_ROTATION_ON;
        UpdateDockStateAndTabletMode();
        // Turning rotation back on returns the panel to orientation 0 when the orientation from
        // the dock state differs from the one saved at the lock, and then clears the saved value.
        if (m_CurrentOrientation != m_LastOrientWhenLocked)
            DoRotation(0);
        m_LastOrientWhenLocked = kNoOrientation;
        SetLastOrientWhenLockedInReg(kNoOrientation);
    }
    WCHAR message[kMaxLoadString] = {};
    LoadStringW(m_hInstance, messageId, message, kMaxLoadString);
    hr = ShowNotice(&g_lBezelSlot, std::wstring(), L"", message);
    return hr;
}

bool CHotkeyHandler::IsASREnabled() {
    CFunctionTrace trace(HANDLER_FN("IsASREnabled"));
    std::optional<std::wstring> text =
        ReadScreenControlText(HKEY_CURRENT_USER, kAutomaticScreenRotationEnabled);
    // The user's value is used unless it is missing or empty; in those cases the policy value
    // under HKEY_LOCAL_MACHINE is read.
    if (!text || text->empty())
        text = ReadScreenControlText(HKEY_LOCAL_MACHINE, kAutomaticScreenRotationEnabled);
    // Rotation counts as enabled unless the text is exactly "False" (case-sensitive), so a value
    // missing in both places means enabled.
    const bool enabled = !text || *text != L"False";
    LCLOG(Information, HANDLER_FN("IsASREnabled"), L"Auto Rotate Check box Value = %d", enabled ? 1 : 0);
    return enabled;
}

// At start, logon, unlock and resume a notebook (not in tablet mode) is put back to landscape. The dock state
// is read before the decision: the members hold nothing before the first reading.
HRESULT CHotkeyHandler::UpdateRotationAnglesOnLogon() {
    HRESULT hr = S_OK;
    CFunctionTrace trace(HANDLER_FN("UpdateRotationAnglesOnLogon"), &hr);
    if (!m_bIsPlatformTablet || (IsWin8orNewer() && !ForceAutoRotation()))
        return hr;
    UpdateDockStateAndTabletMode();
    if (m_bInTabletMode)
        return hr;
    // After the two-second wait the dock state is read again, and the turn to 0 follows even if
    // tablet mode began during the wait, since DoRotation does not check it.
    Sleep(2000);
    UpdateDockStateAndTabletMode();
    DoRotation(0);
    return hr;
}

HRESULT CHotkeyHandler::GetLastOrientWhenLockedFromReg() {
    HRESULT hr = S_OK;
    constexpr const char* fn = HANDLER_FN("GetLastOrientWhenLockedFromReg");
    CFunctionTrace trace(fn, &hr);
    // Without a saved value, the member keeps whatever it held.
    if (!ScreenControlValueExists(HKEY_CURRENT_USER, g_szLastScreenOrientation))
        return hr;
    // A saved value of another type or length reads as 0.
    DWORD value = ReadScreenControlDword(HKEY_CURRENT_USER, g_szLastScreenOrientation).value_or(0);
    // Values 0 to 3 and kNoOrientation itself are kept; any other value above 3 becomes
    // kNoOrientation.
    if (value > 3 && value != kNoOrientation) {
        // Not an orientation: nothing was saved that the panel could be turned to.
        LCLOG(Information, fn, L"Ignoring invalid orientation %u", static_cast<unsigned>(value));
        value = kNoOrientation;
    }
    m_LastOrientWhenLocked = value;
    LCLOG(Information, fn, L"lastOrientWhenLocked: %d", static_cast<int>(m_LastOrientWhenLocked));
    return hr;
}

HRESULT CHotkeyHandler::SetLastOrientWhenLockedInReg(DWORD dwValue) {
    HRESULT hr = S_OK;
    CFunctionTrace trace(HANDLER_FN("SetLastOrientWhenLockedInReg"), &hr);
    LONG lRet = WriteScreenControlDword(g_szLastScreenOrientation, dwValue);
    LCLOG(Information, HANDLER_FN("SetLastOrientWhenLockedInReg"), L"lRet: %d", static_cast<int>(lRet));
    // A successful write gives ERROR_SUCCESS, which HRESULT_FROM_WIN32 turns into S_OK; the
    // callers in this file do not use the result.
    return hr = HRESULT_FROM_WIN32(lRet);
}

} // namespace Hotkey::LumoController
