// The hotkey handler: construction, the BIOS hotkey scan code, key presses and the on-screen displays.
#include "HotkeyHandler.h"

#include "AudioCmd.h"
#include "LumoController.h"
#include "LumoLog.h"
#include "LumoVariant.h"
#include "Resource.h"

#include <ScopeExit.h>
#include <comdef.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <qvWinVersion.h>
#include <objbase.h>
#include <ole2.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shlobj.h>
#include <strsafe.h>
#include <wbemidl.h>
#include <winver.h>

#include <algorithm>
#include <cstdio>

namespace Hotkey::LumoController {

namespace {

// "Hotkey::LumoController::CHotkeyHandler::<method>" as a literal.
#define HANDLER_FN(name) "Hotkey::LumoController::CHotkeyHandler::" name

// Creates a framework component as the controller does: IUnknown with CLSCTX_ALL, run, then the interface.
template <class T> HRESULT CreateRunning(const CLSID& clsid, T** ppOut) {
    *ppOut = nullptr;
    // The component is created as IUnknown and put into the running state with OleRun before the
    // typed interface is requested. Each step runs only if the previous one succeeded, and the
    // first failing HRESULT is returned. *ppOut was cleared on entry, so it stays null unless
    // QueryInterface fills it.
    CComPtr<IUnknown> unknown;
    HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown));
    if (SUCCEEDED(hr))
        hr = OleRun(unknown);
    if (SUCCEEDED(hr))
        hr = unknown->QueryInterface(__uuidof(T), reinterpret_cast<void**>(ppOut));
    return hr;
}

} // namespace

// m_hrConstruction holds the outcome for the caller to check. It is the command object's creation
// failure if that failed; otherwise it is the result of setting the BIOS scan code.
CHotkeyHandler::CHotkeyHandler(HINSTANCE hInstance) : m_hInstance(hInstance) {
    CFunctionTrace trace(HANDLER_FN("CHotkeyHandler"), &m_hrConstruction);
    // This is set before anything can fail, so the member has a defined value even when
    // construction returns early.
    m_LastOrientWhenLocked = kNoOrientation;

    m_hrConstruction = CreateCommandObject();
    if (FAILED(m_hrConstruction))
        return; // without the command object the program ends at once

    m_hrConstruction = SetHotkeySingleScanCode();
    // Event registration and the orientation steps run only after the BIOS accepted the scan code.
    // Otherwise m_hrConstruction keeps the E_FAIL or E_POINTER from SetHotkeySingleScanCode.
    if (SUCCEEDED(m_hrConstruction)) {
        RegisterEventsForTablets();
        RegisterSmartAdapterEvent();
        GetLastOrientWhenLockedFromReg();
        UpdateRotationAnglesOnLogon();
    }
}

CHotkeyHandler::~CHotkeyHandler() {
    CFunctionTrace trace(HANDLER_FN("~CHotkeyHandler"));
    CancelEventSubscriptions();
    m_pSmartAdapterEvent.reset();
    m_pRotationEvent.reset();
    m_pDockEvent.reset();
    m_pBezelEvent.reset();
    // The two COM interfaces are released explicitly after the event objects: the notification
    // component first, then the command object.
    m_pNotification.Release();
    m_pVoskCommand.Release();
}

HRESULT CHotkeyHandler::CreateCommandObject() {
    // The result is written straight into the smart pointer's raw member. This is called from the
    // constructor while that member is still empty.
    HRESULT hr = CreateRunning(CLSID_VoskCommand, &m_pVoskCommand.p);
    if (FAILED(hr))
        LCLOG(Error, HANDLER_FN("CHotkeyHandler"), L"CreateInstance for VoskCommand failed: 0x%08X",
              static_cast<unsigned>(hr));
    return hr;
}

// Every subscription is cancelled before the objects go, so that no event reaches a handler being deleted.
void CHotkeyHandler::CancelEventSubscriptions() {
    // Event members that were never registered are null and are skipped.
    for (auto* event : {&m_pSmartAdapterEvent, &m_pRotationEvent, &m_pDockEvent, &m_pBezelEvent})
        if (*event)
            (*event)->Unregister();
}

