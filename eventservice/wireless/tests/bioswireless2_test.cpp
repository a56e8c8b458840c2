// The BIOS wireless reader over canned wireless device documents: commands by read mode, the parse with
// its carry-over, the change map, lookups, the remembered-device sets and the BIOS event 5 valve.
#include "BIOSWireless2.h"

#include "BiosWmiEvents.h"
#include "CommonGIT.h"
#include "wireless_test_support.h"

#include <devguid.h>
#include <sim/devices.h>

#include <sim/registry.h>
#include <sim/wmi.h>

#include "qv_test.h"
#include "wireless_test_support.h"

#include <chrono>
#include <cwchar>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using Brenlow::BIOSWireless2;
using Brenlow::WirelessChangeData;

namespace {

using namespace std::chrono_literals;

// The policy key the cache cases write AlwaysRefreshBiosData under; cases with policyOn leave it
// unset.
constexpr const wchar_t* kPolicyKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex";

// One Device element of the document.
struct Radio {
    // The defaults give a USB Bluetooth radio that is on, with every last-requested state on;
    // tests change only the fields they vary.
    Radio(std::wstring t = L"Bluetooth", std::wstring b = L"USB", std::wstring v = L"8087",
          std::wstring d = L"07DA")
        : tech(std::move(t)), bus(std::move(b)), vendor(std::move(v)), device(std::move(d)) {}
    std::wstring tech;
    std::wstring bus;
    std::wstring vendor;
    std::wstring device;
    std::wstring state = L"on";
    // When true, adds a LastRequestedState with WMI, F10 and HardwareButton all on; false leaves
    // the element out.
    bool lastRequested = true;
    std::wstring features; // WLANFeatures or WWANFeatures block
    // Raw XML placed at the end of the Device element, as the device-manager detail supplies it.
    std::wstring deviceManager;
};

// GPSIncluded is written only for a non-empty gps, and BusType is left out for an empty bus. Sub
// ids of 0 and a PowerSource of 1 are the same for every radio.
std::wstring Document(const std::vector<Radio>& radios, const std::wstring& gps = L"") {
    std::wstring xml = L"<GetWirelessDeviceInfoOutput><Output><Data><Capabilities><GlobalFeatures>";
    if (!gps.empty())
        xml += L"<GPSIncluded>" + gps + L"</GPSIncluded>";
    xml += L"</GlobalFeatures></Capabilities><Devices>";
    for (const Radio& r : radios) {
        xml += L"<Device><TechnologyType>" + r.tech + L"</TechnologyType>";
        if (!r.bus.empty())
            xml += L"<BusType>" + r.bus + L"</BusType>";
        xml += L"<VendorID>" + r.vendor + L"</VendorID><DeviceID>" + r.device +
               L"</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID><PowerSource>1</"
               L"PowerSource>";
        xml += L"<CurrentState>" + r.state + L"</CurrentState>";
        if (r.lastRequested)
            xml += L"<LastRequestedState><WMI>on</WMI><F10>on</F10><HardwareButton>on</HardwareButton>"
                   L"</LastRequestedState>";
        xml += r.features + r.deviceManager + L"</Device>";
    }
    return xml + L"</Devices></Data></Output></GetWirelessDeviceInfoOutput>";
}

class Reader : public wireless_test::WirelessSimTest {
protected:
    // Every test must give back all kitchen holds and let pending WMI deliveries finish within ten
    // seconds before the simulation is torn down.
    void TearDown() override {
        EXPECT_EQ(BiosWmiKitchen::RefCount(), 0);
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        WirelessSimTest::TearDown();
    }
    void Answer(const std::wstring& document) { m_bios.Answer(document); }
    std::vector<DWORD> Commands() { return m_bios.Commands(); }

