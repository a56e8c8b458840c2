// The machine's device tree as SetupAPI and the configuration manager show it.
#include <windows.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/registry.h>

#include "qv_test.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace {

const std::wstring kWlan = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1";
const std::wstring kBt = L"USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4";
// Plugged as kBt's child, so unplugging kBt removes it too.
const std::wstring kBtRadio = L"BTH\\MS_BTHBRB\\6&1D0F3&0&1";

// Each test starts with kWlan (Net class, two hardware ids, a driver key and config flags) and kBt
// (Bluetooth class, preset node status) with kBtRadio beneath it; kBtRadio has no description, so
// Ids shows it as an empty string.
class Devices : public SimTest {
protected:
    void SetUp() override {
        // PlugDevice answers a nonzero node when the device was added.
        ASSERT_NE(
            sim::PlugDevice(sim::Device(kWlan)
                                .HardwareIds({L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086", L"PCI\\VEN_8086"})
                                .Description(L"Wireless WiFi Link")
                                .Class(L"Net", GUID_DEVCLASS_NET)
                                .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0007")
                                .ConfigFlags(0x2000)),
            0u);
        ASSERT_NE(
            sim::PlugDevice(sim::Device(kBt)
                                .Description(L"Bluetooth module")
                                .Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH)
                                .Status(DN_DRIVER_LOADED | DN_NO_SHOW_IN_DM)
                                .Child(sim::Device(kBtRadio).Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH))),
            0u);
    }

    // Lists each member's device description in set order. text is a fresh zeroed array for each
    // member, so a member whose description cannot be read shows as an empty string, not as the
    // previous member's.
    static std::vector<std::wstring> Ids(HDEVINFO set) {
        std::vector<std::wstring> ids;
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            WCHAR text[64] = {};
            DWORD type = 0;
            SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_DEVICEDESC, &type,
                                              reinterpret_cast<BYTE*>(text), sizeof(text), nullptr);
            ids.push_back(text);
        }
        // Enumeration must have stopped with ERROR_NO_MORE_ITEMS; the description reads do not end
        // the loop.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        return ids;
    }
};

TEST_F(Devices, SetsListDevicesByClassAndEnumeratorInTreeOrder) {
    // All present devices in tree order, each parent before its child: kWlan, kBt, then kBtRadio
    // with its empty description.
    HDEVINFO all = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(all, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Ids(all), (std::vector<std::wstring>{L"Wireless WiFi Link", L"Bluetooth module", L""}));
    HDEVINFO bt = SetupDiGetClassDevsW(&GUID_DEVCLASS_BLUETOOTH, nullptr, nullptr, DIGCF_PRESENT);
    // The Bluetooth class holds kBt and its radio: 2.
    EXPECT_EQ(Ids(bt).size(), 2u);
    // The enumerator is matched regardless of case, so "pci" finds kWlan.
    HDEVINFO pci = SetupDiGetClassDevsW(nullptr, L"pci", nullptr, DIGCF_ALLCLASSES);
    EXPECT_EQ(Ids(pci), (std::vector<std::wstring>{L"Wireless WiFi Link"}));
    // Each SetupDiGetClassDevsW call keeps one set open until it is destroyed: 3 here, 0 after the
    // loop.
    EXPECT_EQ(sim::OpenDeviceInfoSetCount(), 3u);
    for (HDEVINFO set : {all, bt, pci})
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(sim::OpenDeviceInfoSetCount(), 0u);
}

TEST_F(Devices, PhantomsAreListedOnlyWithoutPresent) {
    // NotPresent adds a node that stays in the tree but is reported absent.
    sim::PlugDevice(sim::Device(L"USB\\VID_1199&PID_9011\\1").Class(L"Net", GUID_DEVCLASS_NET).NotPresent());
    // Without DIGCF_PRESENT the Net class lists kWlan and the phantom, 2; with it only kWlan, 1.
    for (auto [flags, count] : {std::pair{DWORD(0), 2u}, {DWORD(DIGCF_PRESENT), 1u}}) {
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, flags);
        EXPECT_EQ(Ids(set).size(), count);
        SetupDiDestroyDeviceInfoList(set);
    }
}