void CHotkeyHandler::Initialize() {
    CFunctionTrace trace(HANDLER_FN("Initialize"));
    // Both conditions must hold to return early. After the first call m_bInitialized stays true,
    // but a missing notification component still sends each call on so its creation is retried.
    if (m_bInitialized && m_pNotification)
        return;
    // The notification component may come up after the controller (start-up order at logon): while it is
    // absent every call tries again.
    if (!m_pNotification) {
        HRESULT hr = CreateRunning(CLSID_qvVoskNotification, &m_pNotification.p);
        if (FAILED(hr))
            LCLOG(Information, HANDLER_FN("Initialize"),
                  L"CreateInstance for qvVoskNotification failed: 0x%08X", static_cast<unsigned>(hr));
    }
    // A call that only retried the notification component stops here, so the path set-up runs
    // once.
    if (m_bInitialized)
        return;
    WCHAR programFiles[MAX_PATH] = {};
    // If the x86 Program Files folder cannot be found, both paths keep their earlier contents and
    // m_bInitialized still becomes true, so the lookup is not retried.
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, programFiles))) {
        // For example, a folder of C:\Program Files (x86) gives C:\Program Files
        // (x86)\Qv\Ondrel\Merrow.exe. StringCchPrintfW truncates anything longer than MAX_PATH.
        StringCchPrintfW(m_szSystemInfoPath, MAX_PATH, L"%s\\Qv\\Ondrel\\Merrow.exe", programFiles);
        StringCchPrintfW(m_szAdapterNoticePath, MAX_PATH, L"%s\\Qv\\Ondrel\\Wattlen.exe", programFiles);
    }
    m_bInitialized = true;
}

HRESULT CHotkeyHandler::SetHotkeySingleScanCode() {
    HRESULT hr = E_FAIL;
    CFunctionTrace trace(HANDLER_FN("SetHotkeySingleScanCode"), &hr);
    if (!m_pVoskCommand)
        return hr = E_POINTER;
    _variant_t value;
    // The scan code is sent as an unsigned 32-bit VARIANT, and each attempt passes a fresh copy of
    // it.
    value.vt = VT_UI4;
    value.ulVal = kHotkeySingleScanCode;
    int attempt = 0;
    bool passed = false;
    // Set reports failure by throwing _com_error, and the catch keeps that error in hr. If the
    // second attempt succeeds, attempt is 2 and the success log reports 2.
    while (!passed && attempt < kScanCodeAttempts) {
        ++attempt;
        if (attempt > 1)
            LCLOG(Information, HANDLER_FN("SetHotkeySingleScanCode"), L"Retry HotKeys.SingleScanCode # %d",
                  attempt);
        try {
            m_pVoskCommand->Set(L"HotKeys.SingleScanCode", _variant_t(value));
            passed = true;
            hr = S_OK;
        } catch (const _com_error& e) {
            hr = e.Error();
            LCLOG(Information, HANDLER_FN("SetHotkeySingleScanCode"),
                  L"Exception occurred when call HotKeys.SingleScanCode: 0x%08X", static_cast<unsigned>(hr));
            // The one-second pause follows every failed attempt, the last included, so a total
            // failure holds the calling thread for kScanCodeAttempts seconds.
            Sleep(1000);
        }
    }
    if (passed) {
        LCLOG(Information, HANDLER_FN("SetHotkeySingleScanCode"),
              L"Set hotkey single scan code passed after retry %d times", attempt);
        return hr;
    }
    LCLOG(Information, HANDLER_FN("SetHotkeySingleScanCode"),
          L"Failed to set hotkey single scan code in Bios after retry %d times, hr = 0x%08X", attempt,
          static_cast<unsigned>(hr));
    // The last error is only logged; the caller always receives E_FAIL on failure.
    return hr = E_FAIL;
}

