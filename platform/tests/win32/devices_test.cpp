// SetupAPI and configuration-manager answers to bad arguments.
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <string>

namespace {

// Without a class GUID and without DIGCF_ALLCLASSES the call has no class to enumerate, so it
// fails with ERROR_INVALID_PARAMETER. Naming the network class makes the same flags succeed, and
// the set must then be destroyed.
TEST(SetupApi, ClassDevsNeedAClassUnlessAllClasses) {
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST(SetupApi, EnumerationChecksTheRecordSizeAndEnds) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{};
    // cbSize must equal the structure's size exactly; one byte short is refused with
    // ERROR_INVALID_USER_BUFFER.
    data.cbSize = sizeof(data) - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    data.cbSize = sizeof(data);
    // Index 100000 lies past any member of the set. Running off the end answers
    // ERROR_NO_MORE_ITEMS, the usual way an enumeration loop learns it is done.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 100000, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST(SetupApi, DestroyingAnUnknownSetFails) {
    // INVALID_HANDLE_VALUE was never returned as a set, so destroying it fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ConfigManager, NodeStatusChecksItsPointers) {
    QV_SKIP_UNDER_WINE(
        "CM_Get_DevNode_Status is a stub that answers CR_SUCCESS without checking its pointers");
    ULONG status = 0;
    // The problem-number pointer is null while the status pointer is valid, so only the second
    // pointer can trigger CR_INVALID_POINTER.
    EXPECT_EQ(CM_Get_DevNode_Status(&status, nullptr, 1, 0), static_cast<CONFIGRET>(CR_INVALID_POINTER));
}

// The root node: located without an id, no parent, and its well-known id.
TEST(ConfigManager, RootNodeHasItsIdAndNoParent) {
    QV_SKIP_UNDER_WINE("CM_Locate_DevNodeW answers CR_FAILURE");
    // A null device id with CM_LOCATE_DEVNODE_NORMAL locates the root of the device tree.
    DEVINST root = 0;
    ASSERT_EQ(CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL),
              static_cast<CONFIGRET>(CR_SUCCESS));
    DEVINST other = 0;
    // The root is the top of the tree, so asking for its parent answers CR_NO_SUCH_DEVNODE.
    EXPECT_EQ(CM_Get_Parent(&other, root, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    ULONG length = 0;
    ASSERT_EQ(CM_Get_Device_ID_Size(&length, root, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    // The size counts characters without the terminator: "HTREE" 5, separator 1, "ROOT" 4,
    // separator 1, "0" 1, which gives 12.
    EXPECT_EQ(length, 12u);
    WCHAR small[5] = {};
    // Five characters cannot hold the 12-character id, so the call answers CR_BUFFER_SMALL.
    EXPECT_EQ(CM_Get_Device_IDW(root, small, 5, 0), static_cast<CONFIGRET>(CR_BUFFER_SMALL));
    // MAX_DEVICE_ID_LEN is large enough for any device id, so this call can only succeed.
    WCHAR id[MAX_DEVICE_ID_LEN] = {};
    ASSERT_EQ(CM_Get_Device_IDW(root, id, MAX_DEVICE_ID_LEN, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(std::wstring(id), L"HTREE\\ROOT\\0");
}

TEST(ConfigManager, UnknownIdIsNoSuchNode) {
    QV_SKIP_UNDER_WINE("CM_Locate_DevNodeW answers CR_FAILURE");
    // The id is a writable array because CM_Locate_DevNodeW takes a non-const DEVINSTID_W.
    WCHAR unknown[] = L"QVTEST\\NO_SUCH_DEVICE\\0";
    DEVINST node = 0;
    EXPECT_EQ(CM_Locate_DevNodeW(&node, unknown, CM_LOCATE_DEVNODE_NORMAL),
              static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
}

TEST(SetupApi, OpeningAnUnknownInstanceFails) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    // SetupAPI reports the same unknown id as ERROR_NO_SUCH_DEVINST, and the set is still
    // destroyed afterwards.
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, L"QVTEST\\NO_SUCH_DEVICE\\0", nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

} // namespace
