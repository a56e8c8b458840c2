// The wireless state decision loop: one document read into a status record, compared with the last known
// one, and the switching that the change needs, pass after pass until nothing changed.
#include "RFKill.h"

#include "TarnwellLog.h"

#include <atlbase.h>
#include <comdef.h>
#include <objbase.h>
#include <qvUniqueHandle.h>

#include <cwchar>
#include <string>

namespace Tarnwell {

namespace {

constexpr const wchar_t* kXPathWlanPresent = L"//Output/Data/Devices/Device/TechnologyType[.='WLAN']";
constexpr const wchar_t* kXPathBluetoothPresent =
    L"//Output/Data/Devices/Device/TechnologyType[.='Bluetooth']";
constexpr const wchar_t* kXPathWlanButton =
    L"//Output/Data/Devices/Device/LastRequestedState/HardwareButton[../../TechnologyType='WLAN']";
constexpr const wchar_t* kXPathWlanWmi =
    L"//Output/Data/Devices/Device/LastRequestedState/WMI[../../TechnologyType='WLAN']";
constexpr const wchar_t* kXPathWlanPowerSource =
    L"//Output/Data/Devices/Device/PowerSource[../TechnologyType='WLAN']";
constexpr const wchar_t* kXPathWlanLanWanSwitching =
    L"//Output/Data/Devices/Device/WLANFeatures/LANWANSwitching[../../TechnologyType='WLAN']";
constexpr const wchar_t* kXPathBluetoothButton =
    L"//Output/Data/Devices/Device/LastRequestedState/HardwareButton[../../TechnologyType='Bluetooth']";
constexpr const wchar_t* kXPathBluetoothPowerSource =
    L"//Output/Data/Devices/Device/PowerSource[../TechnologyType='Bluetooth']";
constexpr const wchar_t* kXPathBluetoothWmi =
    L"//Output/Data/Devices/Device/LastRequestedState/WMI[../../TechnologyType='Bluetooth']";
constexpr const wchar_t* kXPathBluetoothPnpId = L"//Output/Data/Devices/Device/DeviceManager/Device/"
                                                L"PNPID[../TechnologyType='Bluetooth' and ../Parent='true']";
constexpr const wchar_t* kXPathBluetoothState = L"//Output/Data/Devices/Device/DeviceManager/Device/"
                                                L"State[../TechnologyType='Bluetooth' and ../Parent='true']";
constexpr const wchar_t* kXPathBluetoothInstancePath =
    L"//Output/Data/Devices/Device/DeviceManager/Device/"
    L"DeviceInstancePath[../TechnologyType='Bluetooth' and ../Parent='true']";

// 1 only for a node found with the text "true", "on" or "yes".
DWORD ReadBool(CMXml& xml, const wchar_t* xpath) {
    CComBSTR text;
    DWORD value = 0;
    if (xml.GetBstr(xpath, &text) == S_OK && text)
        value =
            _wcsicmp(text, L"true") == 0 || _wcsicmp(text, L"on") == 0 || _wcsicmp(text, L"yes") == 0 ? 1 : 0;
    return value;
}

// The device-manager State of the Bluetooth device: 1 for "true", "on" or "yes", 0 for another text, and
// kDeviceStateUnknown when the document does not give it or the device manager did not find the device (no
// instance path: its State "off" then tells nothing of the device manager).
DWORD ReadBluetoothDeviceState(CMXml& xml) {
    CComBSTR path;
    if (xml.GetBstr(kXPathBluetoothInstancePath, &path) != S_OK || !path || !path.Length())
        return kDeviceStateUnknown;
    CComBSTR text;
    if (xml.GetBstr(kXPathBluetoothState, &text) != S_OK || !text)
        return kDeviceStateUnknown;
    return _wcsicmp(text, L"true") == 0 || _wcsicmp(text, L"on") == 0 || _wcsicmp(text, L"yes") == 0 ? 1 : 0;
}

// The leading decimal number of the node's text; 0 when the node is missing.
DWORD ReadNumber(CMXml& xml, const wchar_t* xpath) {
    CComBSTR text;
    DWORD value = 0;
    if (xml.GetBstr(xpath, &text) == S_OK && text)
        value = static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
    return value;
}

} // namespace

DeviceStatus TemplateDeviceStatus() {
    DeviceStatus status{};
    status.m_dwPowerSource = kDefaultPowerSource;
    return status;
}

DeviceStatus CRFKill::s_lastStatus = TemplateDeviceStatus();
std::atomic<std::uint32_t> CRFKill::s_pending{0};

DeviceStatus CRFKill::LastDeviceStatus() {
    return s_lastStatus;
}

void CRFKill::SetLastDeviceStatus(const DeviceStatus& status) {
    s_lastStatus = status;
}

bool CRFKill::ListsWlanOrBluetooth(const DeviceStatus& status) {
    return status.m_bWlanPresent || status.m_bBluetoothPresent;
}

void CRFKill::KeepAsLastKnown(DeviceStatus status) {
    if (status.m_bWlanMobilityCenterState == kWlanStateUnknown)
        status.m_bWlanMobilityCenterState = s_lastStatus.m_bWlanMobilityCenterState;
    s_lastStatus = status;
}

HRESULT CRFKill::ReadDeviceStatusFromXml(BSTR text, DeviceStatus* status) {
    static const char fn[] = "CRFKill::ReadDeviceStatusFromXml";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    if (!text || !SysStringLen(text) || !status) {
        hr = E_INVALIDARG;
        TWLOG(Information, fn, L"FindTheChangedDevice failed, hr = 0x%x.", static_cast<unsigned>(hr));
        return hr;
    }
    Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
    try {
        CMXml xml;
        hr = xml.Load(text);
        if (FAILED(hr)) {
            TWLOG(Information, fn, L"Failed to load data in bstrWirelessDeviceInfo.");
        } else {
            status->m_bWlanPresent = xml.IsPresent(kXPathWlanPresent) ? 1 : 0;
            status->m_bBluetoothPresent = xml.IsPresent(kXPathBluetoothPresent) ? 1 : 0;
            TWLOG(Information, fn, L"WLAN Present: %d", status->m_bWlanPresent);
            TWLOG(Information, fn, L"Bluetooth Present: %d", status->m_bBluetoothPresent);
            if (status->m_bWlanPresent) {
                status->m_bWirelessButtonState = ReadBool(xml, kXPathWlanButton);
                status->m_bWlanWmiState = ReadBool(xml, kXPathWlanWmi);
                status->m_bWlanPowerSource = ReadNumber(xml, kXPathWlanPowerSource);
                status->m_bWlanLanSwitchingState = ReadBool(xml, kXPathWlanLanWanSwitching) == 1 ? 0 : 1;
                status->m_bWlanMobilityCenterState = WlanState();
                TWLOG(Information, fn, L"WLAN - m_bWirelessButtonState: %d", status->m_bWirelessButtonState);
                TWLOG(Information, fn, L"m_bWlanWmiState: %d", status->m_bWlanWmiState);
                TWLOG(Information, fn, L"m_bWlanPowerSource: %d", status->m_bWlanPowerSource);
                TWLOG(Information, fn, L"m_bWlanLanSwitchingState: %d", status->m_bWlanLanSwitchingState);
                TWLOG(Information, fn, L"m_bWlanMobilityCenterState: %d", status->m_bWlanMobilityCenterState);
            }
            if (status->m_bBluetoothPresent) {
                status->m_bWirelessButtonState = ReadBool(xml, kXPathBluetoothButton);
                status->m_bBluetoothPowerSource = ReadNumber(xml, kXPathBluetoothPowerSource);
                status->m_bBluetoothWmiState = ReadBool(xml, kXPathBluetoothWmi);
                CComBSTR pnpId;
                if (xml.GetBstr(kXPathBluetoothPnpId, &pnpId) == S_OK && pnpId) {
                    std::wcsncpy(status->m_sBluetoothPnpId, pnpId, kPnpIdChars - 1);
                    status->m_sBluetoothPnpId[kPnpIdChars - 1] = 0;
                }
                status->m_bBluetoothDisabledByDeviceManager = ReadBluetoothDeviceState(xml);
                TWLOG(Information, fn, L"BT - m_bWirelessButtonState: %d", status->m_bWirelessButtonState);
                TWLOG(Information, fn, L"Bluetooth PNP ID: %s", status->m_sBluetoothPnpId);
                TWLOG(Information, fn, L"m_bBluetoothWmiState: %d", status->m_bBluetoothWmiState);
                TWLOG(Information, fn, L"m_bBluetoothPowerSource: %d", status->m_bBluetoothPowerSource);
                TWLOG(Information, fn, L"m_bBluetoothDisabledByDeviceManager: %d",
                      status->m_bBluetoothDisabledByDeviceManager);
            }
        }
    } catch (const _com_error& e) {
        hr = e.Error();
        TWLOG(Information, fn, L"XML Read failed.  hr=0x%08X", static_cast<unsigned>(hr));
    }
    return hr;
}

bool CRFKill::IsWirelessButtonChange(const DeviceStatus& status) {
    static const char fn[] = "CRFKill::IsWirelessButtonChange";
    bool isChange = false;
    CFunctionTrace trace(fn);
    trace.OnExit([&isChange](const auto& out) { out(L"isChange = %d", isChange ? 1 : 0); });
    isChange = status.m_bWirelessButtonState != s_lastStatus.m_bWirelessButtonState;
    return isChange;
}

bool CRFKill::IsMobilityCenterChange(const DeviceStatus& status) {
    static const char fn[] = "CRFKill::IsMobilityCenterChange";
    bool isChange = false;
    CFunctionTrace trace(fn);
    trace.OnExit([&isChange](const auto& out) { out(L"isChange = %d", isChange ? 1 : 0); });
    // A radio state that could not be read shows no change.
    isChange = status.m_bWlanPresent && status.m_bWlanMobilityCenterState != kWlanStateUnknown &&
               status.m_bWlanMobilityCenterState != s_lastStatus.m_bWlanMobilityCenterState;
    return isChange;
}

bool CRFKill::IsLanWanSwitchingChange(const DeviceStatus& status) {
    static const char fn[] = "CRFKill::IsLanWanSwitchingChange";
    bool isChange = false;
    CFunctionTrace trace(fn);
    trace.OnExit([&isChange](const auto& out) { out(L"isChange = %d", isChange ? 1 : 0); });
    isChange = status.m_bWlanPresent == 1 && status.m_bWlanWmiState == 1 &&
               status.m_bWirelessButtonState == 1 &&
               status.m_bWlanLanSwitchingState != s_lastStatus.m_bWlanLanSwitchingState;
    return isChange;
}

HRESULT CRFKill::HandleWirelessButtonChange(const DeviceStatus& status) {
    static const char fn[] = "CRFKill::HandleWirelessButtonChange";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    TWLOG(Information, fn, L"Power State = %d", status.m_bWirelessButtonState);
    const bool on = status.m_bWirelessButtonState == 1;
    if (on) {
        // The radios are switched on only once the BIOS is.
        hr = SetBiosState(status.m_dwPowerSource, 1);
        if (FAILED(hr)) {
            TWLOG(Verbose, fn, L"WlanOnOff() failed with hr = 0x%x", static_cast<unsigned>(hr));
            return hr;
        }
        Sleep(2000);
    }
    if (status.m_bWlanPresent && status.m_bWlanWmiState)
        hr = WlanOnOff(on ? 1 : 0);
    if (FAILED(hr)) {
        TWLOG(Verbose, fn, L"WlanOnOff() failed with hr = 0x%x", static_cast<unsigned>(hr));
        return hr;
    }
    if (status.m_bBluetoothPresent && status.m_bBluetoothWmiState) {
        hr = BTOnOff(on ? 1 : 0, status.m_sBluetoothPnpId);
        if (FAILED(hr)) {
            TWLOG(Verbose, fn, L"BTOnOff() failed with hr = 0x%x", static_cast<unsigned>(hr));
            return hr;
        }
    }
    if (!on)
        hr = SetBiosState(status.m_dwPowerSource, 0);
    return hr;
}

HRESULT CRFKill::HandleMobilityCenterChange(const DeviceStatus& status) {
    static const char fn[] = "CRFKill::HandleMobilityCenterChange";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    TWLOG(Information, fn, L"Power State = %d", status.m_bWlanMobilityCenterState);
    if (status.m_bWirelessButtonState == 1 && status.m_bWlanLanSwitchingState == 1) {
        // The BIOS follows the radio state set in Windows.
        if (status.m_bWlanMobilityCenterState != status.m_bWlanWmiState)
            hr = SetBiosState(status.m_bWlanPowerSource, status.m_bWlanMobilityCenterState);
    } else if (status.m_bWlanMobilityCenterState == 1) {
        // Windows follows the BIOS: the radio stays off.
        hr = WlanOnOff(0);
    }
    return hr;
}

HRESULT CRFKill::HandleLanWanSwitchingChange(const DeviceStatus& status) {
    static const char fn[] = "CRFKill::HandleLanWanSwitchingChange";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    TWLOG(Information, fn, L"Power State = %d", status.m_bWlanLanSwitchingState);
    hr = WlanOnOff(status.m_bWlanLanSwitchingState);
    if (FAILED(hr)) {
        TWLOG(Verbose, fn, L"WlanOnOff() failed with hr = 0x%x", static_cast<unsigned>(hr));
        return hr;
    }
    hr = SetBiosState(status.m_dwPowerSource, status.m_bWlanLanSwitchingState);
    return hr;
}

void CRFKill::RunPasses(DeviceStatus& status) {
    static const char fn[] = "CRFKill::ProcessData";
    if (!ListsWlanOrBluetooth(status)) {
        // A document without either radio (a failed device walk) decides nothing.
        TWLOG(Information, fn, L"Neither WLAN nor Bluetooth listed; nothing to decide.");
        return;
    }
    bool button = IsWirelessButtonChange(status);
    bool lanWan = IsLanWanSwitchingChange(status);
    bool mobility = IsMobilityCenterChange(status);
    for (;;) {
        HRESULT hr;
        if (button)
            hr = HandleWirelessButtonChange(status);
        else if (lanWan)
            hr = HandleLanWanSwitchingChange(status);
        else if (mobility)
            hr = HandleMobilityCenterChange(status);
        else
            break;
        // A change is handled only when every switch and write it needed succeeded; a failed one stays
        // for the next pass (the last known status is kept).
        if (FAILED(hr))
            break;
        Sleep(1000);
        KeepAsLastKnown(status);
        if (FAILED(ReadCurrentStatus(status)) || !ListsWlanOrBluetooth(status))
            break;
        button = IsWirelessButtonChange(status);
        lanWan = IsLanWanSwitchingChange(status);
        mobility = IsMobilityCenterChange(status);
    }
}

HRESULT CRFKill::ReadCurrentStatus(DeviceStatus& status) {
    CComBSTR current;
    HRESULT hr = ReadXmlFromVosk(&current);
    if (SUCCEEDED(hr))
        hr = ReadDeviceStatusFromXml(current, &status);
    return hr;
}

void CRFKill::ProcessData(BSTR text) {
    static const char fn[] = "CRFKill::ProcessData";
    CFunctionTrace trace(fn);
    // Counting the event and taking the loop are one step: an event that finds the loop taken is counted
    // before the loop can let go, so the loop reads the current document for it.
    if (s_pending.fetch_add(1) != 0) {
        TWLOG(Verbose, fn, L"***** Already operation under progress, ignoring the event*********");
        return;
    }
    DeviceStatus status = TemplateDeviceStatus();
    HRESULT hr = ReadDeviceStatusFromXml(text, &status);
    if (FAILED(hr))
        TWLOG(Information, fn, L"ReadDeviceStatusFromXml failed.  hr=0x%08X", static_cast<unsigned>(hr));
    else
        RunPasses(status);
    // The events that came meanwhile are answered by the current document; the loop is let go only when
    // none came since it was last read.
    for (std::uint32_t answered = 1;;) {
        const std::uint32_t before = s_pending.fetch_sub(answered);
        if (before == answered)
            break;
        answered = before - answered;
        if (SUCCEEDED(ReadCurrentStatus(status)))
            RunPasses(status);
    }
}

HRESULT CRFKill::InitWirelessState() {
    static const char fn[] = "CRFKill::InitWirelessState";
    CFunctionTrace trace(fn);
    DeviceStatus status = TemplateDeviceStatus();
    HRESULT hr = ReadCurrentStatus(status);
    if (SUCCEEDED(hr) && ListsWlanOrBluetooth(status)) {
        hr = VerifyDeviceStatus(&status);
        // An alignment that failed is left for the next event, which is compared with the status known
        // before it.
        if (SUCCEEDED(hr))
            KeepAsLastKnown(status);
    } else if (SUCCEEDED(hr)) {
        TWLOG(Information, fn, L"Neither WLAN nor Bluetooth listed; nothing to decide.");
    }
    TWLOG(Information, fn, L"hr = 0x%x", static_cast<unsigned>(hr));
    return hr;
}

HRESULT CRFKill::VerifyDeviceStatus(DeviceStatus* status) {
    static const char fn[] = "CRFKill::VerifyDeviceStatus";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    if (status->m_bWlanPresent && status->m_bWlanMobilityCenterState == kWlanStateUnknown) {
        // Without the radio state set in Windows nothing is switched and the BIOS is not written.
        TWLOG(Information, fn, L"The WLAN radio state is not known; the radios are not aligned.");
        return hr = E_FAIL;
    }
    DWORD biosState;
    if (!(status->m_bWirelessButtonState == 1 && status->m_bWlanLanSwitchingState == 1)) {
        // The radios are to be off; the BIOS is written only when every one of them was switched.
        HRESULT failed = S_OK;
        if (status->m_bWlanPresent && status->m_bWlanMobilityCenterState == 1) {
            hr = WlanOnOff(0);
            if (SUCCEEDED(hr))
                status->m_bWlanMobilityCenterState = 0;
            else
                failed = hr;
        }
        // Only a device the document names and shows enabled is disabled.
        if (status->m_bBluetoothPresent && status->m_bBluetoothDisabledByDeviceManager == 1 &&
            status->m_sBluetoothPnpId[0] != 0 && status->m_bWirelessButtonState == 0) {
            hr = BTOnOff(0, status->m_sBluetoothPnpId);
            if (SUCCEEDED(hr))
                status->m_bBluetoothDisabledByDeviceManager = 0;
            else if (SUCCEEDED(failed))
                failed = hr;
        }
        if (FAILED(failed))
            return hr = failed;
        biosState = 0;
    } else {
        if (status->m_bWlanPresent && status->m_bWlanMobilityCenterState != status->m_bWlanWmiState) {
            hr = WlanOnOff(status->m_bWlanWmiState);
            if (FAILED(hr))
                return hr;
            status->m_bWlanMobilityCenterState = status->m_bWlanWmiState;
        }
        hr = RestoreBluetoothDevice(status);
        if (FAILED(hr))
            return hr;
        biosState = 1;
    }
    hr = SetBiosState(status->m_dwPowerSource, biosState);
    return hr;
}

HRESULT CRFKill::RestoreBluetoothDevice(DeviceStatus* status) {
    static const char fn[] = "CRFKill::VerifyDeviceStatus";
    if (!status->m_bBluetoothPresent)
        return S_OK;
    const std::wstring pnpId = status->m_sBluetoothPnpId;
    if (status->m_bBluetoothDisabledByDeviceManager == 1) {
        // The device is enabled: a device Tarnwell disabled earlier has been enabled since.
        if (!DisabledBluetoothDevice().empty())
            ForgetDisabledBluetooth();
        return S_OK;
    }
    // Only a device the document names and shows disabled is switched: not one it does not find (no id) nor
    // one whose state it does not give.
    if (pnpId.empty() || status->m_bBluetoothDisabledByDeviceManager != 0 ||
        status->m_bBluetoothWmiState != 1)
        return S_OK;
    const std::wstring disabledByUs = DisabledBluetoothDevice();
    if (disabledByUs.empty() || _wcsicmp(disabledByUs.c_str(), pnpId.c_str()) != 0) {
        // Disabled in the device manager by the user: that choice stands.
        TWLOG(Information, fn, L"Bluetooth device %s is disabled in the device manager; it stays disabled.",
              pnpId.c_str());
        return S_OK;
    }
    // Disabled by this service (a press that turned the radios off): enabled again, as a press that turns
    // them on does.
    HRESULT hr = BTOnOff(1, status->m_sBluetoothPnpId);
    if (SUCCEEDED(hr))
        status->m_bBluetoothDisabledByDeviceManager = 1;
    return hr;
}

HRESULT CRFKill::ReadXmlFromVosk(BSTR* out) {
    static const char fn[] = "CRFKill::ReadXmlFromVosk";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    if (!out)
        return hr = E_POINTER;
    *out = nullptr;
    TWLOG(Information, fn, L"Get[lpszCommandName:%s]", kWirelessEventName);
    Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
    try {
        IVoskCommandPtr command;
        hr = command.CreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL);
        if (FAILED(hr))
            _com_issue_error(hr);
        TWLOG(Information, fn, L"Ready to get Wireless.GlobalChanged.2.0 data from Vosk...");
        _variant_t value = command->Get(kWirelessEventName);
        if (value.vt == VT_BSTR && value.bstrVal && SysStringLen(value.bstrVal)) {
            *out = SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal));
            hr = *out ? S_OK : E_OUTOFMEMORY;
        } else {
            TWLOG(Error, fn, L"Vosk get returned an empty string");
            hr = E_FAIL;
        }
    } catch (const _com_error& e) {
        hr = e.Error();
        TWLOG(Information, fn, L"Get Wireless.GlobalChanged.2.0 failed.  hr=0x%08X",
              static_cast<unsigned>(hr));
    }
    return hr;
}

} // namespace Tarnwell
