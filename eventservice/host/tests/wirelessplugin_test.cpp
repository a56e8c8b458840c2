// Brenlow's wireless command object as the framework's plug-in: the keys it serves by name, the state write
// that reaches the BIOS, and the keys it leaves to the framework's own values.
#include "CommonGIT.h"
#include "WirelessPlusGPS.h"
#include "module_process.h"
#include "wireless_test_support.h"

#include <qvUniqueHandle.h>

#include <devguid.h>
#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/modules.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <vosk/VoskCommand.h>

#include "qv_test.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using wireless_test::Bytes;

namespace {

// Where the framework finds the plug-in module (a module of its own, apart from the installed service).
constexpr const wchar_t* kBrenlowModule = L"C:\\Program Files (x86)\\Morvane\\Ondrel\\Brenlow.exe";
constexpr const wchar_t* kCaller = L"C:\\Program Files\\Morvane\\Ondrel\\PluginCaller.exe";

// What the caller's process does with the framework's command object.
std::function<void(IVoskCommand*)> g_callerBody;

std::uint32_t CallerProgram() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    {
        IVoskCommandPtr command;
        EXPECT_EQ(command.CreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL), S_OK);
        if (command)
            g_callerBody(command);
    }
    CoUninitialize();
    return 0;
}

// The plug-in as the framework uses it: the product registers Brenlow's module and factory for the
// "Wireless" keys; a program (the radio service) calls the framework's command object, which loads the module
// into that program's process (an instance of its own, where Brenlow's service never ran) and makes a new
// plug-in object for each call.
class WirelessPlugin : public brenlow_test::ModuleTest {
protected:
    WirelessPlugin() : ModuleTest(false) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        const std::wstring plugin = std::wstring(L"HKLM\\") + kVoskPluginsKey + L"\\Wireless";
        sim::SetRegistryString(plugin, kVoskPluginModuleValue, kBrenlowModule);
        sim::SetRegistryString(plugin, kVoskPluginFactoryValue, L"VoskCreateWirelessCommand");
        sim::RegisterModule(kBrenlowModule, QV_BRENLOW_MODULE);
        sim::BindProgram(kCaller, &CallerProgram);
        // WLAN, Bluetooth and WWAN on power sources 0, 1 and 2.
        sim::BiosSetup bios;
        bios.numberOfPowerSources = 3;
        bios.radios = {{sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0},
                       {sim::RadioTechnology::Bluetooth, sim::RadioBus::Usb, 0x8087, 0x07DA, 0, 0, 1},
                       {sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x9011, 0, 0, 2}};
        sim::SetBios(bios);
        sim::ClearBiosCalls();
    }
    void TearDown() override {
        g_callerBody = nullptr;
        ModuleTest::TearDown();
    }
    // Runs `body` in a new process of the machine, with m_command the framework's command object it made.
    void InCaller(const std::function<void()>& body) {
        g_callerBody = [&](IVoskCommand* command) {
            m_command = command;
            body();
            m_command = nullptr;
        };
        std::wstring line = std::wstring(L"\"") + kCaller + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(kCaller, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &process));
        Qv::Shared::CScopedHandle processHandle(process.hProcess), thread(process.hThread);
        ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD exitCode = 1;
        GetExitCodeProcess(process.hProcess, &exitCode);
        EXPECT_EQ(exitCode, 0u);
    }
    // Sets "Wireless.SetDeviceState" to the document the radio service sends.
    HRESULT SetDeviceState(const wchar_t* powerSource, const wchar_t* state) {
        const std::wstring text = wireless_test::SetStateInput(powerSource, state);
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_BSTR;
        value.bstrVal = SysAllocString(text.c_str());
        BSTR key = SysAllocString(L"Wireless.SetDeviceState");
        const HRESULT hr = m_command->raw_Set(key, value);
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

    IVoskCommand* m_command = nullptr;
};

const std::vector<bool> kAll = {true, true, true};
const std::vector<bool> kNone = {false, false, false};

} // namespace

TEST_F(WirelessPlugin, TheRadioServicesWriteSwitchesTheBiosWirelessStateAndKeepsTheRequests) {
    InCaller([&] {
        EXPECT_EQ(SetDeviceState(L"10", L"off"), S_OK);
        EXPECT_EQ(Writes(), (std::vector<Bytes>{{1, 0, 10, 0}}));
        EXPECT_FALSE(sim::Bios().wirelessState);
        EXPECT_EQ(RadiosOn(), kNone);
        EXPECT_EQ(Requests(), kAll) << "the radios' software requests stay";

        EXPECT_EQ(SetDeviceState(L"10", L"on"), S_OK);
        EXPECT_EQ(Writes(), (std::vector<Bytes>{{1, 0, 10, 0}, {1, 0, 10, 1}}));
        EXPECT_EQ(RadiosOn(), kAll);
    });
}

TEST_F(WirelessPlugin, AWriteForOneRadiosPowerSourceSetsItsRequest) {
    InCaller([&] {
        EXPECT_EQ(SetDeviceState(L"0", L"off"), S_OK);
        EXPECT_EQ(Writes(), (std::vector<Bytes>{{1, 0, 0, 0}}));
        EXPECT_EQ(Requests(), (std::vector<bool>{false, true, true}));
        EXPECT_TRUE(sim::Bios().wirelessState);
        EXPECT_EQ(SetDeviceState(L"7", L"on"), static_cast<HRESULT>(0x80000002))
            << "no radio has power source 7";
        EXPECT_EQ(SetDeviceState(L"10", L"ON"), static_cast<HRESULT>(0x80001003))
            << "refused before the BIOS";
        EXPECT_EQ(Writes().size(), 2u);
    });
}