    // The canned command: the document it answers and the commands it saw.
    wireless_test::CannedBios m_bios;
};

// Each reader issues one command. Only base 1 gets the other command; 0, 2 and any other value
// share one.
TEST_F(Reader, ReadModeSelectsTheCommand) {
    Answer(Document({Radio{}}));
    for (DWORD base : {1u, 0u, 2u, 0xFFFFFFFFu}) {
        BIOSWireless2 reader;
        EXPECT_EQ(S_OK, reader.UpdateBIOSWirelessState(base, false));
    }
    EXPECT_EQ((std::vector<DWORD>{2866, 2865, 2865, 2865}), Commands());
}

// Two GPS radios: the technology's PNP id is that of the first in PNP id order, so the keeper discovers and
// watches that one instead of giving up on GPS.
TEST_F(Reader, TheFirstOfTwoGpsRadiosGivesTheTechnologysPnpId) {
    // The GPS radio listed first has the larger id, so the result shows id order, not document
    // order.
    Answer(Document({Radio{L"GPS", L"USB", L"1234", L"00AC"}, Radio{L"GPS", L"USB", L"1234", L"00AB"}}));
    BIOSWireless2 reader;
    EXPECT_EQ(S_OK, reader.Connect(0));
    std::wstring pnpId;
    EXPECT_EQ(S_OK, reader.GetPNPID(4, &pnpId));
    EXPECT_EQ(L"USB\\VID_1234&PID_00AB", pnpId);
}

TEST_F(Reader, ChangeMapIsBuiltByReadingsNotByConnect) {
    Radio gps{L"GPS", L"USB", L"1234", L"5678"};
    Radio wwan{L"WWAN", L"USB", L"1199", L"6801"};
    wwan.features = L"<WWANFeatures><SIMCardAccess>TRUE</SIMCardAccess></WWANFeatures>";
    Radio wlan{L"WLAN", L"PCI", L"8086", L"4229"};
    wlan.features = L"<WLANFeatures><LANWANSwitching>FALSE</LANWANSwitching></WLANFeatures>";
    Answer(Document({Radio{}, gps, wwan, wlan}));
    BIOSWireless2 reader;
    EXPECT_EQ(S_OK, reader.Connect(1));
    // Connect alone adds nothing to the change map.
    EXPECT_TRUE(reader.ChangeMapEmpty());
    EXPECT_EQ(S_OK, reader.UpdateBIOSWirelessState(1, true));
    Brenlow::WirelessChangeMap changes = reader.CopyChangeMap();
    // Codes 1 to 4 are WLAN, Bluetooth, WWAN and GPS, one radio each here.
    ASSERT_EQ(4u, changes.size());
    // A radio seen first has nothing to compare with: every kind reads its elements twice, WLAN too.
    for (INT32 code : {1, 2, 3, 4}) {
        ASSERT_EQ(1u, changes[code].size()) << code;
        const WirelessChangeData& c = changes[code].begin()->second;
        EXPECT_EQ(code, c.TechTypeCode);
        EXPECT_FALSE(c.PresentChanged || c.HWDeviceOnChanged || c.WMIOnChanged || c.F10EnabledChanged ||
                     c.ButtonEnabledChanged || c.EthernetLinkUpChanged || c.WWANSIMEnabledChanged)
            << code;
    }
    // The SIM switched off shows as a change of the SIM alone, once; so does the LAN/WAN switching of the
    // WLAN radio, and its radio going off as a change of its state alone.
    wwan.features = L"<WWANFeatures><SIMCardAccess>FALSE</SIMCardAccess></WWANFeatures>";
    wlan.features = L"<WLANFeatures><LANWANSwitching>TRUE</LANWANSwitching></WLANFeatures>";
    wlan.state = L"off";
    Answer(Document({Radio{}, gps, wwan, wlan}));
    EXPECT_EQ(S_OK, reader.UpdateBIOSWirelessState(1, true));
    changes = reader.CopyChangeMap();
    // The SIM flag in WWANFeatures shows up as WWANSIMEnabledChanged.
    EXPECT_TRUE(changes[3].begin()->second.WWANSIMEnabledChanged);
    EXPECT_FALSE(changes[3].begin()->second.HWDeviceOnChanged);
    const WirelessChangeData& w = changes[1].begin()->second;
    // LANWANSwitching shows up as EthernetLinkUpChanged.
    EXPECT_TRUE(w.EthernetLinkUpChanged);
    EXPECT_TRUE(w.HWDeviceOnChanged);
    EXPECT_FALSE(w.PresentChanged || w.WMIOnChanged || w.F10EnabledChanged || w.ButtonEnabledChanged);
    // Reading the same document again clears every changed flag.
    EXPECT_EQ(S_OK, reader.UpdateBIOSWirelessState(1, true));
    changes = reader.CopyChangeMap();
    EXPECT_FALSE(changes[3].begin()->second.WWANSIMEnabledChanged);
    EXPECT_FALSE(changes[1].begin()->second.EthernetLinkUpChanged ||
                 changes[1].begin()->second.HWDeviceOnChanged);
    EXPECT_EQ(S_OK, reader.StopListeningForEvents()); // the hold that Connect took
}

TEST_F(Reader, CurrentStateChangesShowInPairsAndChangeRecords) {
    Radio bt;
    Radio gps{L"GPS", L"USB", L"1234", L"5678"};
    Answer(Document({bt, gps}));
    BIOSWireless2 reader;
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    bt.state = L"off";
    gps.state = L"off";
    Answer(Document({bt, gps}));
    // Both radios are off in this second reading.
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    bool on = true;
    EXPECT_EQ(S_OK, reader.GetHWDeviceOn(2, nullptr, &on));
    EXPECT_FALSE(on);
    EXPECT_EQ(S_OK, reader.GetHWDeviceOn(4, nullptr, &on));
    EXPECT_TRUE(on); // a GPS record keeps its first reading
    auto changes = reader.CopyChangeMap();
    const WirelessChangeData& c = changes[2].begin()->second;
    EXPECT_TRUE(c.HWDeviceOnChanged);
    EXPECT_FALSE(c.PresentChanged || c.WMIOnChanged || c.F10EnabledChanged || c.ButtonEnabledChanged);
    // GPS records no change either, in line with its kept reading.
    EXPECT_FALSE(changes[4].begin()->second.HWDeviceOnChanged);
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    // A third reading of the same document clears the Bluetooth flag.
    EXPECT_FALSE(reader.CopyChangeMap()[2].begin()->second.HWDeviceOnChanged);

    Answer(Document({}));
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false)); // the radio is dropped: its record stays
    // The Bluetooth record still answers after its radio is gone.
    EXPECT_EQ(S_OK, reader.GetHWDeviceOn(2, nullptr, &on));
}

