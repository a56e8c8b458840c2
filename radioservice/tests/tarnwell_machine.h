// A notebook for Tarnwell's tests: a WLAN adapter and a Bluetooth module in the device tree, the
// device-reset helper in Tarnwell's folder, wireless documents built from a few values, and what the
// machine saw (BIOS documents, WLAN sets, helper lines and the pauses between them) as one ordered list.
#pragma once

#include <devguid.h>
#include <windows.h>

#include <sim/clock.h>
#include <sim/devices.h>
#include <sim/framework.h>
#include <sim/neighbours.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/wifi.h>

#include "RFKill.h"
#include "qv_test.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace TarnwellTest {

inline const std::wstring kTarnwellFolder = L"C:\\Program Files\\Morvane\\Ondrel";
inline const std::wstring kWlanDevice = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1";
inline const std::wstring kBluetoothDevice = L"USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4";
inline const GUID kWlanInterface = {
    0x1b2c3d4e, 0x1111, 0x4a4a, {0x8b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// The values of a wireless document.
struct Doc {
    bool wlan = true;
    bool bluetooth = true;
    const wchar_t* wlanButton = L"on";
    const wchar_t* bluetoothButton = L"on";
    const wchar_t* wlanWmi = L"on";
    const wchar_t* bluetoothWmi = L"on";
    const wchar_t* lanWanSwitching = L"false";
    const wchar_t* wlanPowerSource = L"10";
    const wchar_t* bluetoothPowerSource = L"10";
    const wchar_t* bluetoothState = L"on";
    std::wstring pnpId = kBluetoothDevice; // empty: the PNPID element is left out
    bool deviceManager = true;             // the Bluetooth device has a device-manager part
    bool found = true; // the device manager found the device (else its instance path is empty)
};

// Text as an XML element holds it.
inline std::wstring Escaped(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'&')
            out += L"&amp;";
        else if (c == L'<')
            out += L"&lt;";
        else
            out += c;
    }
    return out;
}

inline std::wstring DocText(const Doc& d) {
    std::wstring x = L"<?xml version=\"1.0\"?><WirelessGlobalDeviceInfoOutput2 xmlns=\"schemas-qv-com.vosk\">"
                     L"<Output><Data><Devices>";
    if (d.wlan)
        x += std::wstring(L"<Device><TechnologyType>WLAN</TechnologyType><PowerSource>") + d.wlanPowerSource +
             L"</PowerSource><LastRequestedState><HardwareButton>" + d.wlanButton +
             L"</HardwareButton><WMI>" + d.wlanWmi +
             L"</WMI><RadioState>on</RadioState></LastRequestedState><WLANFeatures><LANWANSwitching>" +
             d.lanWanSwitching + L"</LANWANSwitching></WLANFeatures></Device>";
    if (d.bluetooth)
        x += std::wstring(L"<Device><TechnologyType>Bluetooth</TechnologyType><PowerSource>") +
             d.bluetoothPowerSource + L"</PowerSource><LastRequestedState><HardwareButton>" +
             d.bluetoothButton + L"</HardwareButton><WMI>" + d.bluetoothWmi + L"</WMI></LastRequestedState>" +
             (d.deviceManager
                  ? L"<DeviceManager><Device><TechnologyType>Bluetooth</TechnologyType>"
                    L"<Parent>true</Parent>" +
                        (d.pnpId.empty() ? std::wstring() : L"<PNPID>" + Escaped(d.pnpId) + L"</PNPID>") +
                        L"<State>" + d.bluetoothState + L"</State><DeviceInstancePath><![CDATA[" +
                        (d.found ? kBluetoothDevice : std::wstring()) +
                        L"]]></DeviceInstancePath></Device></DeviceManager>"
                  : std::wstring()) +
             L"</Device>";
    return x + L"</Devices></Data></Output></WirelessGlobalDeviceInfoOutput2>";
}

// Sets the document that the command object answers for "Wireless.GlobalChanged.2.0".
inline void SetCurrentDoc(const Doc& d) {
    sim::SetFrameworkValue(L"Wireless.GlobalChanged.2.0", _variant_t(DocText(d).c_str()));
}

