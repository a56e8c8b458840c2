// Pivotra through its exports on the simulated displays.
#include <Pivotra.h>
#include <qv_test.h>
#include <sim/clock.h>
#include <sim/display.h>
#include <sim/faults.h>
#include <sim/threads.h>
#include <wingdi.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace {

class PivotraTest : public SimTest {
protected:
    // Each test's machine starts a day later than the one before, so no object of an earlier test is reused.
    void SetUp() override {
        // The static counter outlives each test. 864'000'000'000 is one day in 100-ns FILETIME
        // units (86,400 s × 10,000,000), and each SetUp moves the clock on by `day` days.
        static std::uint64_t day = 0;
        sim::SetSystemTimeFileTime(sim::SystemTimeFileTime() + ++day * 864'000'000'000ull);
    }
    // 600 ms is past the object's 500 ms lifetime, so the next export builds a fresh object that
    // sees the displays just built.
    static void NewObject() { sim::AdvanceClock(600); }
};

TEST_F(PivotraTest, NotebookPanelAloneIsInternalAndPrimaryWithoutSecondary) {
    DWORD index = 99;
    EXPECT_EQ(0, qvqGetInternalDisplayDev(&index));
    EXPECT_EQ(0u, index);
    index = 99;
    EXPECT_EQ(0, qvqGetPrimaryDisplayDev(&index));
    EXPECT_EQ(0u, index);
    index = 99;
    // With no secondary, the call answers ERROR_BAD_UNIT yet still writes 0 into the output,
    // unlike the other failing lookups.
    EXPECT_EQ(ERROR_BAD_UNIT, qvqGetSecondaryDisplayDev(&index));
    EXPECT_EQ(0u, index);
    EXPECT_EQ(DESKTOP_CFG_SINGLE, qvqGetDesktopDisplayMode());
}

TEST_F(PivotraTest, ExtendedDesktopHasTheExternalMonitorAsSecondary) {
    sim::BuildNotebookDisplays(1, sim::DesktopLayout::Extend);
    DWORD index = 99;
    EXPECT_EQ(0, qvqGetInternalDisplayDev(&index));
    EXPECT_EQ(0u, index);
    EXPECT_EQ(0, qvqGetSecondaryDisplayDev(&index));
    EXPECT_EQ(1u, index);
}

TEST_F(PivotraTest, PrimaryExternalMonitorIsNotRotated) {
    // The external monitor alone is on the desktop, so the primary is index 1. Setting its
    // orientation answers ERROR_INVALID_NAME without a mode change, because only the panel is ever
    // turned.
    sim::BuildNotebookDisplays(1, sim::DesktopLayout::ExternalOnly);
    DWORD index = 99;
    EXPECT_EQ(0, qvqGetPrimaryDisplayDev(&index));
    EXPECT_EQ(1u, index);
    EXPECT_EQ(E_FAIL, qvqGetInternalDisplayDev(&index)); // the panel is off the desktop
    EXPECT_EQ(ERROR_INVALID_NAME, qvqSetDisplayOrientation(1, DMDO_90));
    EXPECT_TRUE(sim::DisplayChangeCalls().empty());
}

struct ModeCase {
    unsigned externals;
    sim::DesktopLayout layout;
    bool configFunctions;
    DWORD expected;
};

// Each case rebuilds the displays and forces a new object. ExternalOnly reads as duplicate while
// the display-config functions exist. Without them, two external monitors still read as extend.
TEST_F(PivotraTest, DesktopModeWithAndWithoutDisplayConfigFunctions) {
    const ModeCase cases[] = {
        {0, sim::DesktopLayout::Extend, true, DESKTOP_CFG_SINGLE},
        {1, sim::DesktopLayout::Extend, true, DESKTOP_CFG_EXTEND},
        {1, sim::DesktopLayout::Duplicate, true, DESKTOP_CFG_DUPLICATE},
        {1, sim::DesktopLayout::ExternalOnly, true, DESKTOP_CFG_DUPLICATE},
        {0, sim::DesktopLayout::Extend, false, DESKTOP_CFG_SINGLE},
        {1, sim::DesktopLayout::Extend, false, DESKTOP_CFG_EXTEND},
        {2, sim::DesktopLayout::Extend, false, DESKTOP_CFG_EXTEND},
        {1, sim::DesktopLayout::Duplicate, false, DESKTOP_CFG_DUPLICATE},
    };
    for (const auto& c : cases) {
        sim::BuildNotebookDisplays(c.externals, c.layout);
        sim::SetDisplayConfigFunctionsPresent(c.configFunctions);
        NewObject();
        EXPECT_EQ(c.expected, qvqGetDesktopDisplayMode())
            << c.externals << " external(s), layout " << int(c.layout) << ", functions " << c.configFunctions;
    }
    // The functions are restored so the unknown topology id 0x10 is read through them; an unknown
    // id falls back to single.
    sim::SetDisplayConfigFunctionsPresent(true);
    sim::SetDisplayTopology(0x10);
    NewObject();
    EXPECT_EQ(DESKTOP_CFG_SINGLE, qvqGetDesktopDisplayMode()); // an unknown topology id
}

TEST_F(PivotraTest, RotatingThePanelInExtendModeSwapsWidthAndHeight) {
    sim::BuildNotebookDisplays(1, sim::DesktopLayout::Extend);
    EXPECT_EQ(DESKTOP_CFG_EXTEND, qvqGetDesktopDisplayMode());
    EXPECT_EQ(0, qvqRotateDisplay(3, DMDO_90));
    auto calls = sim::DisplayChangeCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(L"\\\\.\\DISPLAY1", calls[0].deviceName);
    EXPECT_EQ(DWORD(CDS_UPDATEREGISTRY | CDS_GLOBAL), calls[0].flags);
    // 0x7C0080 is DM_DISPLAYORIENTATION (0x80) plus bits-per-pixel, width, height, display flags
    // and frequency (0x40000 through 0x400000). Together they make the whole mode.
    EXPECT_EQ(0x7C0080u, calls[0].fields);
    // The 1920×1080 panel turned to 90 degrees is set as 1080×1920.
    EXPECT_EQ(1080u, calls[0].width);
    EXPECT_EQ(1920u, calls[0].height);
    EXPECT_EQ(DWORD(DMDO_90), calls[0].orientation);
    DWORD orientation = 99;
    EXPECT_EQ(0, qvqGetDisplayOrientation(0, &orientation));
    EXPECT_EQ(DWORD(DMDO_90), orientation);
    // Adapter 0 is the one named DISPLAY1.
    EXPECT_EQ(1080u, sim::Displays()[1 - 1].mode.width);

    // 90 to 270 stays portrait: no swap.
    EXPECT_EQ(0, qvqSetDisplayOrientation(0, DMDO_270));
    // The previous orientation is read from the mode just set. 90 and 270 are both portrait, so
    // width and height are kept, not swapped back.
    calls = sim::DisplayChangeCalls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(1080u, calls[1].width);
    EXPECT_EQ(1920u, calls[1].height);
}

TEST_F(PivotraTest, UnchangedOrientationMakesNoModeChange) {
    // The panel already has this orientation, so neither export calls for a mode change.
    EXPECT_EQ(0, qvqSetDisplayOrientation(0, DMDO_DEFAULT));
    EXPECT_EQ(0, qvqRotateDisplay(3, DMDO_DEFAULT));
    EXPECT_TRUE(sim::DisplayChangeCalls().empty());
}

struct ChangeCase {
    std::vector<std::int32_t> answers;
    LONG expected;
    // One entry per mode-change call, in order, so the count of calls is checked too.
    std::vector<std::uint32_t> depths; // bits per pixel of each call
};

// BADMODE is retried at lower depths (32, then 24, then 16). FAILED and NOTUPDATED are retried at
// the same depth, three tries in all. RESTART, BADPARAM and BADFLAGS end the call at once, and an
// unknown answer such as 42 comes back as BADFLAGS.
TEST_F(PivotraTest, ScriptedAnswersOfTheModeChange) {
    const ChangeCase cases[] = {
        {{DISP_CHANGE_BADMODE, DISP_CHANGE_BADMODE, DISP_CHANGE_BADMODE}, DISP_CHANGE_BADMODE, {32, 24, 16}},
        {{DISP_CHANGE_BADMODE, DISP_CHANGE_SUCCESSFUL}, DISP_CHANGE_SUCCESSFUL, {32, 24}},
        {{DISP_CHANGE_RESTART}, DISP_CHANGE_RESTART, {32}},
        {{DISP_CHANGE_BADPARAM}, DISP_CHANGE_BADPARAM, {32}},
        {{DISP_CHANGE_BADFLAGS}, DISP_CHANGE_BADFLAGS, {32}},
        {{42}, DISP_CHANGE_BADFLAGS, {32}}, // an unknown answer
        {{DISP_CHANGE_FAILED, DISP_CHANGE_SUCCESSFUL}, DISP_CHANGE_SUCCESSFUL, {32, 32}},
        // Three failed tries answer the last failure, not success.
        {{DISP_CHANGE_FAILED, DISP_CHANGE_FAILED, DISP_CHANGE_NOTUPDATED},
         DISP_CHANGE_NOTUPDATED,
         {32, 32, 32}},
        {{DISP_CHANGE_NOTUPDATED, DISP_CHANGE_FAILED, DISP_CHANGE_FAILED}, DISP_CHANGE_FAILED, {32, 32, 32}},
    };
    for (const auto& c : cases) {
        sim::BuildNotebookDisplays();
        NewObject();
        // Calls accumulate across cases, so each case counts only the calls made after this point.
        size_t before = sim::DisplayChangeCalls().size();
        sim::ScriptDisplayChangeAnswers(c.answers);
        EXPECT_EQ(c.expected, qvqSetDisplayOrientation(0, DMDO_180)) << c.answers[0];
        auto calls = sim::DisplayChangeCalls();
        ASSERT_EQ(before + c.depths.size(), calls.size()) << c.answers[0];
        for (size_t i = 0; i < c.depths.size(); ++i)
            EXPECT_EQ(c.depths[i], calls[before + i].bitsPerPixel) << c.answers[0] << " call " << i;
        // Clears the script so no leftover answer reaches the next case.
        sim::ScriptDisplayChangeAnswers({});
    }
}

// Where the primary display and the internal panel sit in an extended desktop of the panel and one external
// monitor.
enum class Arrangement {
    PanelPrimary,    // the panel on adapter 0 is primary (as built)
    ExternalPrimary, // the panel on adapter 0, the external monitor on adapter 1 is primary
    NoPrimary,       // the external monitor on adapter 0, the panel on adapter 1, neither flagged primary
};

void Arrange(Arrangement arrangement) {
    if (arrangement == Arrangement::PanelPrimary)
        return;
    // Works on a copy of the built adapters and keeps the first two. SetDisplays then replaces the
    // machine's displays with them.
    auto adapters = sim::Displays();
    adapters.resize(2); // the panel's adapter and the external monitor's
    adapters[0].stateFlags &= ~DISPLAY_DEVICE_PRIMARY_DEVICE;
    if (arrangement == Arrangement::ExternalPrimary) {
        adapters[1].stateFlags |= DISPLAY_DEVICE_PRIMARY_DEVICE;
    } else {
        // The monitors trade slots, but each slot keeps its original x position, so only which
        // monitor sits where changes.
        std::swap(adapters[0], adapters[1]);
        std::swap(adapters[0].mode.x, adapters[1].mode.x);
    }
    sim::SetDisplays(adapters, DISPLAYCONFIG_TOPOLOGY_EXTEND);
}

struct TopologyCase {
    const char* name;
    unsigned externals;
    sim::DesktopLayout layout;
    Arrangement arrangement;
    DWORD topology;
    LONG expected;
    const wchar_t* rotated; // the adapter turned, or null for none
};

// Topology 1 turns the primary, and 2 does too but only in duplicate mode. Topology 3 turns the
// internal panel, and 4 does too but only in extend mode. A mode mismatch answers BADMODE, and any
// other number answers ERROR_INVALID_PARAMETER, neither with a call.
TEST_F(PivotraTest, RotateDisplayTopologies) {
    const auto Extend = sim::DesktopLayout::Extend;
    const auto PanelPrimary = Arrangement::PanelPrimary;
    const TopologyCase cases[] = {
        {"single: the primary panel", 1, Extend, PanelPrimary, 1, 0, L"\\\\.\\DISPLAY1"},
        {"duplicate outside duplicate mode", 1, Extend, PanelPrimary, 2, DISP_CHANGE_BADMODE, nullptr},
        {"duplicate: the primary", 1, sim::DesktopLayout::Duplicate, PanelPrimary, 2, 0, L"\\\\.\\DISPLAY1"},
        {"internal", 1, Extend, PanelPrimary, 3, 0, L"\\\\.\\DISPLAY1"},
        {"extend: the internal", 1, Extend, PanelPrimary, 4, 0, L"\\\\.\\DISPLAY1"},
        {"extend outside extend mode", 0, Extend, PanelPrimary, 4, DISP_CHANGE_BADMODE, nullptr},
        {"unknown topology 5", 1, Extend, PanelPrimary, 5, ERROR_INVALID_PARAMETER, nullptr},
        {"unknown topology 0", 1, Extend, PanelPrimary, 0, ERROR_INVALID_PARAMETER, nullptr},
        // The primary is the external monitor: it is not the panel and is not turned; the internal
        // topologies find the panel elsewhere than the primary.
        {"single: an external primary", 1, Extend, Arrangement::ExternalPrimary, 1, ERROR_INVALID_NAME,
         nullptr},
        {"internal beside an external primary", 1, Extend, Arrangement::ExternalPrimary, 3, 0,
         L"\\\\.\\DISPLAY1"},
        {"extend beside an external primary", 1, Extend, Arrangement::ExternalPrimary, 4, 0,
         L"\\\\.\\DISPLAY1"},
        // No display is primary: the single topology takes adapter 0, here the external monitor.
        {"single without a primary", 1, Extend, Arrangement::NoPrimary, 1, ERROR_INVALID_NAME, nullptr},
        {"internal without a primary", 1, Extend, Arrangement::NoPrimary, 3, 0, L"\\\\.\\DISPLAY2"},
    };
    for (const auto& c : cases) {
        sim::BuildNotebookDisplays(c.externals, c.layout);
        Arrange(c.arrangement);
        NewObject();
        size_t before = sim::DisplayChangeCalls().size();
        EXPECT_EQ(c.expected, qvqRotateDisplay(c.topology, DMDO_90)) << c.name;
        auto calls = sim::DisplayChangeCalls();
        // A rotation makes exactly one mode-change call; a refusal makes none.
        ASSERT_EQ(before + (c.rotated ? 1 : 0), calls.size()) << c.name;
        if (c.rotated) {
            EXPECT_EQ(c.rotated, calls.back().deviceName) << c.name;
        }
    }
}

TEST_F(PivotraTest, BadArgumentsAreRefused) {
    DWORD value = 7;
    EXPECT_EQ(E_INVALIDARG, qvqSetDisplayOrientation(0, 4));
    EXPECT_EQ(ERROR_BAD_UNIT, qvqSetDisplayOrientation(6, DMDO_90));
    EXPECT_EQ(ERROR_BAD_UNIT, qvqGetDisplayOrientation(6, &value));
    // The built machine has three adapters, indices 0 to 2. A failed read leaves the output
    // untouched, so it stays 7.
    EXPECT_EQ(ERROR_BAD_UNIT, qvqGetDisplayOrientation(3, &value)); // beyond the adapters
    EXPECT_EQ(7u, value);
    EXPECT_EQ(E_POINTER, qvqGetDisplayOrientation(0, nullptr));
    EXPECT_EQ(E_POINTER, qvqGetInternalDisplayDev(nullptr));
    EXPECT_EQ(E_POINTER, qvqGetPrimaryDisplayDev(nullptr));
    EXPECT_EQ(E_POINTER, qvqGetSecondaryDisplayDev(nullptr));
    EXPECT_TRUE(sim::DisplayChangeCalls().empty());
}

TEST_F(PivotraTest, FailedOrientationReads) {
    DWORD value = 7;
    ASSERT_EQ(0, qvqGetDisplayOrientation(0, &value)); // the object exists before the faults
    // The fault hits only the next call. Its last error, 87, is answered as is. A failure that
    // leaves error 0 is answered E_FAIL instead, since success can't be reported.
    sim::FailCall("EnumDisplaySettingsExW", 1, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, qvqGetDisplayOrientation(0, &value));
    sim::FailCall("EnumDisplaySettingsExW", 1, ERROR_SUCCESS); // a failure without an error code
    EXPECT_EQ(E_FAIL, qvqGetDisplayOrientation(0, &value));
    sim::FailCall("EnumDisplaySettingsExW", 1, ERROR_SUCCESS);
    // Setting the orientation reads the current mode first. When that read fails, the set answers
    // NOTUPDATED and makes no mode change.
    EXPECT_EQ(DISP_CHANGE_NOTUPDATED, qvqSetDisplayOrientation(0, DMDO_90));
    EXPECT_TRUE(sim::DisplayChangeCalls().empty());
}

TEST_F(PivotraTest, FailedModeChangesAreTriedAgain25MsApart) {
    DWORD orientation = 0;
    ASSERT_EQ(0, qvqGetDisplayOrientation(0, &orientation)); // the object exists before the attempts
    sim::ScriptDisplayChangeAnswers({DISP_CHANGE_FAILED, DISP_CHANGE_NOTUPDATED, DISP_CHANGE_SUCCESSFUL});
    const size_t sleptBefore = sim::SleepsOfThread(GetCurrentThreadId()).size();
    EXPECT_EQ(DISP_CHANGE_SUCCESSFUL, qvqSetDisplayOrientation(0, DMDO_180));
    // The call waits 25 ms before each attempt after the first, and nowhere else.
    auto slept = sim::SleepsOfThread(GetCurrentThreadId());
    EXPECT_EQ(
        std::vector<std::uint32_t>(slept.begin() + static_cast<std::ptrdiff_t>(sleptBefore), slept.end()),
        (std::vector<std::uint32_t>{25, 25}));
    auto calls = sim::DisplayChangeCalls();
    ASSERT_EQ(3u, calls.size());
    // Each attempt is stamped at least 25 ms after the one before, on the simulated clock.
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_LE(25u, calls[i].stamp.timeMs - calls[i - 1].stamp.timeMs) << "before attempt " << i + 1;
}

TEST_F(PivotraTest, ObjectIsRebuiltAfter500Ms) {
    DWORD index = 0;
    EXPECT_EQ(ERROR_BAD_UNIT, qvqGetSecondaryDisplayDev(&index));
    sim::BuildNotebookDisplays(1, sim::DesktopLayout::Extend);
    // 100 ms is inside the 500 ms lifetime, so the cached object still sees no secondary.
    sim::AdvanceClock(100);
    EXPECT_EQ(ERROR_BAD_UNIT, qvqGetSecondaryDisplayDev(&index)); // the same object
    sim::AdvanceClock(500);
    EXPECT_EQ(0, qvqGetSecondaryDisplayDev(&index)); // a new one saw the monitor
    EXPECT_EQ(1u, index);

    // A clock set back counts as expired.
    sim::BuildNotebookDisplays();
    // Sets the clock back one second (10,000,000 × 100 ns). The cached object counts as expired,
    // and the rebuilt one sees the panel alone.
    sim::SetSystemTimeFileTime(sim::SystemTimeFileTime() - 10'000'000);
    EXPECT_EQ(ERROR_BAD_UNIT, qvqGetSecondaryDisplayDev(&index));
}

TEST_F(PivotraTest, ConcurrentCallersKeepTheirObjectThroughRebuilds) {
    sim::BuildNotebookDisplays(1, sim::DesktopLayout::Extend);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Keeps reading while the main thread forces a rebuild on each call. Any answer other than the
    // extended panel means a caller saw a half-built or replaced object.
    std::thread other([&] {
        while (!stop) {
            DWORD index = 0;
            if (qvqGetInternalDisplayDev(&index) != 0 || qvqGetDesktopDisplayMode() != DESKTOP_CFG_EXTEND)
                ++failures;
        }
    });
    for (int i = 0; i < 40; ++i) {
        sim::AdvanceClock(600);
        DWORD orientation = 0;
        EXPECT_EQ(0, qvqGetDisplayOrientation(0, &orientation));
    }
    stop = true;
    other.join();
    EXPECT_EQ(0, failures.load());
}

} // namespace
