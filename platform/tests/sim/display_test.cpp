// The machine's displays: the notebook builder, the EDIDs in the registry, scripted mode changes, the
// switch that hides the topology functions, and the framework's command object with its value table.
#include <qv_test.h>
#include <sim/display.h>
#include <sim/faults.h>
#include <sim/framework.h>
#include <sim/registry.h>
#include <vosk/VoskCommand.h>
#include <windows.h>
#include <wingdi.h>

namespace {

// Adds nothing to SimTest, so the display tests use its setup and teardown unchanged.
class DisplaySim : public SimTest {};

TEST_F(DisplaySim, NotebookBuilderLayouts) {
    // One row per notebook setup: how many external monitors, the desktop layout, how many
    // displays the machine should then list, and the topology QueryDisplayConfig should report.
    // The counts come from the table rather than a formula: one external gives 2 displays when
    // duplicated but 3 when external-only.
    struct Case {
        unsigned externals;
        sim::DesktopLayout layout;
        size_t adapters;
        std::uint32_t topology;
    } cases[] = {{0, sim::DesktopLayout::Extend, 2, DISPLAYCONFIG_TOPOLOGY_INTERNAL},
                 {2, sim::DesktopLayout::Extend, 4, DISPLAYCONFIG_TOPOLOGY_EXTEND},
                 {1, sim::DesktopLayout::Duplicate, 2, DISPLAYCONFIG_TOPOLOGY_CLONE},
                 {1, sim::DesktopLayout::ExternalOnly, 3, DISPLAYCONFIG_TOPOLOGY_EXTERNAL}};
    for (const auto& c : cases) {
        // Each row builds the displays again, and the build replaces the earlier set. The expected
        // sizes go 2, 4, 2, 3, which could not hold if the displays from earlier rows accumulated.
        sim::BuildNotebookDisplays(c.externals, c.layout);
        EXPECT_EQ(c.adapters, sim::Displays().size());
        // Both counts are in/out: they give the capacity of the two arrays (8 each), and
        // QueryDisplayConfig writes back how many entries it filled. QDC_DATABASE_CURRENT needs
        // the topology pointer, and only the topology is checked.
        UINT32 nPaths = 8, nModes = 8;
        DISPLAYCONFIG_PATH_INFO paths[8];
        DISPLAYCONFIG_MODE_INFO modes[8];
        DISPLAYCONFIG_TOPOLOGY_ID topology{};
        ASSERT_EQ(ERROR_SUCCESS,
                  QueryDisplayConfig(QDC_DATABASE_CURRENT, &nPaths, paths, &nModes, modes, &topology));
        // DISPLAYCONFIG_TOPOLOGY_ID is an enum, so it is converted to match the uint32 column of
        // the table.
        EXPECT_EQ(c.topology, std::uint32_t(topology));
    }
    // This runs after the loop, so the last row's displays (one external, external-only) are still
    // in place. The internal panel's EDID is still expected under its device key.
    auto edid = sim::InternalPanelEdid();
    auto stored = sim::GetRegistryValue(
        L"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\QVP1402\\4&2c4f8e1&0&UID265988\\Device Parameters",
        L"EDID");
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::uint32_t(REG_BINARY), stored->type);
    // The registry value must hold exactly the bytes the builder produced, not only the same
    // length.
    EXPECT_EQ(edid, stored->data);
    // Each 128-byte EDID block ends in a checksum byte that makes the block's bytes add up to a
    // multiple of 256. Summing the whole blob therefore also gives 0 mod 256, however many blocks
    // it has. For example, a total of 7680 gives 7680 % 256 = 0.
    unsigned sum = 0;
    for (auto b : edid)
        sum += b;
    EXPECT_EQ(0u, sum % 256);
}