// The text between <tag> and </tag> of a document.
inline std::wstring Between(const std::wstring& text, const std::wstring& tag) {
    auto start = text.find(L"<" + tag + L">");
    auto end = text.find(L"</" + tag + L">");
    if (start == std::wstring::npos || end == std::wstring::npos)
        return L"?";
    start += tag.size() + 2;
    return text.substr(start, end - start);
}

// Waits until the condition holds, polling in real time for at most 20 s, and fails the test if it does not.
inline void WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(condition());
}

// What the machine saw, in order: "bios <power source> <state>", "wlan <phy> on|off", "helper <arguments>",
// and "sleep <n>" for a pause of n whole seconds (in ms) of machine time between two of them.
inline std::vector<std::string> Actions() {
    struct Entry {
        sim::RecordStamp stamp;
        std::wstring text;
    };
    std::vector<Entry> entries;
    for (const auto& set : sim::FrameworkSets())
        if (set.key == L"Wireless.SetDeviceState" && set.value.vt == VT_BSTR)
            entries.push_back({set.stamp, L"bios " + Between(set.value.bstrVal, L"PowerSource") + L" " +
                                              Between(set.value.bstrVal, L"RequestedState")});
    for (const auto& set : sim::WifiSets())
        entries.push_back(
            {set.stamp, L"wlan " + std::to_wstring(set.phyIndex) + (set.software == 1 ? L" on" : L" off")});
    for (const auto& started : sim::StartedPrograms()) {
        std::wstring line = started.commandLine;
        auto end = line.find(L"qvResetDevice.exe\" ");
        entries.push_back(
            {started.stamp, L"helper " + (end == std::wstring::npos ? line : line.substr(end + 19))});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.stamp.order < b.stamp.order; });
    std::vector<std::string> actions;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            std::uint64_t pause = (entries[i].stamp.timeMs - entries[i - 1].stamp.timeMs) / 1000 * 1000;
            if (pause)
                actions.push_back("sleep " + std::to_string(pause));
        }
        std::string narrow;
        for (wchar_t c : entries[i].text)
            narrow.push_back(static_cast<char>(c));
        actions.push_back(narrow);
    }
    return actions;
}

// Where Tarnwell remembers the Bluetooth device it disabled itself.
inline const std::wstring kTarnwellParametersKey =
    L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Qv Tarnwell\\Parameters";

// Tarnwell disabled the device (a press that turned the radios off) before it was stopped.
inline void RememberDisabledBluetooth(const std::wstring& pnpId) {
    ASSERT_TRUE(sim::SetRegistryString(kTarnwellParametersKey, L"BluetoothDisabledByService", pnpId));
}

// The action of the helper switching the Bluetooth device, as Actions() lists it.
inline std::string Helper(const char* verb) {
    std::string id;
    for (wchar_t c : kBluetoothDevice)
        id.push_back(static_cast<char>(c));
    return std::string("helper ") + verb + " \"" + id + "\"";
}

// Sets the software state of the WLAN adapter's radio (1 on, 2 off), the radio state set in Windows.
inline void SetWindowsRadio(std::uint32_t software) {
    sim::SetWifiRadioState(kWlanInterface, 0, software, 1);
}

class TarnwellMachine : public SimTest {
protected:
    void SetUp() override {
        // Pauses of the loop pass ten times faster; a pause shorter than 100 ms real reads as none.
        sim::SetClockRate(10);
        ASSERT_NE(sim::PlugDevice(sim::Device(kWlanDevice).Class(L"Net", GUID_DEVCLASS_NET)), 0u);
        ASSERT_NE(sim::PlugDevice(sim::Device(kBluetoothDevice).Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH)),
                  0u);
        ASSERT_TRUE(
            sim::AddWifiAdapter({kWlanDevice, kWlanInterface, L"Wireless WiFi Link", {sim::WifiPhy{1, 1}}}));
        m_helper = sim::PlaceDeviceResetHelper(kTarnwellFolder);
        // As in a process of its own: the switching acts until a stop.
        Tarnwell::CRFKill::AllowActions();
    }
    void TearDown() override {
        sim::WaitFrameworkCallbacks();
        EXPECT_EQ(sim::OpenWlanHandleCount(), 0u);
        EXPECT_EQ(sim::OutstandingWlanBuffers(), 0u);
    }

    std::wstring m_helper;
};

} // namespace TarnwellTest