HRESULT CHotkeyHandler::HandleKeyPress(DWORD dwScanCode, DWORD dwVkCode) {
    HRESULT hr = S_OK;
    CFunctionTrace trace(HANDLER_FN("HandleKeyPress"), &hr);
    LCLOG(Information, HANDLER_FN("HandleKeyPress"), L"scanCode: %04X, vkCode: %04X", dwScanCode, dwVkCode);
    // Calling Initialize on every key press gives the notification component another chance before
    // any display is attempted.
    Initialize();
    // The mute key and volume down both pass bVolumeUp false and differ only in bMuteKey. Any scan
    // code not listed yields E_FAIL.
    switch (dwScanCode) {
    case SCANCODE_HOTKEY:
        hr = ProcessHotkeySingleScanCode();
        break;
    case SCANCODE_MUTE:
        hr = ProcessScanCodeVolume(true, false);
        break;
    case SCANCODE_VOLUME_DOWN:
        hr = ProcessScanCodeVolume(false, false);
        break;
    case SCANCODE_VOLUME_UP:
        hr = ProcessScanCodeVolume(false, true);
        break;
    default:
        hr = E_FAIL;
        break;
    }
    return hr;
}

HRESULT CHotkeyHandler::ProcessHotkeySingleScanCode() {
    HRESULT hr = S_OK;
    CFunctionTrace trace(HANDLER_FN("ProcessHotkeySingleScanCode"), &hr);
    constexpr const char* fn = HANDLER_FN("ProcessHotkeySingleScanCode");
    LONGLONG lastHotkey = 0;
    try {
        // A missing command object and a non-integer value are both raised as _com_error, so they
        // go through the same catch as a failing Get and return early.
        if (!m_pVoskCommand)
            _com_issue_error(E_POINTER);
        _variant_t value = m_pVoskCommand->Get(L"HotKeys.LastHotKey");
        if (!IntegerOf(value, lastHotkey))
            _com_issue_error(DISP_E_TYPEMISMATCH);
    } catch (const _com_error& e) {
        hr = e.Error();
        LCLOG(Information, fn, L"Exception occurred when call HotKeys.LastHotkey: 0x%08X",
              static_cast<unsigned>(hr));
        return hr;
    }
    // The low 16 bits carry the hotkey id and bits 16 to 23 a status. For example, 0x00010025
    // gives id 0x25 and status 1.
    const short hotkeyId = static_cast<short>(lastHotkey & 0xFFFF);
    const int status = static_cast<int>((lastHotkey >> 16) & 0xFF);
    LCLOG(Information, fn, L"hotkeyID: %d", static_cast<int>(hotkeyId));

    switch (hotkeyId) {
    case HOTKEY_SYSTEM_INFO: {
        HINSTANCE result =
            ShellExecuteW(nullptr, nullptr, m_szSystemInfoPath, nullptr, nullptr, SW_SHOWNORMAL);
        // ShellExecuteW reports success with a value above 32; 32 or below is an error code.
        if (reinterpret_cast<INT_PTR>(result) <= 32) {
            LCLOG(Warning, fn, L"Failed to display System Info. Please check that Merrow.exe exists on disk");
            hr = E_FAIL;
        }
        break;
    }
    case HOTKEY_POWER_OPTIONS: {
        // The control panel item by its full path in the system folder.
        WCHAR system[MAX_PATH] = {};
        WCHAR applet[MAX_PATH] = {};
        // If the system folder cannot be found or the path does not fit, nothing is launched and
        // E_FAIL is returned.
        if (FAILED(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, 0, system)) ||
            FAILED(StringCchPrintfW(applet, MAX_PATH, L"%s\\powercfg.cpl", system))) {
            hr = E_FAIL;
            break;
        }
        HINSTANCE result = ShellExecuteW(nullptr, nullptr, applet, nullptr, nullptr, SW_SHOWNORMAL);
        if (reinterpret_cast<INT_PTR>(result) <= 32)
            hr = E_FAIL;
        break;
    }
    case HOTKEY_AMBIENT_LIGHT_SENSOR: {
        // Without the notification component, this key and the brightness keys do nothing and
        // return S_OK.
        if (!m_pNotification)
            break;
        std::wstring icon = GetIconFile(IDI_LUMOCONTROLLER, L"LumoController.ico");
        WCHAR message[kMaxLoadString] = {};
        // A status of 1 selects the enabled message; any other status selects the disabled one.
        LoadStringW(m_hInstance, status == 1 ? IDS_ALS_ENABLED : IDS_ALS_DISABLED, message, kMaxLoadString);
        hr = ShowNotice(&g_lAmbientLightSlot, icon, L"Ambient Light Sensor", message);
        break;
    }
    case HOTKEY_BRIGHTNESS_DOWN:
    case HOTKEY_BRIGHTNESS_UP: {
        // From Windows 8 on, the brightness keys show nothing and return S_OK.
        if (IsWin8orNewer()) {
            LCLOG(Information, fn, L"Windows 8 or newer - Hotkey will not show Brightness OSDs");
            break;
        }
        if (!m_pNotification)
            break;
        std::wstring down = GetIconFile(IDI_BRIGHTNESS_DOWN, L"BrightnessDown.ico");
        std::wstring up = GetIconFile(IDI_BRIGHTNESS_UP, L"BrightnessUp.ico");
        // GetHotkeyDataBrightness returns 0 on any failure, so a failed query is shown as the
        // lowest level rather than as an error.
        hr = ShowLevel(&g_lBrightnessSlot, static_cast<LONG>(GetHotkeyDataBrightness()), down, up);
        break;
    }
    case HOTKEY_MICROPHONE_MUTE: {
        // The microphone value read from the driver is toggled: 1 becomes 0, and any other value
        // becomes 1. Neither a failed read nor the SetFunction result changes hr, which stays
        // S_OK.
        CAudioCmd audio;
        DWORD value = 0;
        HRESULT hrGet = audio.GetFunction(&value);
        LCLOG(Information, fn, L"CAudioCmd::GetFunction returns [hr:0x%08X]", static_cast<unsigned>(hrGet));
        if (FAILED(hrGet)) {
            LCLOG(Information, fn,
                  L"Cannot get microphone status, assume there is no IDT driver installed. Nothing to be "
                  L"done by "
                  L"Hotkey software.");
            break;
        }
        LCLOG(Information, fn, L"MICROPHONE GetFunction return value: %d", static_cast<int>(value));
        HRESULT hrSet = audio.SetFunction(value == 1 ? 0 : 1);
        LCLOG(Information, fn, L"CAudioCmd::SetFunction returns [hr:0x%08X]", static_cast<unsigned>(hrSet));
        break;
    }
    default:
        break;
    }
    return hr;
}