// A state element that a later document lacks reads as off: the value the radio had before does not carry
// over into it. One row per state element of a Bluetooth radio that was on in every state.
struct MissingStateCase {
    const char* name;
    const wchar_t* element; // the element the second document lacks
    // Reads the state element from the current reading; previous reads it from the reading before.
    HRESULT (BIOSWireless2::*current)(INT32, const wchar_t*, bool*);
    HRESULT (BIOSWireless2::*previous)(INT32, const wchar_t*, bool*);
};

void PrintTo(const MissingStateCase& c, std::ostream* os) {
    *os << c.name;
}

class MissingState : public Reader, public ::testing::WithParamInterface<MissingStateCase> {};

TEST_P(MissingState, ReadsAsOffWhateverTheRadioHadBefore) {
    const MissingStateCase& c = GetParam();
    const std::wstring full = Document({Radio{}});
    Answer(full);
    BIOSWireless2 reader;
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    bool on = false;
    // The full document has every state on, so the first reading must read on.
    ASSERT_EQ(S_OK, (reader.*c.current)(2, nullptr, &on));
    ASSERT_TRUE(on);
    std::wstring lacking = full;
    const size_t at = lacking.find(c.element);
    ASSERT_NE(at, std::wstring::npos);
    // Removes the exact element, tags included, and leaves the rest of the document as it was.
    lacking.erase(at, wcslen(c.element));
    Answer(lacking);
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    // Primed with true, so a call that left the flag unwritten would fail the check.
    on = true;
    EXPECT_EQ(S_OK, (reader.*c.current)(2, nullptr, &on));
    EXPECT_FALSE(on);
    bool before = false;
    EXPECT_EQ(S_OK, (reader.*c.previous)(2, nullptr, &before));
    EXPECT_TRUE(before) << "the reading before had it on";
}

INSTANTIATE_TEST_SUITE_P(
    Elements, MissingState,
    ::testing::Values(
        MissingStateCase{"CurrentState", L"<CurrentState>on</CurrentState>", &BIOSWireless2::GetHWDeviceOn,
                         &BIOSWireless2::GetHWDeviceOnPrevious},
        MissingStateCase{"Wmi", L"<WMI>on</WMI>", &BIOSWireless2::GetWMIOn, &BIOSWireless2::GetWMIOnPrevious},
        MissingStateCase{"F10", L"<F10>on</F10>", &BIOSWireless2::GetF10Enabled,
                         &BIOSWireless2::GetF10EnabledPrevious},
        MissingStateCase{"HardwareButton", L"<HardwareButton>on</HardwareButton>",
                         &BIOSWireless2::GetButtonEnabled, &BIOSWireless2::GetButtonEnabledPrevious}),
    [](const ::testing::TestParamInfo<MissingStateCase>& info) { return info.param.name; });

