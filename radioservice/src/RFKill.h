// Tarnwell's radio logic: the wireless state read from the framework's wireless document, the decision
// loop that follows the wireless button, the radio state set in Windows and the BIOS's LAN/WAN switching,
// and the switching of the BIOS state, the WLAN radios and the Bluetooth radio.
#pragma once

#include <Madxml.h>
#include <oaidl.h>
#include <vosk/VoskCommand.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Tarnwell {

inline constexpr const wchar_t* kWirelessEventName = L"Wireless.GlobalChanged.2.0";
inline constexpr const wchar_t* kSetDeviceStateKey = L"Wireless.SetDeviceState";
inline constexpr DWORD kDefaultPowerSource = 10;
inline constexpr std::size_t kPnpIdChars = 260; // 259 characters and the terminating zero
// Polls of the radio state after a WLAN set.
inline constexpr DWORD kRadioStatePolls = 262;
// How long the device-reset helper may take before its switch counts as failed.
inline constexpr DWORD kResetDeviceTimeoutMs = 30000;
inline constexpr const wchar_t* kResetDeviceProgram = L"qvResetDevice.exe";
// The radio state set in Windows when Native Wi-Fi could not be read: unknown, nothing is decided from it.
inline constexpr DWORD kWlanStateUnknown = 0xFFFFFFFF;
// The device-manager State of the Bluetooth device when the document does not give it: neither enabled nor
// disabled, so nothing is switched for it.
inline constexpr DWORD kDeviceStateUnknown = 0xFFFFFFFF;
// What a switch or BIOS write answers once the service has stopped acting.
inline constexpr HRESULT kStoppedResult = E_ABORT;
// How often a wait for the device-reset helper looks whether the service stops (machine time).
inline constexpr DWORD kStopPollMs = 50;
// Where Tarnwell remembers the Bluetooth device it disabled itself, so that its start after a restart
// enables that device again and leaves a device the user disabled alone.
inline constexpr const wchar_t* kParametersKey =
    L"SYSTEM\\CurrentControlSet\\Services\\Qv Tarnwell\\Parameters";
inline constexpr const wchar_t* kDisabledBluetoothValue = L"BluetoothDisabledByService";

// The wireless state as one document shows it (and the radio state set in Windows).
struct DeviceStatus {
    DWORD m_bWirelessButtonState;
    DWORD m_dwPowerSource;
    DWORD m_bWlanWmiState;
    DWORD m_bWlanMobilityCenterState;
    DWORD m_bWlanLanSwitchingState;
    DWORD m_bWlanPresent;
    DWORD m_bWlanPowerSource;
    DWORD m_bBluetoothWmiState;
    DWORD m_bBluetoothDisabledByDeviceManager;
    DWORD m_bBluetoothPresent;
    DWORD m_bBluetoothPowerSource;
    WCHAR m_sBluetoothPnpId[kPnpIdChars];
};

// A new record: every field 0 except the power source, 10.
DeviceStatus TemplateDeviceStatus();

// The XML helper of the radio logic.
class CMXml {
public:
    virtual ~CMXml() = default;
    HRESULT Load(BSTR text) { return m_xml.MADLoadXmlFromString(text); }
    HRESULT GetBstr(const wchar_t* xpath, BSTR* out);
    bool IsPresent(const wchar_t* xpath);

private:
    Qv::Shared::CMadXml m_xml;
};

// The framework command object, by ProgID, for the BIOS writes.
class CVoskCommandClient {
public:
    HRESULT Create();
    HRESULT SetDeviceState(VARIANT* value);

private:
    IVoskCommandPtr m_command;
};

class CRFKill {
public:
    // The callback's work: reads the document and switches what its change needs, then re-reads.
    static void ProcessData(BSTR text);
    // Start-up alignment with the current document.
    static HRESULT InitWirelessState();
    static HRESULT VerifyDeviceStatus(DeviceStatus* status);
    static HRESULT ReadXmlFromVosk(BSTR* out);
    static HRESULT ReadDeviceStatusFromXml(BSTR text, DeviceStatus* status);

    static bool IsWirelessButtonChange(const DeviceStatus& status);
    static bool IsMobilityCenterChange(const DeviceStatus& status);
    static bool IsLanWanSwitchingChange(const DeviceStatus& status);
    static HRESULT HandleWirelessButtonChange(const DeviceStatus& status);
    static HRESULT HandleMobilityCenterChange(const DeviceStatus& status);
    static HRESULT HandleLanWanSwitchingChange(const DeviceStatus& status);

    static HRESULT SetBiosState(DWORD powerSource, DWORD newState);
    static HRESULT WlanOnOff(DWORD newState);
    // 1 on, 0 off, kWlanStateUnknown when it cannot be read.
    static DWORD WlanState();
    static HRESULT BTOnOff(DWORD enable, const WCHAR* pnpId);

    // The last known status (the process's one record); set only while no pass runs.
    static DeviceStatus LastDeviceStatus();
    static void SetLastDeviceStatus(const DeviceStatus& status);

    // The switches and BIOS writes of the process. While the service runs they act; once it stops, none
    // starts any more and each answers kStoppedResult.
    static void AllowActions();
    static void StopActions();
    static bool ActionsStopped();
    // Waits (machine time, at most `waitMs`) until no switch or BIOS write is under way; false when one
    // still is.
    static bool WaitForActions(DWORD waitMs);

    // The PNP id of the Bluetooth device that Tarnwell disabled itself and has not enabled since (empty when
    // none).
    static std::wstring DisabledBluetoothDevice();

private:
    // Runs the passes of one change until nothing changed or a step failed; `status` is the record the
    // passes read into.
    static void RunPasses(DeviceStatus& status);
    // Reads the current document into the record.
    static HRESULT ReadCurrentStatus(DeviceStatus& status);
    static bool ListsWlanOrBluetooth(const DeviceStatus& status);
    // Makes the record the last known status; a radio state set in Windows that could not be read keeps
    // the last known one.
    static void KeepAsLastKnown(DeviceStatus status);
    // The start-up alignment's Bluetooth step while the button is on: only a device that the document shows
    // present and disabled, and that Tarnwell disabled itself, is enabled again.
    static HRESULT RestoreBluetoothDevice(DeviceStatus* status);
    static void RememberDisabledBluetooth(const WCHAR* pnpId);
    static void ForgetDisabledBluetooth();

    // No lock guards the decision loop's state. The last known status is read and written only by the
    // thread whose event found s_pending at zero, until it brings the count back to zero (the count's
    // read-modify-writes order one pass holder after the other), and by InitWirelessState before the
    // subscription exists. Nothing here takes a lock while switching the radios or calling COM.
    static DeviceStatus s_lastStatus;
    // The events not yet answered: the one that finds none runs the passes and answers them all (the busy
    // flag is this count being above zero).
    static std::atomic<std::uint32_t> s_pending;
};

} // namespace Tarnwell