HRESULT CHotkeyHandler::ProcessScanCodeVolume(bool bMuteKey, bool bVolumeUp) {
    HRESULT hr = S_OK;
    CFunctionTrace trace(HANDLER_FN("ProcessScanCodeVolume"), &hr);
    // From Windows 8 on, the volume keys show nothing and return S_OK.
    if (IsWin8orNewer()) {
        LCLOG(Information, HANDLER_FN("ProcessScanCodeVolume"),
              L"Windows 8 or newer - Hotkey will not show Volume OSDs");
        return hr;
    }
    BOOL muted = FALSE;
    LONG level = static_cast<LONG>(GetHotkeyDataVolume(&muted));
    // The level is moved by 2 and clamped: 99 up gives 101, shown as 100, and 1 down gives -1,
    // shown as 0. The adjusted value is only displayed; nothing here writes it to the endpoint.
    level = std::clamp<LONG>(bVolumeUp ? level + 2 : level - 2, 0, 100);
    UINT iconLow = IDI_VOLUME_LOW, iconHigh = IDI_VOLUME_HIGH;
    const wchar_t* lowName = L"VolumeLow.ico";
    const wchar_t* highName = L"VolumeHigh.ico";
    // The mute icons and level 0 are used only for the mute key while the endpoint reports mute.
    // An unmuted endpoint shows the lowered level with the normal icons.
    if (bMuteKey && muted) {
        iconLow = iconHigh = IDI_VOLUME_MUTE;
        lowName = highName = L"VolumeMute.ico";
        level = 0;
    }
    if (!m_pNotification)
        return hr;
    hr = ShowLevel(&g_lVolumeSlot, level, GetIconFile(iconLow, lowName), GetIconFile(iconHigh, highName));
    return hr;
}