TEST_F(Devices, RegistryPropertiesAnswerTypeSizeAndErrors) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(data.ClassGuid, GUID_DEVCLASS_NET);

    DWORD type = 0, required = 0;
    // A size query with no buffer fails with ERROR_INSUFFICIENT_BUFFER but still fills type and
    // required.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    std::wstring expected = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086";
    // REG_MULTI_SZ of both hardware ids: the first is 37 characters plus its terminator, the
    // second 12 plus its terminator (the 13), and one more ends the list; 52 characters, 104
    // bytes.
    EXPECT_EQ(required, (expected.size() + 1 + 13 + 1) * sizeof(WCHAR));
    std::vector<BYTE> buffer(required);
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, &type, buffer.data(),
                                                  required, nullptr));
    // The string stops at the first terminator, so only the first id is compared.
    EXPECT_EQ(std::wstring(reinterpret_cast<WCHAR*>(buffer.data())), expected);

    DWORD flags = 0;
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_CONFIGFLAGS, &type,
                                                  reinterpret_cast<BYTE*>(&flags), sizeof(flags), nullptr));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(flags, 0x2000u);

    WCHAR text[64];
    // The class GUID comes back as lowercase text in braces, the same text that begins kWlan's
    // driver key.
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_CLASSGUID, &type,
                                                  reinterpret_cast<BYTE*>(text), sizeof(text), nullptr));
    EXPECT_STREQ(text, L"{4d36e972-e325-11ce-bfc1-08002be10318}");

    struct Case {
        DWORD property;
        DWORD error;
    };
    // A property never set answers ERROR_INVALID_DATA; SPDRP_MAXIMUM_PROPERTY, past the last
    // property, answers ERROR_INVALID_REG_PROPERTY.
    for (auto c : {Case{SPDRP_FRIENDLYNAME, ERROR_INVALID_DATA},
                   Case{SPDRP_MAXIMUM_PROPERTY, ERROR_INVALID_REG_PROPERTY}}) {
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, c.property, &type, nullptr, 0, &required));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A device unplugged after the set was built.
    ASSERT_TRUE(sim::UnplugDevice(kWlan));
    // The set keeps its element but the node is gone: property reads fail with
    // ERROR_NO_SUCH_DEVINST and the node status with CR_NO_SUCH_DEVNODE.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_DEVICEDESC, &type, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    ULONG status = 0, problem = 0;
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0),
              static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Devices, AnyPropertyTypeCanBeScripted) {
    ULONGLONG q = 0x0000000100000002ull;
    std::vector<BYTE> bytes(8);
    // The eight bytes are stored in host order, and the read must return the same value with type
    // REG_QWORD.
    std::memcpy(bytes.data(), &q, 8);
    ASSERT_TRUE(sim::SetDeviceProperty(kBt, SPDRP_ADDRESS, sim::DeviceProperty{REG_QWORD, bytes}));
    // Only kBt is under the USB enumerator, so element 0 is kBt.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    DWORD type = 0, required = 0;
    ULONGLONG read = 0;
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_ADDRESS, &type,
                                                  reinterpret_cast<BYTE*>(&read), sizeof(read), &required));
    EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
    EXPECT_EQ(read, q);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Devices, NodeStatusFollowsTheMachine) {
    DEVINST bt = sim::DeviceInstance(kBt);
    ULONG status = 0, problem = 0;
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, bt, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    // The status given when plugging is reported as set.
    EXPECT_EQ(status, static_cast<ULONG>(DN_DRIVER_LOADED | DN_NO_SHOW_IN_DM));
    // The problem code set here is what the next status call reports.
    sim::SetDeviceStatus(kBt, DN_HAS_PROBLEM, CM_PROB_DISABLED);
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, bt, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(problem, static_cast<ULONG>(CM_PROB_DISABLED));
    // Only the next call of the named function fails, with the given CONFIGRET.
    sim::FailCall("CM_Get_DevNode_Status", 1, CR_FAILURE);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, bt, 0), static_cast<CONFIGRET>(CR_FAILURE));
    // Unplugging the parent removes its children.
    EXPECT_TRUE(sim::UnplugDevice(kBt));
    // DeviceInstance answers 0 for the removed child.
    EXPECT_EQ(sim::DeviceInstance(kBtRadio), 0u);
}