struct ParseCase {
    const char* name;
    Radio radio;
    std::wstring gps;
    INT32 code;    // where a record is looked for
    bool recorded; // whether one is there
    // What m_bGPSIncluded must read after the document is parsed.
    bool gpsIncluded;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Returns a copy of r changed by a captureless lambda, so a case can vary one field inline.
Radio With(Radio r, void (*change)(Radio&)) {
    change(r);
    return r;
}

class ReaderParse : public Reader, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ReaderParse, EntersWhatTheDocumentAllows) {
    const ParseCase& c = GetParam();
    // Every document starts with a radio of technology "WiFi", placed before the case's own radio.
    Answer(Document({Radio{L"WiFi"}, c.radio}, c.gps));
    BIOSWireless2 reader;
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    bool present = false;
    // A technology with no record answers E_NOINTERFACE and leaves present false.
    EXPECT_EQ(c.recorded ? S_OK : E_NOINTERFACE, reader.GetPresent(c.code, nullptr, &present));
    EXPECT_EQ(c.recorded, present);
    EXPECT_EQ(c.gpsIncluded, reader.m_bGPSIncluded);
}

// Only "true", in any case, counts as GPSIncluded, so "yes" and the empty text read false. A GPS
// radio with no bus or an unknown bus gets no record.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderParse,
    ::testing::Values(
        ParseCase{"Bluetooth", Radio{}, L"true", 2, true, true},
        ParseCase{"WlanWithoutLanWanSwitching", Radio{L"WLAN", L"PCI"}, L"TRUE", 1, false, true},
        ParseCase{"WlanWithLanWanSwitching",
                  With(Radio{L"WLAN", L"PCI"},
                       [](Radio& r) {
                           // A LANWANSwitching of "on" is enough for the WLAN radio to be
                           // recorded.
                           r.features = L"<WLANFeatures><LANWANSwitching>on</LANWANSwitching></WLANFeatures>";
                       }),
                  L"yes", 1, true, false},
        ParseCase{"WwanWithBadSim",
                  With(Radio{L"WWAN"},
                       [](Radio& r) {
                           // A SIMCardAccess of "maybe" keeps the WWAN radio out, while "yes",
                           // "on" and "TRUE" are accepted in other tests.
                           r.features = L"<WWANFeatures><SIMCardAccess>maybe</SIMCardAccess></WWANFeatures>";
                       }),
                  L"", 3, false, false},
        ParseCase{"NoBusNoRecord", Radio{L"GPS", L""}, L"", 4, false, false},
        ParseCase{"BadBusNoRecord", Radio{L"GPS", L"ISA"}, L"", 4, false, false},
        ParseCase{"NoLastRequested", With(Radio{}, [](Radio& r) { r.lastRequested = false; }), L"", 2, true,
                  false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST_F(Reader, RecordsReadTheirFieldsAndKeys) {
    Radio bt;
    // With no LastRequestedState, WMI below reads off.
    bt.lastRequested = false;
    Radio pci{L"WWAN", L"PCI", L"8086", L"4238"};
    pci.features = L"<WWANFeatures><SIMCardAccess>yes</SIMCardAccess></WWANFeatures>";
    Answer(Document({bt, pci}));
    BIOSWireless2 reader;
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    bool flag = true;
    EXPECT_EQ(S_OK, reader.GetWMIOn(2, nullptr, &flag));
    EXPECT_FALSE(flag);
    std::wstring id;
    EXPECT_EQ(S_OK, reader.GetPNPID(3, &id));
    // A PCI radio's PNPID carries its zero sub ids as SUBSYS_00000000; a USB radio's PNPID has
    // only VID and PID.
    EXPECT_EQ(L"PCI\\VEN_8086&DEV_4238&SUBSYS_00000000", id);
    EXPECT_EQ(S_OK, reader.GetPNPID(2, &id));
    EXPECT_EQ(L"USB\\VID_8087&PID_07DA", id);
    EXPECT_EQ(S_OK, reader.GetWWANSIMEnabled(3, nullptr, &flag));
    EXPECT_TRUE(flag);
    BYTE power = 0;
    EXPECT_EQ(S_OK, reader.GetPowerSource(2, nullptr, &power));
    EXPECT_EQ(1, power);
    // A null out pointer gives E_POINTER even for a recorded radio.
    EXPECT_EQ(E_POINTER, reader.GetPowerSource(2, nullptr, nullptr));
}

TEST_F(Reader, LookupsOverNoneOneAndTwoRecords) {
    auto wwan = [](const wchar_t* device) {
        Radio r{L"WWAN", L"USB", L"1199", device};
        r.features = L"<WWANFeatures><SIMCardAccess>on</SIMCardAccess></WWANFeatures>";
        return r;
    };
    BIOSWireless2 reader;
    bool sim = false;
    // Before any reading there is no record, whatever id is asked for.
    EXPECT_EQ(E_NOINTERFACE, reader.GetWWANSIMEnabled(3, L"x", &sim));
    Answer(Document({wwan(L"0001")}));
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    // With one record of the technology, any id reaches it.
    EXPECT_EQ(S_OK, reader.GetWWANSIMEnabled(3, L"any id", &sim));
    Answer(Document({wwan(L"0001"), wwan(L"0002")}));
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    // With two records, an id that names neither gets this error code, a null id gets E_POINTER
    // and a matching id gets S_OK.
    EXPECT_EQ(static_cast<HRESULT>(0x80073B92), reader.GetWWANSIMEnabled(3, L"USB\\VID_1199&PID_0003", &sim));
    EXPECT_EQ(E_POINTER, reader.GetWWANSIMEnabled(3, nullptr, &sim));
    EXPECT_EQ(S_OK, reader.GetWWANSIMEnabled(3, L"USB\\VID_1199&PID_0002", &sim));
    std::wstring id;
    EXPECT_EQ(S_OK, reader.GetPNPID(3, &id));
    EXPECT_EQ(L"USB\\VID_1199&PID_0001", id); // the first in id order
}

struct CacheCase {
    const char* name;
    bool stored;
    bool useCache;
    bool policyOn;
    size_t commands;
};

void PrintTo(const CacheCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderCache : public Reader, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(ReaderCache, CopyLatestDataReadsOnlyWhenItMust) {
    const CacheCase& c = GetParam();
    // Turning the policy off means writing "off" under the policy key; otherwise the value stays
    // unset.
    if (!c.policyOn)
        sim::SetRegistryString(kPolicyKey, L"AlwaysRefreshBiosData", L"off");
    Answer(Document({Radio{}}));
    BIOSWireless2 reader;
    if (c.stored) {
        ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    }
    // Only the commands issued by CopyLatestData itself are counted.
    const size_t before = Commands().size();
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(S_OK, reader.CopyLatestData(0, &out, c.useCache));
    EXPECT_EQ(VT_BSTR, out.vt);
    VariantClear(&out);
    EXPECT_EQ(c.commands, Commands().size() - before);
    // The E_POINTER check runs after the counted call, so it does not change the count.
    EXPECT_EQ(E_POINTER, reader.CopyLatestData(0, nullptr, true));
}

// A stored reading is reused when the cache is asked for or when the policy is off. Without a
// stored reading, a command is always issued.
INSTANTIATE_TEST_SUITE_P(Rules, ReaderCache,
                         ::testing::Values(CacheCase{"StoredUseCache", true, true, true, 0},
                                           CacheCase{"StoredRefresh", true, false, true, 1},
                                           CacheCase{"StoredPolicyOff", true, false, false, 0},
                                           CacheCase{"NothingStoredUseCache", false, true, true, 1},
                                           CacheCase{"NothingStoredPolicyOff", false, false, false, 1}),
                         [](const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; });

TEST_F(Reader, AFailedCommandChangesNothing) {
    Answer(Document({Radio{}}));
    BIOSWireless2 reader;
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false));
    // The canned command now fails with this code until Fail(S_OK) is called.
    m_bios.Fail(E_ACCESSDENIED);
    EXPECT_EQ(E_ACCESSDENIED, reader.UpdateBIOSWirelessState(0, false));
    VARIANT out;
    VariantInit(&out);
    // The cached document from the successful reading is still served.
    EXPECT_EQ(S_OK, reader.CopyLatestData(0, &out, true));
    VariantClear(&out);
    bool present = false;
    EXPECT_EQ(S_OK, reader.GetPresent(2, nullptr, &present));
    // A malformed document is paired with a command that succeeds.
    Answer(L"<not xml");
    m_bios.Fail(S_OK);
    EXPECT_EQ(S_OK, reader.UpdateBIOSWirelessState(0, false)); // a bad document changes nothing
    EXPECT_EQ(S_OK, reader.GetPresent(2, nullptr, &present));
}

TEST_F(Reader, RememberedSetsAfterADeviceManagerReading) {
    Radio bt;
    // One DeviceManager element with two Device elements. The first gives an instance path, a
    // class name, a port and a friendly name wrapped in spaces and CDATA; the second gives only a
    // class GUID.
    bt.deviceManager = L"<DeviceManager><Device><DeviceInstancePath>USB\\VID_8087&amp;PID_07DA\\5&amp;1"
                       L"</DeviceInstancePath><DeviceClass>BLUETOOTH</DeviceClass><PortName>COM7</PortName>"
                       L"<FriendlyName>  <![CDATA[Radio]]> </FriendlyName></Device>"
                       L"<Device><DeviceClassGUID>{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}</DeviceClassGUID>"
                       L"<DeviceClass>Sensor</DeviceClass></Device></DeviceManager>";
    Answer(Document({bt}));
    std::set<std::wstring> members;
    {
        BIOSWireless2 reader;
        ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(1, false));
        ASSERT_EQ(S_OK, reader.CopyTypeToSet(0, &members));
        // Set 0 holds instance paths, lowered.
        EXPECT_EQ((std::set<std::wstring>{L"usb\\vid_8087&pid_07da\\5&1"}), members);
        ASSERT_EQ(S_OK, reader.CopyTypeToSet(1, &members));
        // Set 1 holds lowered class GUIDs: the one given and one more that the document does not
        // name.
        EXPECT_EQ((std::set<std::wstring>{L"{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}",
                                          L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}"}),
                  members);
        ASSERT_EQ(S_OK, reader.CopyTypeToSet(3, &members));
        // Set 3 keeps port names as written.
        EXPECT_EQ((std::set<std::wstring>{L"COM7"}), members);
        std::wstring name;
        EXPECT_EQ(S_OK, reader.GetFriendlyName(2, nullptr, &name));
        // The surrounding spaces and the CDATA wrapper are gone from the friendly name.
        EXPECT_EQ(L"Radio", name);
        // An unknown set number gives E_INVALIDARG and empties members.
        EXPECT_EQ(E_INVALIDARG, reader.CopyTypeToSet(4, &members));
        EXPECT_TRUE(members.empty());
    }
    // A new reader clears two sets and keeps the two others.
    BIOSWireless2 next;
    // On a fresh reader the instance-path set reads empty or fails.
    EXPECT_TRUE(FAILED(next.CopyTypeToSet(0, &members)) || members.empty());
    ASSERT_EQ(S_OK, next.CopyTypeToSet(3, &members));
    // The port set outlives the reader that filled it.
    EXPECT_EQ((std::set<std::wstring>{L"COM7"}), members);
}

// Without a canned command the reader runs the device-manager command object against the machine: the
// BIOS's radio and its adapter in the device tree end up in the record and the remembered sets.
class MachineReader : public wireless_test::WirelessSimTest {};

TEST_F(MachineReader, ReadsTheBiosRadiosThroughTheDeviceManagerCommand) {
    // The simulated BIOS reports one PCI WLAN radio, and a matching installed device is plugged
    // into the device tree.
    wireless_test::SetRadios({wireless_test::MakeRadio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086,
                                                       0x4229, 0x8086, 0x1111, 0)});
    const std::wstring instance = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086&REV_61\\4&1A2B&0&00E1";
    sim::PlugDevice(std::move(sim::Device(instance)
                                  .HardwareIds({L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086&REV_61",
                                                L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086"})
                                  .FriendlyName(L"Intel(R) WiFi Link 5100")
                                  .Class(L"Net", GUID_DEVCLASS_NET)
                                  .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0007")
                                  .InstallState(CM_INSTALL_STATE_INSTALLED)));
    BIOSWireless2 reader;
    ASSERT_EQ(S_OK, reader.UpdateBIOSWirelessState(1, false));
    std::wstring text;
    EXPECT_EQ(S_OK, reader.GetPNPID(1, &text));
    // The PNPID is the device's hardware id without its REV part.
    EXPECT_EQ(L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086", text);
    EXPECT_EQ(S_OK, reader.GetFriendlyName(1, nullptr, &text));
    EXPECT_EQ(L"Intel(R) WiFi Link 5100", text);
    bool on = false;
    EXPECT_EQ(S_OK, reader.GetHWDeviceOn(1, nullptr, &on));
    EXPECT_TRUE(on);
    std::set<std::wstring> members;
    ASSERT_EQ(S_OK, reader.CopyTypeToSet(0, &members));
    // The instance path is the device's own, lowered.
    EXPECT_EQ((std::set<std::wstring>{L"pci\\ven_8086&dev_4229&subsys_11118086&rev_61\\4&1a2b&0&00e1"}),
              members);
    ASSERT_EQ(S_OK, reader.CopyTypeToSet(1, &members));
    // The device's setup class, and the interface class that its "Net" class names.
    EXPECT_EQ((std::set<std::wstring>{L"{4d36e972-e325-11ce-bfc1-08002be10318}",
                                      L"{ad498944-762f-11d0-8dcb-00c04fc3358c}"}),
              members);

    // The document the reader keeps is the device-manager command's, with the radio's DeviceManager element.
    VARIANT stored;
    VariantInit(&stored);
    ASSERT_EQ(S_OK, reader.CopyLatestData(1, &stored, true));
    ASSERT_EQ(VT_BSTR, stored.vt);
    EXPECT_EQ(L"Intel(R) WiFi Link 5100",
              wireless_test::SelectText(stored.bstrVal, L"//Device/DeviceManager/Device/FriendlyName"));
    VariantClear(&stored);
}

// An event sink that accepts every call; only the holds and subscriptions are checked.
struct Callback : CEventerIntf {
    HRESULT Invoke(DWORD, const wchar_t*) override { return S_OK; }
};

TEST_F(Reader, KitchenHoldsAreGivenBackOnce) {
    Answer(Document({Radio{}}));
    Callback callback;
    {
        BIOSWireless2 reader;
        // Nothing is held yet, so the stop gives S_FALSE.
        EXPECT_EQ(S_FALSE, reader.StopListeningForEvents());
        ASSERT_EQ(S_OK, reader.Connect(0));
        EXPECT_EQ(S_FALSE, reader.Connect(0)); // the hold it has
        EXPECT_EQ(1, BiosWmiKitchen::RefCount());
        // Listening takes a second hold and opens one subscription to BIOS event 5.
        ASSERT_TRUE(reader.StartListeningForEvents(&callback, kWirelessEventName));
        EXPECT_EQ(2, BiosWmiKitchen::RefCount());
        EXPECT_EQ(1u, sim::BiosEventSubscriptionCount(5));
        // Asked again while its valve is open: the feed runs, and no second valve is opened.
        EXPECT_TRUE(reader.StartListeningForEvents(&callback, kWirelessEventName));
        EXPECT_EQ(2, BiosWmiKitchen::RefCount());
        EXPECT_EQ(1u, sim::BiosEventSubscriptionCount(5));
        // One stop gives back both holds and closes the subscription.
        EXPECT_EQ(S_OK, reader.StopListeningForEvents());
        EXPECT_EQ(0, BiosWmiKitchen::RefCount());
        EXPECT_EQ(0u, sim::BiosEventSubscriptionCount(5));
    }
    {
        BIOSWireless2 reader;
        // The first asynchronous notification query fails once.
        sim::FailCall("IWbemServices::ExecNotificationQueryAsync", 1,
                      static_cast<std::uint32_t>(WBEM_E_FAILED));
        // The failed start leaves no hold behind.
        EXPECT_FALSE(reader.StartListeningForEvents(&callback, kWirelessEventName));
        EXPECT_EQ(0, BiosWmiKitchen::RefCount());
        // A null callback is refused.
        EXPECT_FALSE(reader.StartListeningForEvents(nullptr, kWirelessEventName));
        ASSERT_EQ(S_OK, reader.Connect(0));
    } // the destructor gives back the hold of Connect
}

} // namespace