DWORD CHotkeyHandler::GetHotkeyDataBrightness() {
    HRESULT hr = S_OK;
    CFunctionTrace trace(HANDLER_FN("GetHotkeyDataBrightness"), &hr);
    constexpr const char* fn = HANDLER_FN("GetHotkeyDataBrightness");
    DWORD percent = 0;
    // The WMI chain runs locator, root\wmi, proxy blanket, enumeration of WmiMonitorBrightness,
    // the first instance, CurrentBrightness and Level. Each step runs only while every earlier one
    // succeeded, and the first failure carries through to the end, where the percent is forced to
    // 0.
    CComPtr<IWbemLocator> locator;
    CComPtr<IWbemServices> services;
    CComPtr<IEnumWbemClassObject> enumerator;
    CComPtr<IWbemClassObject> monitor;
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemLocator,
                          reinterpret_cast<void**>(&locator));
    if (FAILED(hr))
        LCLOG(Information, fn, L"CoCreateInstance(CLSID_WbemLocator) failed [hr:0x%08X]",
              static_cast<unsigned>(hr));
    if (SUCCEEDED(hr)) {
        hr = locator->ConnectServer(_bstr_t(L"\\\\.\\root\\wmi"), nullptr, nullptr, nullptr, 0, nullptr,
                                    nullptr, &services);
        if (FAILED(hr))
            LCLOG(Information, fn, L"pIWbemLocator->ConnectServer failed [hr:0x%08X]",
                  static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr)) {
        // The impersonation level applies to later calls made through services, including the
        // enumeration below.
        hr = CoSetProxyBlanket(services, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        if (FAILED(hr))
            LCLOG(Information, fn, L"CoSetProxyBlanket failed [hr:0x%08X]", static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr)) {
        hr = services->CreateInstanceEnum(_bstr_t(L"WmiMonitorBrightness"), 0, nullptr, &enumerator);
        if (FAILED(hr))
            LCLOG(Information, fn, L"pIWbemServices->CreateInstanceEnum failed [hr:0x%08X]",
                  static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr)) {
        ULONG returned = 0;
        // Bounded: a provider that does not answer must not hold up the program's only thread.
        hr = enumerator->Next(static_cast<LONG>(kBrightnessTimeoutMs), 1, &monitor, &returned);
        if (hr == WBEM_S_TIMEDOUT)
            hr = WBEM_E_TIMED_OUT;
        else if (SUCCEEDED(hr) && returned == 0)
            hr = E_FAIL; // no instance
        if (FAILED(hr))
            LCLOG(Information, fn, L"pEnumerator->Next failed [hr:0x%08X]", static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr)) {
        _variant_t current;
        hr = monitor->Get(L"CurrentBrightness", 0, &current, nullptr, nullptr);
        // CurrentBrightness must arrive as a single byte; any other type stops the chain.
        if (SUCCEEDED(hr) && current.vt != VT_UI1)
            hr = DISP_E_TYPEMISMATCH;
        if (FAILED(hr))
            LCLOG(Information, fn, L"pMonitor->Get(CurrentBrightness) failed [hr:0x%08X]",
                  static_cast<unsigned>(hr));
        else
            percent = current.bVal;
    }
    if (SUCCEEDED(hr)) {
        _variant_t levels;
        hr = monitor->Get(L"Level", 0, &levels, nullptr, nullptr);
        // Level must be a byte array. Any other type leaves psaData null, which is turned into
        // E_FAIL.
        SAFEARRAY* psaData = SUCCEEDED(hr) && levels.vt == (VT_ARRAY | VT_UI1) ? levels.parray : nullptr;
        if (SUCCEEDED(hr) && !psaData) {
            hr = E_FAIL;
            LCLOG(Information, fn, L"psaData is NULL. HRESULT set to E_FAIL (0x%08X)",
                  static_cast<unsigned>(hr));
        } else if (FAILED(hr)) {
            LCLOG(Information, fn, L"pMonitor->Get(Level) failed [hr:0x%08X]", static_cast<unsigned>(hr));
        }
        // With these start values count is 0, and the loop does not run if the bounds were never
        // read.
        LONG lower = 0, upper = -1;
        if (SUCCEEDED(hr))
            hr = SafeArrayGetLBound(psaData, 1, &lower);
        if (SUCCEEDED(hr))
            hr = SafeArrayGetUBound(psaData, 1, &upper);
        const LONG count = upper - lower + 1;
        // The first step equal to the current brightness is turned into a percent over the steps.
        // With Level {10, 40, 70, 100} and current 40, index 1 of 4 gives 100 / 3 = 33. If no step
        // matches, percent stays the raw CurrentBrightness. A failing element read ends the loop
        // with its error.
        for (LONG i = lower; SUCCEEDED(hr) && i <= upper; ++i) {
            BYTE step = 0;
            hr = SafeArrayGetElement(psaData, &i, &step);
            if (SUCCEEDED(hr) && step == percent) {
                LONG index = i - lower;
                LCLOG(Information, fn, L"Match found at index %d", static_cast<int>(index));
                // A panel of a single step is at its full level.
                percent = count > 1 ? static_cast<DWORD>(index * 100 / (count - 1)) : 100;
                break;
            }
        }
    }
    // Any failure, including one partway through the scan, returns 0 rather than a partial result.
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"Failed to obtain panel brightness percentage.  Error code: 0x%08X",
              static_cast<unsigned>(hr));
        percent = 0;
    }
    return percent;
}