TEST_F(Devices, DisablingAndEnablingADeviceChangesItsNodeStatus) {
    ULONG status = 0, problem = 0;
    ASSERT_TRUE(sim::SetDeviceEnabled(kWlan, false));
    EXPECT_FALSE(sim::DeviceEnabled(kWlan));
    // Disabling shows as DN_HAS_PROBLEM with CM_PROB_DISABLED and DN_STARTED clear.
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, sim::DeviceInstance(kWlan), 0), CR_SUCCESS);
    EXPECT_EQ(problem, static_cast<ULONG>(CM_PROB_DISABLED));
    EXPECT_TRUE(status & DN_HAS_PROBLEM);
    EXPECT_FALSE(status & DN_STARTED);
    ASSERT_TRUE(sim::SetDeviceEnabled(kWlan, true));
    EXPECT_TRUE(sim::DeviceEnabled(kWlan));
    // Enabling sets DN_STARTED and clears both the problem code and DN_HAS_PROBLEM.
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, sim::DeviceInstance(kWlan), 0), CR_SUCCESS);
    EXPECT_EQ(problem, 0u);
    EXPECT_TRUE(status & DN_STARTED);
    EXPECT_FALSE(status & DN_HAS_PROBLEM);
    // An id not in the tree can be neither disabled nor reported enabled.
    EXPECT_FALSE(sim::SetDeviceEnabled(L"PCI\\VEN_0000\\0", false));
    EXPECT_FALSE(sim::DeviceEnabled(L"PCI\\VEN_0000\\0"));
}

