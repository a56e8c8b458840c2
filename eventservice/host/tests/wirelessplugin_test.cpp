// Brenlow's wireless command object as the framework's plug-in: the keys it serves by name, the state write
// that reaches the BIOS, and the keys it leaves to the framework's own values.
#include "CommonGIT.h"
#include "module_process.h"
#include "wireless_test_support.h"

#include <sim/bios.h>
#include <vosk/VoskCommand.h>

#include "qv_test.h"

#include <string>
#include <vector>

extern "C" HRESULT WINAPI VoskCreateWirelessCommand(IVoskCommand** plugin);

using wireless_test::Bytes;

namespace {

// The plug-in is loaded into a process of the framework: each test starts from the process state a new
// process has.
class WirelessPlugin : public brenlow_test::ModuleTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        // WLAN, Bluetooth and WWAN on power sources 0, 1 and 2.
        sim::BiosSetup bios;
        bios.numberOfPowerSources = 3;
        bios.radios = {{sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0},
                       {sim::RadioTechnology::Bluetooth, sim::RadioBus::Usb, 0x8087, 0x07DA, 0, 0, 1},
                       {sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x9011, 0, 0, 2}};
        sim::SetBios(bios);
        ASSERT_EQ(VoskCreateWirelessCommand(&m_plugin), S_OK);
        ASSERT_NE(m_plugin, nullptr);
        sim::ClearBiosCalls();
    }
    void TearDown() override {
        if (m_plugin)
            m_plugin->Release();
        ModuleTest::TearDown();
    }
    // Sets "Wireless.SetDeviceState" to the document the radio service sends.
    HRESULT SetDeviceState(const wchar_t* powerSource, const wchar_t* state) {
        const std::wstring text = wireless_test::SetStateInput(powerSource, state);
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_BSTR;
        value.bstrVal = SysAllocString(text.c_str());
        BSTR key = SysAllocString(L"Wireless.SetDeviceState");
        const HRESULT hr = m_plugin->raw_Set(key, value);
        SysFreeString(key);
        VariantClear(&value);
        return hr;
    }
    static std::vector<Bytes> Writes() { return wireless_test::BiosWrites(); }
    // Whether each radio is on, as the BIOS reports it.
    static std::vector<bool> RadiosOn() {
        const sim::BiosSetup bios = sim::Bios();
        std::vector<bool> on;
        for (const sim::BiosRadio& radio : bios.radios)
            on.push_back(bios.CurrentState(radio));
        return on;
    }
    static std::vector<bool> Requests() { return wireless_test::RadioRequests(); }

    IVoskCommand* m_plugin = nullptr;
};

const std::vector<bool> kAll = {true, true, true};
const std::vector<bool> kNone = {false, false, false};

} // namespace

TEST_F(WirelessPlugin, TheRadioServicesWriteSwitchesTheBiosWirelessStateAndKeepsTheRequests) {
    EXPECT_EQ(SetDeviceState(L"10", L"off"), S_OK);
    EXPECT_EQ(Writes(), (std::vector<Bytes>{{1, 0, 10, 0}}));
    EXPECT_FALSE(sim::Bios().wirelessState);
    EXPECT_EQ(RadiosOn(), kNone);
    EXPECT_EQ(Requests(), kAll) << "the radios' software requests stay";

    EXPECT_EQ(SetDeviceState(L"10", L"on"), S_OK);
    EXPECT_EQ(Writes(), (std::vector<Bytes>{{1, 0, 10, 0}, {1, 0, 10, 1}}));
    EXPECT_EQ(RadiosOn(), kAll);
}

TEST_F(WirelessPlugin, AWriteForOneRadiosPowerSourceSetsItsRequest) {
    EXPECT_EQ(SetDeviceState(L"0", L"off"), S_OK);
    EXPECT_EQ(Writes(), (std::vector<Bytes>{{1, 0, 0, 0}}));
    EXPECT_EQ(Requests(), (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(sim::Bios().wirelessState);
    EXPECT_EQ(SetDeviceState(L"7", L"on"), static_cast<HRESULT>(0x80000002)) << "no radio has power source 7";
    EXPECT_EQ(SetDeviceState(L"10", L"ON"), static_cast<HRESULT>(0x80001003)) << "refused before the BIOS";
    EXPECT_EQ(Writes().size(), 2u);
}

TEST_F(WirelessPlugin, AFailingDeviceWalkDoesNotBlockTheStateWrite) {
    sim::FailCall("SetupDiGetClassDevsW", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SetDeviceState(L"10", L"off"), S_OK);
    EXPECT_EQ(Writes(), (std::vector<Bytes>{{1, 0, 10, 0}}));
}

// The text the plug-in answers for a key, or the failure.
struct Answer {
    HRESULT hr;
    std::wstring text;
};

Answer GetText(IVoskCommand* plugin, const wchar_t* key) {
    VARIANT out;
    VariantInit(&out);
    BSTR name = SysAllocString(key);
    Answer answer{plugin->raw_Get(name, &out), {}};
    SysFreeString(name);
    if (out.vt == VT_BSTR && out.bstrVal)
        answer.text = out.bstrVal;
    VariantClear(&out);
    return answer;
}

TEST_F(WirelessPlugin, EachDeviceDocumentComesFromTheCommandObjectThatDefinesItsKey) {
    struct Row {
        const wchar_t* key;
        bool deviceManagerPart;
    };
    for (const Row& row : {Row{L"Wireless.DeviceInfo", false}, Row{L"Wireless.DeviceInfoPlus", true},
                           Row{L"Wireless.DeviceInfoPlusDM", true}}) {
        SCOPED_TRACE(row.key);
        const Answer answer = GetText(m_plugin, row.key);
        ASSERT_EQ(answer.hr, S_OK);
        EXPECT_NE(answer.text.find(L"<GetWirelessDeviceInfoOutput"), std::wstring::npos);
        EXPECT_EQ(answer.text.find(L"<DeviceManager") != std::wstring::npos, row.deviceManagerPart);
    }
    // The device-manager walk runs only for the keys whose document has that part.
    sim::FailAllCalls("SetupDiGetClassDevsW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetText(m_plugin, L"Wireless.DeviceInfo").hr, S_OK);
    EXPECT_EQ(GetText(m_plugin, L"Wireless.WLAN.Present").hr, S_OK);
}

TEST_F(WirelessPlugin, ServesTheWirelessKeysByNameAndLeavesOthersToTheFramework) {
    VARIANT out;
    VariantInit(&out);
    BSTR present = SysAllocString(L"Wireless.WLAN.Present");
    EXPECT_EQ(m_plugin->raw_Get(present, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BOOL);
    EXPECT_EQ(out.boolVal, VARIANT_TRUE);
    SysFreeString(present);
    VariantClear(&out);

    BSTR other = SysAllocString(L"Platform.IsTablet");
    EXPECT_EQ(m_plugin->raw_Get(other, &out), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(out.vt, VT_EMPTY);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 1;
    EXPECT_EQ(m_plugin->raw_Set(other, value), DISP_E_UNKNOWNNAME);
    SysFreeString(other);
    EXPECT_TRUE(Writes().empty());
}
