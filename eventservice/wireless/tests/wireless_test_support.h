// Helpers of the wireless tests: a fixture with COM and the interface table, radios of the simulated BIOS,
// installed devices, function-27 tables with the records given, and the text of a document's node.
#pragma once

#include "CommonGIT.h"

#include <Madxml.h>
#include <sim/bios.h>
#include <sim/devices.h>

#include "qv_test.h"

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

namespace wireless_test {

// A fresh machine with COM initialised on the test's thread and the process's interface table.
class WirelessSimTest : public SimTest {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(Qv::Shared::CommonGIT::Initialize(), S_OK);
    }
    void TearDown() override {
        Qv::Shared::CommonGIT::TakeOut().reset();
        CoUninitialize();
    }
};

inline sim::BiosRadio MakeRadio(sim::RadioTechnology technology, sim::RadioBus bus, std::uint16_t vendor,
                                std::uint16_t device, std::uint16_t subVendor, std::uint16_t subSystem,
                                std::uint8_t powerSource, std::uint16_t features = 0) {
    sim::BiosRadio radio;
    radio.technology = technology;
    radio.bus = bus;
    radio.vendorId = vendor;
    radio.deviceId = device;
    radio.subVendorId = subVendor;
    radio.subSystemId = subSystem;
    radio.powerSource = powerSource;
    radio.features = features;
    return radio;
}

// A Wireless4 BIOS with these radios, one power source each.
inline void SetRadios(std::vector<sim::BiosRadio> radios, sim::BiosKind kind = sim::BiosKind::Wireless4) {
    sim::BiosSetup bios;
    bios.kind = kind;
    bios.radios = std::move(radios);
    bios.numberOfPowerSources = static_cast<std::uint8_t>(bios.radios.size());
    sim::SetBios(bios);
}

// An installed device with one hardware id, a friendly name and a setup class.
inline sim::Device InstalledDevice(const std::wstring& id, const std::wstring& hardwareId,
                                   const std::wstring& name, const wchar_t* className,
                                   const GUID& classGuid) {
    return std::move(sim::Device(id)
                         .HardwareIds({hardwareId})
                         .FriendlyName(name)
                         .Class(className, classGuid)
                         .InstallState(CM_INSTALL_STATE_INSTALLED));
}

// The text of the node a path selects in a document, or "<none>".
inline std::wstring SelectText(const std::wstring& document, const wchar_t* path) {
    Qv::Shared::CMadXml xml;
    BSTR bstrDocument = SysAllocString(document.c_str());
    EXPECT_EQ(xml.MADLoadXmlFromString(bstrDocument), S_OK);
    SysFreeString(bstrDocument);
    BSTR bstrPath = SysAllocString(path);
    BSTR text = nullptr;
    xml.MADGetTextByXPath(bstrPath, &text);
    SysFreeString(bstrPath);
    std::wstring result = text ? text : L"<none>";
    SysFreeString(text);
    return result;
}

using Bytes = std::vector<BYTE>;

// A function-27 table with the records given as {technology, bus, vendor, device, subvendor, subsystem, power
// source, states, features}.
struct W4Record {
    BYTE technology, bus;
    WORD vendor, device, subVendor, subSystem;
    BYTE powerSource, states;
    WORD features;
};

inline void PutWord(Bytes& b, size_t at, WORD w) {
    b[at] = static_cast<BYTE>(w);
    b[at + 1] = static_cast<BYTE>(w >> 8);
}

inline Bytes W4Table(BYTE flags, BYTE powerSources, BYTE n, const std::vector<W4Record>& records) {
    Bytes b(128, 0);
    b[2] = flags;
    b[6] = powerSources;
    b[7] = n;
    for (size_t i = 0; i < records.size() && 16 + 16 * i + 16 <= 128; ++i) {
        const W4Record& r = records[i];
        size_t at = 16 + 16 * i;
        b[at] = r.technology;
        b[at + 1] = r.bus;
        PutWord(b, at + 2, r.vendor);
        PutWord(b, at + 4, r.device);
        PutWord(b, at + 6, r.subVendor);
        PutWord(b, at + 8, r.subSystem);
        b[at + 10] = r.powerSource;
        b[at + 11] = r.states;
        PutWord(b, at + 12, r.features);
    }
    return b;
}

} // namespace wireless_test