TEST_F(Devices, ClassPropertiesAnswerByClassAndFlags) {
    // DEVPROP_TRUE is stored as the single byte 0xFF, which the read below expects.
    DEVPROP_BOOLEAN yes = DEVPROP_TRUE;
    sim::SetClassProperty(GUID_DEVCLASS_BLUETOOTH, DEVPKEY_DeviceClass_NoDisplayClass, DEVPROP_TYPE_BOOLEAN,
                          {static_cast<BYTE>(yes)});
    DEVPROPTYPE type = 0;
    DWORD required = 0;
    // A size query with no buffer fails with ERROR_INSUFFICIENT_BUFFER and asks for 1 byte.
    EXPECT_FALSE(SetupDiGetClassPropertyW(&GUID_DEVCLASS_BLUETOOTH, &DEVPKEY_DeviceClass_NoDisplayClass,
                                          &type, nullptr, 0, &required, DICLASSPROP_INSTALLER));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, 1u);
    BYTE value = 0;
    EXPECT_TRUE(SetupDiGetClassPropertyW(&GUID_DEVCLASS_BLUETOOTH, &DEVPKEY_DeviceClass_NoDisplayClass, &type,
                                         &value, 1, &required, DICLASSPROP_INSTALLER));
    EXPECT_EQ(value, 0xFF);
    EXPECT_EQ(type, static_cast<DEVPROPTYPE>(DEVPROP_TYPE_BOOLEAN));

    struct Case {
        const GUID* cls;
        DWORD flags;
        DWORD error;
    };
    // Net has no value for the key: ERROR_NOT_FOUND. The sensor class is unknown to this machine:
    // ERROR_INVALID_CLASS. Net's GUID read as an interface class: ERROR_NO_SUCH_INTERFACE_CLASS.
    // Neither flag: ERROR_INVALID_FLAGS.
    for (auto c : {Case{&GUID_DEVCLASS_NET, DICLASSPROP_INSTALLER, ERROR_NOT_FOUND},
                   Case{&GUID_DEVCLASS_SENSOR, DICLASSPROP_INSTALLER, ERROR_INVALID_CLASS},
                   Case{&GUID_DEVCLASS_NET, DICLASSPROP_INTERFACE, ERROR_NO_SUCH_INTERFACE_CLASS},
                   Case{&GUID_DEVCLASS_NET, 0, ERROR_INVALID_FLAGS}}) {
        EXPECT_FALSE(SetupDiGetClassPropertyW(c.cls, &DEVPKEY_DeviceClass_NoDisplayClass, &type, nullptr, 0,
                                              &required, c.flags));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// The node tree: present nodes only, in plugging order; ids, their sizes and the lookup by id.
TEST_F(Devices, ConfigManagerWalksPresentNodes) {
    // A phantom at the top level, plugged after kBt, that the sibling walk from kBt must skip.
    sim::PlugDevice(sim::Device(L"USB\\VID_1199&PID_9011\\1").NotPresent());
    DEVINST root = 0;
    ASSERT_EQ(CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL),
              static_cast<CONFIGRET>(CR_SUCCESS));
    // none starts at 7 so the checks below show a failed call resets it to 0.
    DEVINST wlan = 0, bt = 0, radio = 0, none = 7;
    ASSERT_EQ(CM_Get_Child(&wlan, root, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(wlan, sim::DeviceInstance(kWlan));
    ASSERT_EQ(CM_Get_Sibling(&bt, wlan, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(bt, sim::DeviceInstance(kBt));
    EXPECT_EQ(CM_Get_Sibling(&none, bt, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE))
        << "the phantom is skipped";
    EXPECT_EQ(none, 0u);
    ASSERT_EQ(CM_Get_Child(&radio, bt, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(radio, sim::DeviceInstance(kBtRadio));
    EXPECT_EQ(CM_Get_Child(&none, radio, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    DEVINST parent = 0;
    ASSERT_EQ(CM_Get_Parent(&parent, radio, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(parent, bt);
    // The root has no parent.
    EXPECT_EQ(CM_Get_Parent(&parent, root, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));

    ULONG length = 0;
    ASSERT_EQ(CM_Get_Device_ID_Size(&length, radio, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    // The size excludes the terminator.
    EXPECT_EQ(length, kBtRadio.size());
    // Filled with 'x' so a missing terminator would show in the comparison.
    std::vector<WCHAR> id(length + 1, L'x');
    // A buffer of exactly the id's length has no room for the terminator and answers
    // CR_BUFFER_SMALL; length + 1 succeeds.
    EXPECT_EQ(CM_Get_Device_IDW(radio, id.data(), length, 0), static_cast<CONFIGRET>(CR_BUFFER_SMALL));
    ASSERT_EQ(CM_Get_Device_IDW(radio, id.data(), length + 1, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(std::wstring(id.data()), kBtRadio);

    std::wstring lower = kWlan;
    for (auto& c : lower)
        c = static_cast<wchar_t>(towlower(c));
    DEVINST found = 0;
    // Lookup by id ignores case: the lowercased kWlan finds its node.
    EXPECT_EQ(CM_Locate_DevNodeW(&found, lower.data(), 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(found, wlan);
    std::wstring phantom = L"USB\\VID_1199&PID_9011\\1", unknown = L"USB\\VID_0000&PID_0000\\9";
    // The phantom is found only with CM_LOCATE_DEVNODE_PHANTOM.
    EXPECT_EQ(CM_Locate_DevNodeW(&found, phantom.data(), CM_LOCATE_DEVNODE_NORMAL),
              static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    EXPECT_EQ(CM_Locate_DevNodeW(&found, phantom.data(), CM_LOCATE_DEVNODE_PHANTOM),
              static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(CM_Locate_DevNodeW(&found, unknown.data(), 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
}

TEST_F(Devices, ConfigManagerRefusesBadHandlesAndCanFail) {
    DEVINST out = 0;
    ULONG length = 0;
    WCHAR id[MAX_DEVICE_ID_LEN];
    // Both the zero node and a value no node has are refused with CR_INVALID_DEVNODE by each
    // function.
    for (DEVINST bad : {DEVINST{0}, DEVINST{0x7777}}) {
        EXPECT_EQ(CM_Get_Child(&out, bad, 0), static_cast<CONFIGRET>(CR_INVALID_DEVNODE));
        EXPECT_EQ(CM_Get_Sibling(&out, bad, 0), static_cast<CONFIGRET>(CR_INVALID_DEVNODE));
        EXPECT_EQ(CM_Get_Parent(&out, bad, 0), static_cast<CONFIGRET>(CR_INVALID_DEVNODE));
        EXPECT_EQ(CM_Get_Device_ID_Size(&length, bad, 0), static_cast<CONFIGRET>(CR_INVALID_DEVNODE));
        EXPECT_EQ(CM_Get_Device_IDW(bad, id, MAX_DEVICE_ID_LEN, 0),
                  static_cast<CONFIGRET>(CR_INVALID_DEVNODE));
    }
    const DEVINST wlan = sim::DeviceInstance(kWlan);
    // A null output pointer answers CR_INVALID_POINTER; flag 1 is not accepted by CM_Get_Parent.
    EXPECT_EQ(CM_Get_Child(nullptr, wlan, 0), static_cast<CONFIGRET>(CR_INVALID_POINTER));
    EXPECT_EQ(CM_Get_Parent(&out, wlan, 1), static_cast<CONFIGRET>(CR_INVALID_FLAG));
    // Each named function fails on its next call, whatever its arguments.
    for (const char* function : {"CM_Get_Child", "CM_Get_Sibling", "CM_Get_Parent", "CM_Get_Device_ID_Size",
                                 "CM_Get_Device_IDW", "CM_Locate_DevNodeW"})
        sim::FailCall(function, 1, CR_FAILURE);
    EXPECT_EQ(CM_Get_Child(&out, 1, 0), static_cast<CONFIGRET>(CR_FAILURE));
    EXPECT_EQ(CM_Get_Sibling(&out, wlan, 0), static_cast<CONFIGRET>(CR_FAILURE));
    EXPECT_EQ(CM_Get_Parent(&out, wlan, 0), static_cast<CONFIGRET>(CR_FAILURE));
    EXPECT_EQ(CM_Get_Device_ID_Size(&length, wlan, 0), static_cast<CONFIGRET>(CR_FAILURE));
    EXPECT_EQ(CM_Get_Device_IDW(wlan, id, MAX_DEVICE_ID_LEN, 0), static_cast<CONFIGRET>(CR_FAILURE));
    // A null id locates the root when no failure is injected; here it fails with the injected
    // CR_FAILURE.
    EXPECT_EQ(CM_Locate_DevNodeW(&out, nullptr, 0), static_cast<CONFIGRET>(CR_FAILURE));
    EXPECT_EQ(CM_Get_Parent(&out, wlan, 0), static_cast<CONFIGRET>(CR_SUCCESS)) << "only the first call";
}

TEST_F(Devices, OpenDeviceInfoAddsTheDeviceOnce) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    // Opening a device outside the set's class adds it anyway: the Net set takes the Bluetooth
    // radio with its own class GUID.
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, kBtRadio.c_str(), nullptr, 0, &data));
    EXPECT_EQ(data.DevInst, sim::DeviceInstance(kBtRadio));
    EXPECT_EQ(data.ClassGuid, GUID_DEVCLASS_BLUETOOTH);
    // A null data pointer is accepted; kWlan was already in the set and is not added again.
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, kWlan.c_str(), nullptr, 0, nullptr));
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, kBtRadio.c_str(), nullptr, 0, &data));
    EXPECT_EQ(Ids(set).size(), 2u) << "the WLAN adapter and the radio, each once";
    WCHAR description[64] = {};
    // SPDRP_CLASS answers the class name; the type pointer may be null.
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_CLASS, nullptr,
                                                  reinterpret_cast<BYTE*>(description), sizeof(description),
                                                  nullptr));
    EXPECT_STREQ(description, L"Bluetooth");
    // An id not in the tree answers ERROR_NO_SUCH_DEVINST.
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, L"USB\\VID_0000&PID_0000\\9", nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    sim::FailCall("SetupDiOpenDeviceInfoW", 1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, kWlan.c_str(), nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // A destroyed set's handle is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, kWlan.c_str(), nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Devices, DriverKeyHoldsTheDriverValues) {
    const std::wstring driver = L"{4d36e96d-e325-11ce-bfc1-08002be10318}\\0003";
    // Eight bytes with no terminating zero pair.
    const std::vector<BYTE> unterminated = {'C', 0, 'O', 0, 'M', 0, '3', 0};
    sim::PlugDevice(sim::Device(L"PCI\\VEN_14E4&DEV_4321\\3&1")
                        .Driver(driver)
                        .DriverString(L"AttachedTo", L"COM3")
                        .DriverValue(L"Raw", REG_SZ, unterminated));
    // The driver key lives under Control\Class, named after the driver value.
    const std::wstring key = sim::DriverKeyPath(driver);
    EXPECT_EQ(key, L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver);
    HKEY handle = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            (L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver).c_str(), 0, KEY_READ,
                            &handle),
              ERROR_SUCCESS);
    WCHAR text[16] = {};
    DWORD size = sizeof(text), type = 0;
    EXPECT_EQ(RegQueryValueExW(handle, L"AttachedTo", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, L"COM3");
    size = sizeof(text);
    // The reply size is the stored size, 8 bytes: no terminator is added on read.
    EXPECT_EQ(RegQueryValueExW(handle, L"Raw", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, unterminated.size());
    RegCloseKey(handle);
    EXPECT_TRUE(sim::RegistryKeyExists(sim::DriverKeyPath(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0007")))
        << "a driver without values has its key too";
}

TEST_F(Devices, NewMachineHasAnEmptyTree) {
    // Switches to a fresh machine directory; the devices SetUp plugged belong to the other
    // machine.
    sim::UseMachine(m_machine.Dir() / "other");
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    EXPECT_TRUE(Ids(set).empty());
    SetupDiDestroyDeviceInfoList(set);
}

} // namespace

namespace {

TEST(SetupApiModule, ClassPropertyIsReachedThroughTheLoadedLibrary) {
    // GetProcAddress on the loaded library must yield the same address the test links to, so code
    // that loads Setupapi.dll at run time reaches the same class-property function.
    HMODULE module = LoadLibraryW(L"Setupapi.dll");
    ASSERT_NE(module, nullptr);
    FARPROC proc = GetProcAddress(module, "SetupDiGetClassPropertyW");
    EXPECT_EQ(reinterpret_cast<void*>(proc), reinterpret_cast<void*>(&SetupDiGetClassPropertyW));
    EXPECT_TRUE(FreeLibrary(module));
}

} // namespace