DWORD CHotkeyHandler::GetHotkeyDataVolume(BOOL* pbMuted) {
    HRESULT hr = S_OK;
    CFunctionTrace trace(HANDLER_FN("GetHotkeyDataVolume"), &hr);
    constexpr const char* fn = HANDLER_FN("GetHotkeyDataVolume");
    DWORD dwDataOut = 0;
    // This is cleared first so it reads FALSE on every early return.
    if (pbMuted)
        *pbMuted = FALSE;
    CComPtr<IMMDeviceEnumerator> enumerator;
    CComPtr<IMMDevice> device;
    CComPtr<IAudioEndpointVolume> volume;
    hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"CoCreateInstance(CLSID_MMDeviceEnumerator) failed [hr:0x%08X]",
              static_cast<unsigned>(hr));
        return dwDataOut;
    }
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"GetDefaultAudioEndpoint failed [hr:0x%08X]", static_cast<unsigned>(hr));
        return dwDataOut;
    }
    hr = device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume));
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"Activate(IAudioEndpointVolume) failed [hr:0x%08X]",
              static_cast<unsigned>(hr));
        return dwDataOut;
    }
    float fLevel = 0.0f;
    hr = volume->GetMasterVolumeLevelScalar(&fLevel);
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"GetMasterVolumeLevelScalar failed [hr:0x%08X]", static_cast<unsigned>(hr));
        return dwDataOut;
    }
    // The scalar runs from 0.0 to 1.0 and is rounded to the nearest percent: 0.567 gives 56.7 +
    // 0.5 = 57.2, so 57.
    dwDataOut = static_cast<DWORD>(fLevel * 100 + 0.5);
    LCLOG(Information, fn, L"fLevel: %f, dwDataOut: %d", static_cast<double>(fLevel),
          static_cast<int>(dwDataOut));
    BOOL muted = FALSE;
    // A failed mute query leaves *pbMuted FALSE but still returns the level.
    hr = volume->GetMute(&muted);
    if (FAILED(hr))
        LCLOG(Information, fn, L"GetMute failed [hr:0x%08X]", static_cast<unsigned>(hr));
    else if (pbMuted)
        *pbMuted = muted;
    return dwDataOut;
}

bool CHotkeyHandler::CompareWithWindows8(BYTE condition) {
    // The version is compared with 6.2, the version number of Windows 8, under the given
    // condition; VER_GREATER_EQUAL makes this true for 6.2 and later.
    return Qv::Shared::CompareWindowsVersion(6, 2, 0, condition);
}

bool CHotkeyHandler::IsWin8orNewer() {
    // The answer is computed and logged on the first call and then cached in m_bIsWin8.
    if (!m_bIsWin8) {
        m_bIsWin8 = CompareWithWindows8(VER_GREATER_EQUAL);
        LCLOG(Information, HANDLER_FN("IsWin8orNewer"), L"bIsWin8: %d", *m_bIsWin8 ? 1 : 0);
    }
    return *m_bIsWin8;
}

