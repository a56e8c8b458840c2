// The device-node status test and the device-property reader over the machine's device tree.
#include "QvqDevices.h"

#include <devguid.h>
#include <devpkey.h>
#include <sim/devices.h>
#include <sim/modules.h>

#include "qv_test.h"

#include <cstring>
#include <optional>

using namespace QVVOSK::Common;

namespace {

// A PCI device instance ID, the one device plugged into each simulated machine.
const std::wstring kId = L"PCI\\VEN_8086&DEV_4229\\4&1A2B3C&0&00E1";

// Copies the raw bytes of any object, so property data can be given an exact size.
std::vector<BYTE> Bytes(const void* data, size_t size) {
    auto* p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

class DeviceHelpers : public SimTest {
protected:
    // Plugs the device, opens a set with it and answers its record.
    SP_DEVINFO_DATA Open(const sim::Device& device) {
        // The set holds the present network-class devices, and index 0 is the device just plugged.
        // m_set keeps the set for the code under test until TearDown or a test loop destroys it.
        sim::PlugDevice(device);
        m_set = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, 0);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        EXPECT_TRUE(SetupDiEnumDeviceInfo(m_set, 0, &data));
        return data;
    }
    // Each case of a table on a machine of its own, in a folder of this test's machine.
    void FreshMachine(const char* name) { sim::UseMachine(m_machine.Dir() / name); }
    // Destroys the set left open, then checks that the code under test closed every set it opened
    // itself.
    void TearDown() override {
        if (m_set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(m_set);
        EXPECT_EQ(sim::OpenDeviceInfoSetCount(), 0u);
    }
    HDEVINFO m_set = INVALID_HANDLE_VALUE;
};

TEST_F(DeviceHelpers, PropertiesAreReadAsTextByTheirType) {
    const GUID guid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Stored little-endian, but printed as 16 lower-case hex digits with the high part first.
    ULONGLONG qword = 0x0000000A0000BEEFull;
    DWORD shortDword = 0;
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
        HRESULT hr;
        const wchar_t* text;
        std::optional<DWORD> number;
    };
    DWORD flags = 0x2000;
    const wchar_t multi[] = L"A\0B\0";
    const wchar_t sz[] = L"Intel WiFi";
    // A DWORD becomes upper-case hex text and is also returned as a number. A 16-byte binary
    // becomes a braced GUID and a multi-string is joined by '|'. A binary of another size, a DWORD
    // under 4 bytes or an expand string gives E_FAIL and leaves both outputs untouched.
    const Case cases[] = {
        {"dword", REG_DWORD, Bytes(&flags, 4), S_OK, L"2000", 0x2000},
        {"binary guid", REG_BINARY, Bytes(&guid, 16), S_OK, L"{12345678-9ABC-DEF0-0102-030405060708}", {}},
        {"qword", REG_QWORD, Bytes(&qword, 8), S_OK, L"0000000a0000beef", {}},
        {"multi sz", REG_MULTI_SZ, Bytes(multi, sizeof(multi)), S_OK, L"A|B", {}},
        {"empty multi sz", REG_MULTI_SZ, Bytes(L"\0", 2 * sizeof(WCHAR)), S_OK, L"", {}},
        {"sz", REG_SZ, Bytes(sz, sizeof(sz)), S_OK, L"Intel WiFi", {}},
        {"binary of 3 bytes", REG_BINARY, {1, 2, 3}, E_FAIL, L"untouched", {}},
        {"short dword", REG_DWORD, Bytes(&shortDword, 2), E_FAIL, L"untouched", {}},
        {"expand sz", REG_EXPAND_SZ, Bytes(sz, sizeof(sz)), E_FAIL, L"untouched", {}},
    };
    SP_DEVINFO_DATA data = Open(sim::Device(kId).Class(L"Net", GUID_DEVCLASS_NET));
    for (const auto& c : cases) {
        sim::SetDeviceProperty(kId, SPDRP_ADDRESS, sim::DeviceProperty{c.type, c.data});
        CStringW text = L"untouched";
        DWORD number = 0xFFFF;
        EXPECT_EQ(GetRegistryNetworkInformation(m_set, SPDRP_ADDRESS, &data, &text, &number), c.hr) << c.name;
        EXPECT_STREQ(text.GetString(), c.text) << c.name;
        EXPECT_EQ(number, c.number.value_or(0xFFFF)) << c.name;
    }
}

TEST_F(DeviceHelpers, PropertyErrorsBecomeResults) {
    SP_DEVINFO_DATA data = Open(sim::Device(kId).Class(L"Net", GUID_DEVCLASS_NET));
    CStringW text;
    // A property the device lacks gives ERROR_INVALID_DATA, and an out-of-range property code
    // gives ERROR_INVALID_REG_PROPERTY, each as an HRESULT.
    EXPECT_EQ(GetRegistryNetworkInformation(m_set, SPDRP_FRIENDLYNAME, &data, &text),
              HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(GetRegistryNetworkInformation(m_set, SPDRP_MAXIMUM_PROPERTY, &data, &text),
              HRESULT_FROM_WIN32(ERROR_INVALID_REG_PROPERTY));
    EXPECT_EQ(GetRegistryNetworkInformation(m_set, SPDRP_CLASS, nullptr, &text), E_POINTER);
    EXPECT_EQ(GetRegistryNetworkInformation(m_set, SPDRP_CLASS, &data, nullptr), E_POINTER);
    // A property whose size keeps changing between the sizing call and the read is given up.
    sim::FailAllCalls("SetupDiGetDeviceRegistryPropertyW", ERROR_INSUFFICIENT_BUFFER);
    // Every call fails here, so the reader has to stop retrying by itself and return the last
    // error.
    EXPECT_EQ(GetRegistryNetworkInformation(m_set, SPDRP_CLASS, &data, &text),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    sim::ClearFaults();
}

TEST_F(DeviceHelpers, NodeStatusDecidesDisabledAndHidden) {
    constexpr ULONG kStarted = DN_DRIVER_LOADED | DN_STARTED;
    constexpr ULONG kStopped = DN_DRIVER_LOADED | DN_HAS_PROBLEM;
    struct Case {
        const char* name;
        std::optional<DWORD> configFlags;
        ULONG status;
        BOOL disabled;
        BOOL hidden;
    };
    // In these rows a started node is never disabled. A stopped node is disabled with
    // CONFIGFLAG_DISABLED, CONFIGFLAG_REMOVED, flags 0 or no flags, but not with
    // CONFIGFLAG_FINISH_INSTALL. Hidden follows DN_NO_SHOW_IN_DM.
    const Case cases[] = {
        {"disabled flag but started", CONFIGFLAG_DISABLED, kStarted, FALSE, FALSE},
        {"disabled flag, stopped", CONFIGFLAG_DISABLED, kStopped, TRUE, FALSE},
        {"removed flag, stopped", CONFIGFLAG_REMOVED, kStopped, TRUE, FALSE},
        {"flags 0, stopped", 0u, kStopped, TRUE, FALSE},
        {"flags 0, started", 0u, kStarted, FALSE, FALSE},
        {"other flags, stopped", CONFIGFLAG_FINISH_INSTALL, kStopped, FALSE, FALSE},
        {"no flags, stopped", std::nullopt, kStopped, TRUE, FALSE},
        {"no flags, started, hidden", std::nullopt, kStarted | DN_NO_SHOW_IN_DM, FALSE, TRUE},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh machine, so no earlier row's device or flags remain.
        FreshMachine(c.name);
        sim::Device device(kId);
        device.Class(L"Net", GUID_DEVCLASS_NET).Status(c.status);
        if (c.configFlags)
            device.ConfigFlags(*c.configFlags);
        SP_DEVINFO_DATA data = Open(device);
        // 7 is neither TRUE nor FALSE, so an output left unwritten fails the check.
        BOOL disabled = 7, hidden = 7;
        EXPECT_EQ(Check_CM_DevNode_Status(m_set, &data, &disabled, &hidden), S_OK) << c.name;
        EXPECT_EQ(disabled, c.disabled) << c.name;
        EXPECT_EQ(hidden, c.hidden) << c.name;
        // m_set is reset after each row's destroy, so TearDown does not destroy the same set
        // twice.
        SetupDiDestroyDeviceInfoList(m_set);
        m_set = INVALID_HANDLE_VALUE;
    }
}

TEST_F(DeviceHelpers, VanishedNodeAnswersInvalidData) {
    SP_DEVINFO_DATA data = Open(sim::Device(kId).Class(L"Net", GUID_DEVCLASS_NET).ConfigFlags(0));
    // The set keeps its record after the unplug, so the node lookup fails with ERROR_INVALID_DATA;
    // a null disabled output gives E_POINTER.
    sim::UnplugDevice(kId);
    BOOL disabled = 7, hidden = 7;
    EXPECT_EQ(Check_CM_DevNode_Status(m_set, &data, &disabled, &hidden),
              HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(Check_CM_DevNode_Status(m_set, &data, nullptr, &hidden), E_POINTER);
}

TEST_F(DeviceHelpers, FailedNodeStatusAsksTheClassWhetherItIsShown) {
    struct Case {
        const char* name;
        std::optional<BYTE> noDisplay;
        bool setupapiAbsent;
        BOOL hidden;
    };
    // When the status call fails, disabled is FALSE and hidden comes from the class's
    // NoDisplayClass property. Nonzero hides the class, while zero, a missing property or an
    // absent setupapi.dll shows it.
    const Case cases[] = {{"no-display class", BYTE(0xFF), false, TRUE},
                          {"shown class", BYTE(0), false, FALSE},
                          {"class without the property", std::nullopt, false, FALSE},
                          {"setupapi missing", BYTE(0xFF), true, FALSE}};
    for (const auto& c : cases) {
        FreshMachine(c.name);
        if (c.noDisplay)
            sim::SetClassProperty(GUID_DEVCLASS_NET, DEVPKEY_DeviceClass_NoDisplayClass, DEVPROP_TYPE_BOOLEAN,
                                  {*c.noDisplay});
        if (c.setupapiAbsent)
            sim::SetModuleAbsent(L"setupapi.dll");
        SP_DEVINFO_DATA data = Open(sim::Device(kId).Class(L"Net", GUID_DEVCLASS_NET).ConfigFlags(0));
        // Only the first CM_Get_DevNode_Status call fails, with CR_FAILURE.
        sim::FailCall("CM_Get_DevNode_Status", 1, CR_FAILURE);
        BOOL disabled = 7, hidden = 7;
        EXPECT_EQ(Check_CM_DevNode_Status(m_set, &data, &disabled, &hidden), S_OK) << c.name;
        EXPECT_EQ(hidden, c.hidden) << c.name;
        EXPECT_EQ(disabled, FALSE) << c.name;
        SetupDiDestroyDeviceInfoList(m_set);
        m_set = INVALID_HANDLE_VALUE;
    }
}

} // namespace
