// Display devices, display settings, mode changes and the topology query as a Windows program sees them.
#include <gtest/gtest.h>

#include "referee.h"
#include <windows.h>
#include <wingdi.h>

#include <vector>

namespace {

// Walks adapters by index from 0 until EnumDisplayDevicesW fails. It returns the index of the
// first adapter flagged primary and leaves that adapter in dd, or returns DWORD(-1) if the list
// ends first. dd is reset and its cb set each round, as the call requires.
DWORD PrimaryAdapter(DISPLAY_DEVICEW& dd) {
    for (DWORD i = 0;; ++i) {
        dd = {};
        dd.cb = sizeof(dd);
        if (!EnumDisplayDevicesW(nullptr, i, &dd, 0))
            return DWORD(-1);
        if (dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)
            return i;
    }
}

TEST(Display, PrimaryAdapterIsOnTheDesktopWithCurrentSettings) {
    DISPLAY_DEVICEW dd;
    ASSERT_NE(DWORD(-1), PrimaryAdapter(dd));
    EXPECT_TRUE(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
    // Only the 11-character prefix "\\.\DISPLAY" is compared, because the number after it varies
    // by machine.
    EXPECT_EQ(0, wcsncmp(dd.DeviceName, L"\\\\.\\DISPLAY", 11));
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    // ENUM_CURRENT_SETTINGS asks for the mode in use rather than a numbered entry in the mode
    // list.
    ASSERT_TRUE(EnumDisplaySettingsW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &dm));
    EXPECT_GT(dm.dmPelsWidth, 0u);
    EXPECT_GT(dm.dmPelsHeight, 0u);
    EXPECT_TRUE(dm.dmFields & DM_DISPLAYORIENTATION);
    EXPECT_TRUE(dm.dmFields & DM_BITSPERPEL);
    DEVMODEW ex{};
    ex.dmSize = sizeof(ex);
    // The Ex form with no flags must report the same current mode as the plain form.
    ASSERT_TRUE(EnumDisplaySettingsExW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &ex, 0));
    EXPECT_EQ(dm.dmPelsWidth, ex.dmPelsWidth);
    EXPECT_EQ(dm.dmDisplayOrientation, ex.dmDisplayOrientation);
}

TEST(Display, MonitorsOfAnAdapterHaveMonitorDeviceIds) {
    DISPLAY_DEVICEW adapter;
    ASSERT_NE(DWORD(-1), PrimaryAdapter(adapter));
    DISPLAY_DEVICEW monitor{};
    monitor.cb = sizeof(monitor);
    // Passing an adapter's name instead of null lists the monitors attached to it. Index 0 is the
    // first monitor.
    ASSERT_TRUE(EnumDisplayDevicesW(adapter.DeviceName, 0, &monitor, 0));
    EXPECT_EQ(0, wcsncmp(monitor.DeviceID, L"MONITOR\\", 8));
    // A monitor's device name starts with its adapter's full name, followed by a monitor suffix.
    EXPECT_EQ(0, wcsncmp(monitor.DeviceName, adapter.DeviceName, wcslen(adapter.DeviceName)));
    EXPECT_TRUE(monitor.StateFlags & DISPLAY_DEVICE_ACTIVE);
}

TEST(Display, EnumerationEndsAndUnknownDevicesFail) {
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    // Index 1000 is past any adapter on the machine, so the enumeration must end.
    EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 1000, &dd, 0));
    EXPECT_FALSE(EnumDisplayDevicesW(L"\\\\.\\NOSUCHDISPLAY", 0, &dd, 0));
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    EXPECT_FALSE(EnumDisplaySettingsW(L"\\\\.\\NOSUCHDISPLAY", ENUM_CURRENT_SETTINGS, &dm));
}

TEST(Display, ModeChangeChecksItsFlags) {
    DISPLAY_DEVICEW dd;
    ASSERT_NE(DWORD(-1), PrimaryAdapter(dd));
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    ASSERT_TRUE(EnumDisplaySettingsW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &dm));
    // Only size and depth are marked valid. CDS_TEST checks the mode without applying it, so
    // DISP_CHANGE_SUCCESSFUL means the current mode is accepted and the screen is left alone.
    dm.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL;
    EXPECT_EQ(DISP_CHANGE_SUCCESSFUL,
              ChangeDisplaySettingsExW(dd.DeviceName, &dm, nullptr, CDS_TEST, nullptr));
}