TEST_F(WirelessPlugin, AFailingDeviceWalkDoesNotBlockTheStateWrite) {
    InCaller([&] {
        sim::FailCall("SetupDiGetClassDevsW", 1, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(SetDeviceState(L"10", L"off"), S_OK);
        EXPECT_EQ(Writes(), (std::vector<Bytes>{{1, 0, 10, 0}}));
    });
}

// The text the plug-in answers for a key, or the failure.
struct Answer {
    HRESULT hr;
    std::wstring text;
};

Answer GetText(IVoskCommand* command, const wchar_t* key) {
    VARIANT out;
    VariantInit(&out);
    BSTR name = SysAllocString(key);
    Answer answer{command->raw_Get(name, &out), {}};
    SysFreeString(name);
    if (out.vt == VT_BSTR && out.bstrVal)
        answer.text = out.bstrVal;
    VariantClear(&out);
    return answer;
}

TEST_F(WirelessPlugin, EachDeviceDocumentComesFromTheCommandObjectThatDefinesItsKey) {
    InCaller([&] {
        struct Row {
            const wchar_t* key;
            bool deviceManagerPart;
        };
        for (const Row& row : {Row{L"Wireless.DeviceInfo", false}, Row{L"Wireless.DeviceInfoPlus", true},
                               Row{L"Wireless.DeviceInfoPlusDM", true}}) {
            SCOPED_TRACE(row.key);
            const Answer answer = GetText(m_command, row.key);
            ASSERT_EQ(answer.hr, S_OK);
            EXPECT_NE(answer.text.find(L"<GetWirelessDeviceInfoOutput"), std::wstring::npos);
            EXPECT_EQ(answer.text.find(L"<DeviceManager") != std::wstring::npos, row.deviceManagerPart);
        }
        // The device-manager walk runs only for the keys whose document has that part.
        sim::FailAllCalls("SetupDiGetClassDevsW", ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(GetText(m_command, L"Wireless.DeviceInfo").hr, S_OK);
        EXPECT_EQ(GetText(m_command, L"Wireless.WLAN.Present").hr, S_OK);
    });
}

// The maker's GPS module is a function of the WWAN module, not in the BIOS's tables: the device manager's
// receiver that "Wireless.DeviceInfoPlus" lists is the one "Wireless.GPS.Present" answers for.
TEST_F(WirelessPlugin, GpsPresentAnswersForTheReceiverTheDeviceDocumentLists) {
    const std::wstring module = QVVOSK::Common::kGpsModuleIds[0]; // USB\VID_F0E1&PID_0101
    sim::BiosSetup bios;
    bios.numberOfPowerSources = 2;
    bios.radios = {{sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0},
                   {sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0xF0E1, 0x0101, 0, 0, 1}};
    sim::SetBios(bios);
    ASSERT_NE(0u, sim::PlugDevice(wireless_test::InstalledDevice(module + L"&MI_02\\7&1", module + L"&MI_02",
                                                                 L"GPS NMEA Port (COM3)", L"Ports",
                                                                 GUID_DEVCLASS_PORTS)));
    InCaller([&] {
        const Answer document = GetText(m_command, L"Wireless.DeviceInfoPlus");
        ASSERT_EQ(document.hr, S_OK);
        EXPECT_NE(document.text.find(L"<TechnologyType>GPS</TechnologyType>"), std::wstring::npos);
        VARIANT out;
        VariantInit(&out);
        BSTR present = SysAllocString(L"Wireless.GPS.Present");
        EXPECT_EQ(m_command->raw_Get(present, &out), S_OK);
        SysFreeString(present);
        EXPECT_EQ(out.vt, VT_BOOL);
        EXPECT_EQ(out.boolVal, VARIANT_TRUE);
        VariantClear(&out);
    });
}

TEST_F(WirelessPlugin, ServesTheWirelessKeysByNameAndLeavesOthersToTheFramework) {
    InCaller([&] {
        VARIANT out;
        VariantInit(&out);
        BSTR present = SysAllocString(L"Wireless.WLAN.Present");
        EXPECT_EQ(m_command->raw_Get(present, &out), S_OK);
        EXPECT_EQ(out.vt, VT_BOOL);
        EXPECT_EQ(out.boolVal, VARIANT_TRUE);
        SysFreeString(present);
        VariantClear(&out);

        // A key of the family that the plug-in does not serve is the framework's own value.
        BSTR other = SysAllocString(L"Wireless.Other");
        EXPECT_EQ(m_command->raw_Get(other, &out), E_INVALIDARG) << "no value yet";
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_I4;
        value.lVal = 1;
        EXPECT_EQ(m_command->raw_Set(other, value), S_OK);
        EXPECT_EQ(m_command->raw_Get(other, &out), S_OK);
        EXPECT_EQ(out.vt, VT_I4);
        SysFreeString(other);
        EXPECT_TRUE(Writes().empty());
    });
}