TEST_F(DisplaySim, ScriptedAnswersAreRecordedAndOnlySuccessApplies) {
    // The scripted answers are used one per call, in order: the first change gets RESTART and the
    // second SUCCESSFUL. Once the script is used up, the machine judges each request itself.
    sim::ScriptDisplayChangeAnswers({DISP_CHANGE_RESTART, DISP_CHANGE_SUCCESSFUL});
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    // Starts from the full current mode, so only the fields named in dmFields differ. dmSize must
    // be set before the call.
    ASSERT_TRUE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &dm));
    // A 90-degree turn needs a portrait size, so width and height are swapped. The recorded width
    // of 1080 at the end shows that the current mode's height was 1080 before the swap.
    dm.dmFields = DM_DISPLAYORIENTATION | DM_PELSWIDTH | DM_PELSHEIGHT;
    dm.dmDisplayOrientation = DMDO_90;
    std::swap(dm.dmPelsWidth, dm.dmPelsHeight);
    // A scripted RESTART is reported but not applied: the orientation stays at 0, which is
    // DMDO_DEFAULT.
    EXPECT_EQ(DISP_CHANGE_RESTART, ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY1", &dm, nullptr, 0, nullptr));
    EXPECT_EQ(0u, sim::Displays()[0].mode.orientation);
    // Moves machine time forward so that the second call's stamp is at least 40 ms after the
    // first.
    sim::AdvanceClock(40);
    EXPECT_EQ(DISP_CHANGE_SUCCESSFUL, ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY1", &dm, nullptr, 0, nullptr));
    // 1 is the value of DMDO_90, so only the SUCCESSFUL answer changed the mode.
    EXPECT_EQ(1u, sim::Displays()[0].mode.orientation);
    // Unscripted: a portrait mode that keeps the landscape size is refused.
    dm.dmDisplayOrientation = DMDO_DEFAULT;
    // The two scripted answers are used up, so the machine answers this call itself. The width and
    // height are still the swapped portrait values from above.
    EXPECT_EQ(DISP_CHANGE_BADMODE, ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY1", &dm, nullptr, 0, nullptr));
    // Every ChangeDisplaySettingsExW call is recorded whatever its answer, so the refused and
    // restart-only calls count too.
    auto calls = sim::DisplayChangeCalls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(DISP_CHANGE_RESTART, calls[0].answer);
    EXPECT_EQ(1080u, calls[1].width);
    // Each call carries its machine time and its place among the machine's records.
    EXPECT_LE(40u, calls[1].stamp.timeMs - calls[0].stamp.timeMs);
    EXPECT_LT(calls[0].stamp.order, calls[1].stamp.order);
    EXPECT_LT(calls[1].stamp.order, calls[2].stamp.order);
}

TEST_F(DisplaySim, TopologyFunctionsCanBeHidden) {
    // The switch below acts on GetProcAddress lookups in this module.
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    // Hiding affects only the display-configuration functions: EnumDisplayDevicesW is still found.
    // A failed lookup sets ERROR_PROC_NOT_FOUND, as the real GetProcAddress does.
    sim::SetDisplayConfigFunctionsPresent(false);
    EXPECT_EQ(nullptr, GetProcAddress(user32, "QueryDisplayConfig"));
    EXPECT_EQ(DWORD(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, GetProcAddress(user32, "GetDisplayConfigBufferSizes"));
    EXPECT_NE(nullptr, GetProcAddress(user32, "EnumDisplayDevicesW"));
    // Turning the switch back on makes the same lookup succeed again, so hiding can be undone
    // within one test.
    sim::SetDisplayConfigFunctionsPresent(true);
    EXPECT_NE(nullptr, GetProcAddress(user32, "QueryDisplayConfig"));
}

TEST_F(DisplaySim, CommandObjectByProgIdAndByClassId) {
    // Balanced by the CoUninitialize at the end of the test.
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
        CLSID clsid{};
        ASSERT_EQ(S_OK, CLSIDFromProgID(L"dedezuv.VoskCommand", &clsid));
        EXPECT_EQ(CLSID_VoskCommand, clsid);
        IVoskCommandPtr byProgId;
        // One object is created from the ProgID's CLSID through the smart pointer, and a second
        // through plain CoCreateInstance followed by QueryInterface.
        ASSERT_EQ(S_OK, byProgId.CreateInstance(clsid, nullptr, CLSCTX_ALL));
        IUnknown* unknown = nullptr;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL, IID_IUnknown,
                                         reinterpret_cast<void**>(&unknown)));
        EXPECT_EQ(S_OK, OleRun(unknown));
        IVoskCommand* byClsid = nullptr;
        ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IVoskCommand, reinterpret_cast<void**>(&byClsid)));
        // byClsid holds its own reference from QueryInterface, released at 138, so the IUnknown
        // reference can go here.
        unknown->Release();

        // Each key with the VARTYPE its Get must return. The EDID comes back as a SAFEARRAY of
        // bytes, not as a string.
        struct {
            const wchar_t* key;
            VARTYPE type;
        } keys[] = {{L"EDID.Data", VT_ARRAY | VT_UI1},
                    {L"Platform.IsTablet", VT_BOOL},
                    {L"Platform.MachineID", VT_BSTR},
                    {L"SmartAdapter.Supported", VT_BOOL},
                    {L"SmartAdapter.Status", VT_I4},
                    {L"Docked.State", VT_I4},
                    {L"HotKeys.LastHotKey", VT_I4},
                    {L"HotKeys.LastButton", VT_I4},
                    {L"Feature.IsWirelessRFKillLEDBySW.Supported", VT_BOOL},
                    {L"Wireless.GlobalChanged.2.0", VT_BSTR}};
        for (const auto& k : keys)
            EXPECT_EQ(k.type, byProgId->Get(k.key).vt) << k.key;
        // The first dimension of the SAFEARRAY holds one element per EDID byte.
        EXPECT_EQ(sim::InternalPanelEdid().size(), byClsid->Get(L"EDID.Data").parray->rgsabound[0].cElements);

        // A ULONG makes a VT_UI4 variant. It is set through one object and read back through the
        // other, so both instances share one value table.
        _variant_t scanCode(ULONG(0x6E));
        byClsid->Set(L"HotKeys.SingleScanCode", scanCode);
        auto sets = sim::FrameworkSets();
        ASSERT_EQ(1u, sets.size());
        EXPECT_EQ(L"HotKeys.SingleScanCode", sets[0].key);
        EXPECT_EQ(VT_UI4, sets[0].value.vt);
        EXPECT_EQ(0x6Eu, byProgId->Get(L"HotKeys.SingleScanCode").ulVal);

        // The wrapper's Get turns a failing HRESULT into a _com_error. If it returns normally,
        // ADD_FAILURE marks the test failed.
        try {
            byProgId->Get(L"No.Such.Key");
            ADD_FAILURE();
        } catch (const _com_error& e) {
            EXPECT_EQ(E_INVALIDARG, e.Error());
        }
        // Fails the next call of Set with E_ACCESSDENIED. raw_Set returns the HRESULT instead of
        // throwing. The record count stays at 1, so a failed Set is not recorded.
        sim::FailCall("VoskCommand.Set", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
        EXPECT_EQ(E_ACCESSDENIED, byClsid->raw_Set(_bstr_t(L"Docked.State"), _variant_t(1)));
        EXPECT_EQ(1u, sim::FrameworkSets().size());
        byClsid->Release();
    }
    // Both objects are released by now, so none may remain alive.
    EXPECT_EQ(0, sim::LiveFrameworkObjects());
    // With the framework uninstalled, both the ProgID lookup and the creation by CLSID fail.
    sim::SetFrameworkInstalled(false);
    CLSID clsid{};
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(L"dedezuv.VoskCommand", &clsid));
    IUnknown* unknown = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL, IID_IUnknown,
                                                    reinterpret_cast<void**>(&unknown)));
    sim::SetFrameworkInstalled(true);
    // The framework is installed again, so only the injected creation failure can explain
    // E_OUTOFMEMORY.
    sim::FailCall("VoskCommand.Create", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(E_OUTOFMEMORY, CoCreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL, IID_IUnknown,
                                              reinterpret_cast<void**>(&unknown)));
    CoUninitialize();
}

} // namespace
