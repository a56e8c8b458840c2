// The hotkey controller's handler: programs the BIOS hotkey scan code, dispatches key presses and shows
// the on-screen displays through the framework's notification component.
#pragma once

#include <windows.h>

#include <atlbase.h>
#include <comdef.h>
#include <qvVoskNotification.h>
#include <vosk/VoskCommand.h>

#include "WmiEvent.h"

#include <memory>
#include <optional>
#include <string>

namespace Hotkey::LumoController {

// Hotkey ids: the low 16 bits of "HotKeys.LastHotKey"; bits 16 to 23 carry a status byte.
enum HotkeyId : short {
    HOTKEY_SYSTEM_INFO = 305,
    HOTKEY_POWER_OPTIONS = 414,
    HOTKEY_AMBIENT_LIGHT_SENSOR = 425,
    HOTKEY_BRIGHTNESS_DOWN = 438,
    HOTKEY_BRIGHTNESS_UP = 439,
    HOTKEY_MICROPHONE_MUTE = 624,
};

// Scan codes of the key-press message.
constexpr DWORD SCANCODE_HOTKEY = 0x01;
constexpr DWORD SCANCODE_MUTE = 0x20;
constexpr DWORD SCANCODE_VOLUME_DOWN = 0x2E;
constexpr DWORD SCANCODE_VOLUME_UP = 0x30;

// The scan code the BIOS sends for every hotkey.
constexpr ULONG kHotkeySingleScanCode = 0x6E;
constexpr int kScanCodeAttempts = 5;

// How long the brightness enumeration waits for the panel's WMI provider.
constexpr DWORD kBrightnessTimeoutMs = 5000;

// Orientation value meaning "none".
constexpr DWORD kNoOrientation = 5;

// The rotation-lock button on the bezel: its id in the low 16 bits of "HotKeys.LastButton".
constexpr short kRotationLockButton = 8553;

// The model id ("Platform.MachineID") of the convertible on which automatic rotation is forced on
// Windows 8.
inline constexpr const wchar_t* kForcedRotationMachineId = L"KS8R";

// The desktop mode in which every display shows the same picture.
constexpr DWORD kDesktopModeDuplicate = 2;

class CHotkeyHandler {
public:
    explicit CHotkeyHandler(HINSTANCE hInstance);
    ~CHotkeyHandler();
    CHotkeyHandler(const CHotkeyHandler&) = delete;
    CHotkeyHandler& operator=(const CHotkeyHandler&) = delete;

    HRESULT GetConstructionResult() const { return m_hrConstruction; }

    void Initialize();
    HRESULT SetHotkeySingleScanCode();
    HRESULT HandleKeyPress(DWORD dwScanCode, DWORD dwVkCode);
    HRESULT ProcessHotkeySingleScanCode();
    HRESULT ProcessScanCodeVolume(bool bMuteKey, bool bVolumeUp);
    DWORD GetHotkeyDataBrightness();
    DWORD GetHotkeyDataVolume(BOOL* pbMuted);
    bool IsWin8orNewer();
    // Whether the Windows version compares with 6.2 service pack 0 as `condition` (VER_EQUAL,
    // VER_GREATER_EQUAL) asks; with the program's manifest 6.2 stands for Windows 8 and later.
    static bool CompareWithWindows8(BYTE condition);
    // The path of the icon resource as a file in the temporary folder; empty when it is not available.
    std::wstring GetIconFile(UINT uResourceId, const wchar_t* pszFileName);

    // Tablet, dock and rotation handling and the BIOS event subscriptions.
    HRESULT RegisterEventsForTablets();
    HRESULT UpdateDockStateAndTabletMode();
    HRESULT DoRotation(DWORD eTargetOrientation);
    HRESULT ProcessDockEvent();
    HRESULT ProcessScreenRotationEvent(LONG lEventId, VARIANT* pvarInput);
    HRESULT ProcessBezelEvent();
    bool ForceAutoRotation();
    bool IsASREnabled();
    HRESULT UpdateRotationAnglesOnLogon();
    HRESULT GetLastOrientWhenLockedFromReg();
    HRESULT SetLastOrientWhenLockedInReg(DWORD dwValue);

    // Smart-adapter notices.
    HRESULT RegisterSmartAdapterEvent();
    HRESULT ProcessSmartAdapterEvent();
    bool IsCindralRunning();

    // The state last read from the command object and the registry.
    bool IsPlatformTablet() const { return m_bIsPlatformTablet; }
    bool IsDocked() const { return m_bDocked; }
    bool IsInTabletMode() const { return m_bInTabletMode; }
    bool IsDetachableMode() const { return m_bIsDetachableMode; }
    DWORD CurrentOrientation() const { return m_CurrentOrientation; }
    DWORD LastOrientWhenLocked() const { return m_LastOrientWhenLocked; }
    bool IsSmartAdapterSupported() const { return m_bSmartAdapterSupported; }

private:
    HRESULT CreateCommandObject();
    // A value of the command object; raises a _com_error on failure.
    _variant_t GetCommandValue(const wchar_t* pszKey);
    // An integer value of the command object; raises a _com_error on failure or another type.
    LONGLONG GetCommandInteger(const wchar_t* pszKey);
    // A VT_BOOL value (true only for VARIANT_TRUE) or a VT_BSTR value of the command object; raises a
    // _com_error on failure or another type, so that the caller logs it as a failed read.
    bool GetCommandBool(const wchar_t* pszKey);
    std::wstring GetCommandText(const wchar_t* pszKey);
    void CancelEventSubscriptions();
    // Shows a notice through the notification component; a failure of the component raises a _com_error.
    // Without the component nothing is shown and nothing raised.
    void RaiseNotice(LONG* pSlot, const std::wstring& icon, const wchar_t* title, const std::wstring& message,
                     const wchar_t* program = L"", const wchar_t* argument = L"");
    // A notice without a program; a failure of the component is logged and answered.
    HRESULT ShowNotice(LONG* pSlot, const std::wstring& icon, const wchar_t* title,
                       const std::wstring& message);
    // The internal display's index and orientation through Pivotra64; false when a read fails.
    bool GetInternalDisplayOrientation(DWORD& dwDisplayIndex, DWORD& dwOrientation);
    HRESULT ShowLevel(LONG* pSlot, LONG level, const std::wstring& iconLow, const std::wstring& iconHigh);

    HRESULT m_hrConstruction = S_OK;
    HINSTANCE m_hInstance = nullptr;
    bool m_bInitialized = false;
    bool m_bSmartAdapterSupported = false;
    WCHAR m_szSystemInfoPath[MAX_PATH] = {};
    WCHAR m_szAdapterNoticePath[MAX_PATH] = {};
    CComPtr<IVoskCommand> m_pVoskCommand;
    CComPtr<IqvVoskNotification> m_pNotification;
    std::unique_ptr<WmiEvent> m_pSmartAdapterEvent;
    std::unique_ptr<WmiEvent> m_pRotationEvent;
    std::unique_ptr<WmiEvent> m_pDockEvent;
    std::unique_ptr<WmiEvent> m_pBezelEvent;
    bool m_bIsPlatformTablet = false;
    bool m_bDocked = false;
    bool m_bInTabletMode = false;
    bool m_bIsDetachableMode = false;
    DWORD m_CurrentOrientation = kNoOrientation;
    DWORD m_LastOrientWhenLocked = kNoOrientation;
    std::optional<bool> m_bIsWin8; // computed once
};

} // namespace Hotkey::LumoController