TEST(Display, GlobalChangeNeedsTheRegistryUpdate) {
    QV_SKIP_UNDER_WINE("ChangeDisplaySettingsExW accepts CDS_GLOBAL without CDS_UPDATEREGISTRY");
    DISPLAY_DEVICEW dd;
    ASSERT_NE(DWORD(-1), PrimaryAdapter(dd));
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    ASSERT_TRUE(EnumDisplaySettingsW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &dm));
    // CDS_GLOBAL alone is refused with DISP_CHANGE_BADFLAGS, so the display is not changed.
    EXPECT_EQ(DISP_CHANGE_BADFLAGS,
              ChangeDisplaySettingsExW(dd.DeviceName, &dm, nullptr, CDS_GLOBAL, nullptr));
}

TEST(Display, TopologyQueryThroughUser32) {
    // Both functions are looked up by name at run time, which checks that user32 exports them. The
    // cast through void(*)() converts the FARPROC without a direct cast between unrelated function
    // types.
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    ASSERT_NE(nullptr, user32);
    auto sizes = reinterpret_cast<decltype(&GetDisplayConfigBufferSizes)>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetDisplayConfigBufferSizes")));
    auto query = reinterpret_cast<decltype(&QueryDisplayConfig)>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "QueryDisplayConfig")));
    ASSERT_NE(nullptr, sizes);
    ASSERT_NE(nullptr, query);
    UINT32 nPaths = 0, nModes = 0;
    // The arrays are sized for the same QDC_DATABASE_CURRENT flag used by the successful query
    // below. At least one path is required, or the query would have no topology to report.
    ASSERT_EQ(ERROR_SUCCESS, sizes(QDC_DATABASE_CURRENT, &nPaths, &nModes));
    ASSERT_GT(nPaths, 0u);
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(nPaths);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(nModes);
    DISPLAYCONFIG_TOPOLOGY_ID topology{};
    // A topology id may only be requested with QDC_DATABASE_CURRENT. Asking for it with
    // QDC_ONLY_ACTIVE_PATHS, or using QDC_DATABASE_CURRENT without it, is ERROR_INVALID_PARAMETER.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              query(QDC_ONLY_ACTIVE_PATHS, &nPaths, paths.data(), &nModes, modes.data(), &topology));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              query(QDC_DATABASE_CURRENT, &nPaths, paths.data(), &nModes, modes.data(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              query(QDC_DATABASE_CURRENT, &nPaths, paths.data(), &nModes, modes.data(), &topology));
    // Any of the four topologies is accepted, because which one applies depends on how the
    // machine's displays are arranged.
    EXPECT_TRUE(topology == DISPLAYCONFIG_TOPOLOGY_INTERNAL || topology == DISPLAYCONFIG_TOPOLOGY_CLONE ||
                topology == DISPLAYCONFIG_TOPOLOGY_EXTEND || topology == DISPLAYCONFIG_TOPOLOGY_EXTERNAL);
    // FreeLibrary balances the reference taken by LoadLibraryW.
    FreeLibrary(user32);
}

TEST(Display, TopologyQueryIntoAnEmptyPathArrayIsTooSmall) {
    QV_SKIP_UNDER_WINE("QueryDisplayConfig answers ERROR_INVALID_PARAMETER for an empty path array");
    UINT32 nPaths = 0, nModes = 0;
    ASSERT_EQ(ERROR_SUCCESS, GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &nPaths, &nModes));
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(nPaths + 1);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(nModes + 1);
    UINT32 tooFew = 0;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &tooFew, paths.data(),
                                                            &nModes, modes.data(), nullptr));
}

TEST(Display, StructureSizes) {
    // These byte sizes are the binary layout that callers of QueryDisplayConfig depend on.
    EXPECT_EQ(72u, sizeof(DISPLAYCONFIG_PATH_INFO));
    EXPECT_EQ(64u, sizeof(DISPLAYCONFIG_MODE_INFO));
}

} // namespace
