// The internal panel's EDID comes from the framework's command object once per process: until a valid one
// arrives, no monitor counts as the panel. One test, in order, because the EDID is process-wide: it runs on
// an instance of the library loaded for the test (its statics fresh, as in a process that loads it anew),
// not on the one linked into this program.
#include "loaded_pivotra.h"

#include <Pivotra.h>
#include <qv_test.h>
#include <sim/display.h>
#include <sim/faults.h>
#include <sim/framework.h>
#include <sim/registry.h>

#include <oleauto.h>

namespace {

constexpr const wchar_t* kPanelKey =
    L"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\QVP1402\\4&2c4f8e1&0&UID265988\\Device Parameters";

// A new object reads the command object again.
LONG InternalIndex(const LoadedPivotra& pivotra, DWORD& index) {
    sim::AdvanceClock(600);
    return pivotra.GetInternalDisplayDev(&index);
}

TEST(PivotraEdid, PanelIsFoundOnlyWithAValidEdidOfTheRightType) {
    sim::TestMachine machine;
    LoadedPivotra pivotra;
    ASSERT_TRUE(pivotra.Loaded());
    DWORD index = 77;

    // No command object; an empty registry EDID would equal the empty internal EDID.
    sim::SetFrameworkInstalled(false);
    sim::SetRegistryBinary(kPanelKey, L"EDID", {});
    EXPECT_EQ(E_FAIL, InternalIndex(pivotra, index));
    EXPECT_EQ(77u, index);
    EXPECT_EQ(E_FAIL, pivotra.RotateDisplay(3, 1));
    EXPECT_TRUE(sim::DisplayChangeCalls().empty());
    sim::SetFrameworkInstalled(true);
    sim::BuildNotebookDisplays();

    // Creation or the call fails.
    sim::FailCall("VoskCommand.Create", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(E_FAIL, InternalIndex(pivotra, index));
    sim::FailCall("VoskCommand.Get", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    EXPECT_EQ(E_FAIL, InternalIndex(pivotra, index));

    // Wrong types: a text, and an array of 32-bit values (whose type shares the bits of VT_ARRAY|VT_UI1).
    sim::SetFrameworkValue(L"EDID.Data", _variant_t(L"00FFFFFFFFFFFF00"));
    EXPECT_EQ(E_FAIL, InternalIndex(pivotra, index));
    {
        _variant_t words;
        words.vt = VT_ARRAY | VT_UI4;
        words.parray = SafeArrayCreateVector(VT_UI4, 0, 32);
        sim::SetFrameworkValue(L"EDID.Data", words);
    }
    EXPECT_EQ(E_FAIL, InternalIndex(pivotra, index));

    // A short block is no EDID.
    auto edid = sim::InternalPanelEdid();
    ASSERT_EQ(128u, edid.size());
    sim::SetFrameworkBytes(L"EDID.Data", std::vector<unsigned char>(edid.begin(), edid.begin() + 64));
    EXPECT_EQ(E_FAIL, InternalIndex(pivotra, index));

    // The panel's EDID.
    sim::SetFrameworkBytes(L"EDID.Data", std::vector<unsigned char>(edid.begin(), edid.end()));
    EXPECT_EQ(0, InternalIndex(pivotra, index));
    EXPECT_EQ(0u, index);

    // Kept for the process: a later failure of the command object does not matter.
    sim::FailAllCalls("VoskCommand.Get", static_cast<std::uint32_t>(E_FAIL));
    EXPECT_EQ(0, InternalIndex(pivotra, index));
    sim::ClearFaults();

    // A monitor whose registry EDID is shorter than a block does not match.
    sim::SetRegistryBinary(kPanelKey, L"EDID", std::vector<std::uint8_t>(edid.begin(), edid.begin() + 100));
    EXPECT_EQ(E_FAIL, InternalIndex(pivotra, index));

    // A panel whose registry EDID carries two extension blocks (384 bytes) is read whole and found by its
    // base block.
    std::vector<std::uint8_t> longEdid(edid.begin(), edid.end());
    longEdid.resize(384, 0x5A);
    sim::SetRegistryBinary(kPanelKey, L"EDID", longEdid);
    index = 77;
    EXPECT_EQ(0, InternalIndex(pivotra, index));
    EXPECT_EQ(0u, index);
    EXPECT_EQ(0, pivotra.RotateDisplay(3, 1));
    EXPECT_EQ(1u, sim::Displays().at(0).mode.orientation);
}

} // namespace