std::wstring CHotkeyHandler::GetIconFile(UINT uResourceId, const wchar_t* pszFileName) {
    CFunctionTrace trace(HANDLER_FN("GetIconFile"));
    WCHAR temp[MAX_PATH] = {};
    WCHAR path[MAX_PATH] = {};
    // GetTempPathW returns the folder with a trailing backslash, so joining it with the file name
    // yields a full path.
    if (GetTempPathW(MAX_PATH, temp) == 0 ||
        FAILED(StringCchPrintfW(path, MAX_PATH, L"%s%s", temp, pszFileName)))
        return {};
    FILE* existing = nullptr;
    // An existing file of that name is reused as it is; the resource is written only when no such
    // file exists.
    if (_wfopen_s(&existing, path, L"rb") == 0 && existing) {
        fclose(existing);
        return path;
    }
    HRSRC resource =
        FindResourceW(m_hInstance, MAKEINTRESOURCEW(uResourceId), MAKEINTRESOURCEW(RT_ICON_FILE));
    HGLOBAL loaded = resource ? LoadResource(m_hInstance, resource) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    DWORD size = resource ? SizeofResource(m_hInstance, resource) : 0;
    // A missing resource returns an empty path, and callers pass that on to the display unchanged.
    if (!bytes || size == 0) {
        LCLOG(Information, HANDLER_FN("GetIconFile"), L"Icon resource %d is not available",
              static_cast<int>(uResourceId));
        return {};
    }
    FILE* file = nullptr;
    // "w+b" creates the file or truncates an existing one.
    if (_wfopen_s(&file, path, L"w+b") != 0 || !file)
        return {};
    bool whole = false;
    {
        // The file is closed before it is deleted or its path returned. The fflush result is
        // checked so a write error held in the buffer is also caught.
        CScopeExit closeFile([&file] { fclose(file); });
        whole = fwrite(bytes, 1, size, file) == size && fflush(file) == 0;
    }
    if (!whole) {
        // A partial icon would be reused as it is by every later display: it is not kept.
        DeleteFileW(path);
        return {};
    }
    return path;
}

void CHotkeyHandler::RaiseNotice(LONG* pSlot, const std::wstring& icon, const wchar_t* title,
                                 const std::wstring& message, const wchar_t* program,
                                 const wchar_t* argument) {
    if (!m_pNotification)
        return; // without the notification component: no display, no error
    // A failed Show is raised as _com_error, so callers must catch it; ShowNotice does.
    const HRESULT hr = m_pNotification->Show(pSlot, _bstr_t(icon.c_str()), _bstr_t(title),
                                             _bstr_t(message.c_str()), _bstr_t(program), _bstr_t(argument));
    if (FAILED(hr))
        _com_issue_error(hr);
}

HRESULT CHotkeyHandler::ShowNotice(LONG* pSlot, const std::wstring& icon, const wchar_t* title,
                                   const std::wstring& message) {
    HRESULT hr = S_OK;
    // ShowNotice turns the exception into a logged HRESULT. A missing notification component
    // returns S_OK.
    try {
        RaiseNotice(pSlot, icon, title, message);
    } catch (const _com_error& e) {
        hr = e.Error();
        LCLOG(Information, HANDLER_FN("ShowNotice"),
              L"Exception occurred when call IqvVoskNotification::Show: 0x%08X", static_cast<unsigned>(hr));
    }
    return hr;
}

HRESULT CHotkeyHandler::ShowLevel(LONG* pSlot, LONG level, const std::wstring& iconLow,
                                  const std::wstring& iconHigh) {
    HRESULT hr = S_OK;
    try {
        // m_pNotification is not checked here; both callers check it before calling.
        hr = m_pNotification->ShowLevel(pSlot, level, _bstr_t(iconLow.c_str()), _bstr_t(iconHigh.c_str()));
        if (FAILED(hr))
            _com_issue_error(hr);
    } catch (const _com_error& e) {
        hr = e.Error();
        LCLOG(Information, HANDLER_FN("ShowLevel"),
              L"Exception occurred when call IqvVoskNotification::ShowLevel: 0x%08X",
              static_cast<unsigned>(hr));
    }
    return hr;
}

} // namespace Hotkey::LumoController
