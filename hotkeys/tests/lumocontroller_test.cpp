// LumoController on a simulated machine: wWinMain runs on a thread of its own; the tests press keys, send
// power and session events and read what the machine saw.
#include "AudioCmd.h"
#include "HotkeyHandler.h"
#include "LumoController.h"
#include "Resource.h"

#include "qv_test.h"

#include <Pivotra.h>

#include <qvLogListenerFile.h>
#include <qvwinmain.h>
#include <sim/audio.h>
#include <sim/desktop.h>
#include <sim/display.h>
#include <sim/files.h>
#include <sim/framework.h>
#include <sim/neighbours.h>
#include <sim/session.h>
#include <sim/threads.h>
#include <sim/windows_version.h>
#include <sim/wmi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <utility>
#include <ostream>
#include <thread>

using namespace std::chrono_literals;
using Hotkey::LumoController::CAudioCmd;

namespace {

constexpr UINT kHotkeyScanCode = 1;

class LumoControllerTest : public SimTest {
protected:
    void SetUp() override {
        sim::SetClockRate(1000.0);
        sim::WriteFile(L"C:\\Windows\\system32\\powercfg.cpl", "MZ");
    }
    void TearDown() override {
        if (m_program.valid())
            Exit();
    }

    // Starts the program; true once its window receives key presses (or it has ended).
    void Start() {
        m_program = std::async(std::launch::async, [] {
            return qvp::RunWinMain(&wWinMain, L"\"C:\\Program Files\\LumoController.exe\"");
        });
        m_window = nullptr;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(m_window = GetRunningWindow()) && m_program.wait_for(1ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
        }
    }
    // Started: the handler exists and the message loop runs (the program has published its window).
    bool Running() const { return m_window != nullptr; }

public:
    bool StartProgram() {
        Start();
        return Running();
    }
    HWND Window() const { return m_window; }
    int WaitProgram() { return Wait(); }

protected:
    // Ends the program through its menu command (handled after every message posted before it).
    int Exit() {
        if (m_window && IsWindow(m_window))
            PostMessageW(m_window, WM_COMMAND, IDM_EXIT, 0);
        return Wait();
    }
    int Wait() {
        EXPECT_EQ(m_program.wait_for(30s), std::future_status::ready);
        int code = m_program.get();
        return code;
    }
    void PressHotkey(LONG value) {
        sim::SetFrameworkValue(L"HotKeys.LastHotKey", _variant_t(value));
        ASSERT_TRUE(sim::PressKey(kHotkeyScanCode, 0xFF));
        ASSERT_EQ(Exit(), 0); // the key is handled before the exit
    }
    static std::vector<std::wstring> ScanCodeSets() {
        std::vector<std::wstring> keys;
        for (const auto& set : sim::FrameworkSets())
            if (set.key == L"HotKeys.SingleScanCode" && set.value.vt == VT_UI4 && set.value.ulVal == 0x6E)
                keys.push_back(set.key);
        return keys;
    }

    std::future<int> m_program;
    HWND m_window = nullptr;
};

TEST_F(LumoControllerTest, StartsWithAHiddenWindowAndEndsThroughTheMenu) {
    Start();
    ASSERT_TRUE(Running());
    HWND window = m_window;
    EXPECT_EQ(sim::WindowClassName(window), L"LUMOCONTROLLER");
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(sim::KeyboardHookWindow(), window);
    EXPECT_EQ(sim::SessionNotificationWindows(), std::vector<HWND>{window});
    EXPECT_EQ(ScanCodeSets().size(), 1u);
    EXPECT_EQ(Exit(), 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(sim::KeyboardHookWindow(), nullptr);
    EXPECT_TRUE(sim::SessionNotificationWindows().empty());
    EXPECT_EQ(g_pHotkeyHandler, nullptr);
    EXPECT_EQ(GetRunningWindow(), nullptr);
}

TEST_F(LumoControllerTest, ExitCodeIsTheWParamOfTheFinalQuit) {
    Start();
    ASSERT_TRUE(Running());
    PostMessageW(m_window, WM_QUIT, 3, 0);
    EXPECT_EQ(Wait(), 3);
}

TEST_F(LumoControllerTest, EndsAtOnceWithoutTheCommandObject) {
    sim::SetFrameworkInstalled(false);
    Start();
    EXPECT_EQ(Wait(), 0);
    EXPECT_TRUE(sim::FrameworkSets().empty());
    EXPECT_EQ(sim::KeyboardHookWindow(), nullptr);
    EXPECT_TRUE(sim::TopLevelWindows().empty());
}

TEST_F(LumoControllerTest, EndsAfterFiveRefusedScanCodes) {
    sim::FailAllCalls("VoskCommand.Set", 0x80004005);
    auto before = GetTickCount64();
    Start();
    EXPECT_EQ(Wait(), 0);
    EXPECT_GE(GetTickCount64() - before, 5000u);
    EXPECT_TRUE(sim::TopLevelWindows().empty());
}

TEST_F(LumoControllerTest, ScanCodeSetAfterRetries) {
    sim::FailCall("VoskCommand.Set", 1, 0x80004005);
    sim::FailCall("VoskCommand.Set", 2, 0x80004005);
    Start();
    ASSERT_TRUE(Running());
    EXPECT_EQ(ScanCodeSets().size(), 1u);
}

TEST_F(LumoControllerTest, WithoutTheHookKeyPressesAreIgnored) {
    sim::FailCall("InstallHook", 1, 0);
    Start();
    ASSERT_TRUE(Running());
    EXPECT_EQ(sim::KeyboardHookWindow(), nullptr);
    PostMessageW(m_window, g_uKeyPressMessage, Hotkey::LumoController::SCANCODE_VOLUME_UP, 0);
    EXPECT_EQ(Exit(), 0);
    EXPECT_TRUE(sim::NotificationsShown().empty());
}

TEST_F(LumoControllerTest, ResumeSetsTheScanCodeAgainAndSessionChangesAreAnswered) {
    Start();
    ASSERT_TRUE(Running());
    EXPECT_EQ(sim::Resume(sim::Wake::ByUser), 1u);
    EXPECT_EQ(ScanCodeSets().size(), 3u); // start, automatic resume, user resume
    EXPECT_EQ(sim::Resume(sim::Wake::Automatic), 1u);
    EXPECT_EQ(ScanCodeSets().size(), 4u);
    EXPECT_EQ(sim::Suspend(), 1u);
    EXPECT_EQ(sim::UnlockSession(), 1u);
    EXPECT_EQ(sim::LogOn(), 1u);
    EXPECT_EQ(ScanCodeSets().size(), 4u);
}

DWORD PanelOrientation() {
    return sim::Displays().at(0).mode.orientation;
}

// On a tablet platform before Windows 8 (the default machine), outside tablet mode.
TEST_F(LumoControllerTest, ResumeWaitsASecondThenTurnsThePanelToLandscape) {
    Start();
    ASSERT_TRUE(Running());
    EXPECT_EQ(PanelOrientation(), 0u);
    ASSERT_EQ(qvqRotateDisplay(DESKTOP_CFG_SINGLE, 1), 0);
    auto before = GetTickCount64();
    EXPECT_EQ(sim::Resume(sim::Wake::Automatic), 1u);
    EXPECT_GE(GetTickCount64() - before, 3000u); // one second, then the check's own two
    EXPECT_EQ(PanelOrientation(), 0u);
    EXPECT_EQ(ScanCodeSets().size(), 2u);
}

TEST_F(LumoControllerTest, UnlockAndLogonTurnThePanelToLandscapeWithoutTheResumeWait) {
    Start();
    ASSERT_TRUE(Running());
    for (auto change : {&sim::UnlockSession, &sim::LogOn}) {
        ASSERT_EQ(qvqRotateDisplay(DESKTOP_CFG_SINGLE, 1), 0);
        auto before = GetTickCount64();
        EXPECT_EQ(change(), 1u);
        EXPECT_GE(GetTickCount64() - before, 2000u);
        EXPECT_EQ(PanelOrientation(), 0u);
    }
    // Locking changes nothing; in tablet mode the panel keeps its orientation.
    ASSERT_EQ(qvqRotateDisplay(DESKTOP_CFG_SINGLE, 1), 0);
    EXPECT_EQ(sim::LockSession(), 1u);
    EXPECT_EQ(PanelOrientation(), 1u);
    sim::SetFrameworkValue(L"Docked.State", _variant_t(LONG{0x04}));
    EXPECT_EQ(sim::UnlockSession(), 1u);
    EXPECT_EQ(PanelOrientation(), 1u);
    EXPECT_EQ(ScanCodeSets().size(), 1u); // set at start only
}

TEST_F(LumoControllerTest, LogOffWritesTheQueuedLogBeforeTheProcessEnds) {
    CreateDirectoryW(L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog", nullptr);
    // The log's queued writer is given its time in real time: no wait of the controller is on this road.
    sim::SetClockRate(1.0);
    sim::SetFrameworkValue(L"Platform.IsTablet", _variant_t(VARIANT_FALSE, VT_BOOL));
    Start();
    ASSERT_TRUE(Running());
    ASSERT_TRUE(sim::PressKey(Hotkey::LumoController::SCANCODE_VOLUME_UP, 0xAF));
    WaitUntil([] { return !sim::NotificationsShown().empty(); });
    // Windows ends the process right after WM_ENDSESSION: what was logged is in the file by then.
    EXPECT_EQ(sim::LogOff(), 1u);
    auto log = sim::ReadFile(L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog\\LumoController.log");
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(
        log->find("|Hotkey::LumoController::CHotkeyHandler::HandleKeyPress|scanCode: 0030, vkCode: 00AF"),
        std::string::npos);
    EXPECT_EQ(Wait(), 0);
}

// The log's writer thread cannot get to the file on its own: the lines it holds reach the file only because
// the end of the session hands them over while the window still handles WM_ENDSESSION. Answers what failed.
std::string EndOfSessionWritesTheQueuedLines(LumoControllerTest& test) {
    CreateDirectoryW(L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog", nullptr);
    // The writer thread is given its time in real time, as in the log-off test above.
    sim::SetClockRate(1.0);
    sim::SetFrameworkValue(L"Platform.IsTablet", _variant_t(VARIANT_FALSE, VT_BOOL));
    if (!test.StartProgram())
        return "the program did not start";
    // Once the start-up lines are written, the writer thread started for the key's lines waits for the log
    // file's mutex first: it is held there.
    WaitUntil([] { return sim::RunningThreadCount() == 0; });
    sim::HoldCall("WaitForMultipleObjects", 1);
    if (!sim::PressKey(Hotkey::LumoController::SCANCODE_VOLUME_UP, 0xAF))
        return "the key press was not posted";
    const bool writerHeld = sim::WaitForHeldCall("WaitForMultipleObjects", 10s);
    WaitUntil([] { return !sim::NotificationsShown().empty(); });
    // The handing over waits for the writer thread; the first sleep of that wait is held.
    sim::HoldCall("Sleep", 1);
    auto logOff = std::async(std::launch::async, [] { return sim::LogOff(); });
    const bool handingOver = sim::WaitForHeldCall("Sleep", 10s);
    const bool windowAlive = IsWindow(test.Window()) != FALSE; // still in WM_ENDSESSION
    sim::ReleaseHeldCall("WaitForMultipleObjects");
    sim::ReleaseHeldCall("Sleep");
    if (logOff.wait_for(30s) != std::future_status::ready || logOff.get() != 1u)
        return "the log-off did not close the window";
    // Windows ends the process right after WM_ENDSESSION: what was logged is in the file by then.
    auto log = sim::ReadFile(L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog\\LumoController.log");
    const bool written =
        log &&
        log->find("|Hotkey::LumoController::CHotkeyHandler::HandleKeyPress|scanCode: 0030, vkCode: 00AF") !=
            std::string::npos;
    if (test.WaitProgram() != 0)
        return "the program's exit code";
    if (!writerHeld)
        return "the key's lines were not queued";
    if (!handingOver || !windowAlive)
        return "WM_ENDSESSION did not hand the queued lines over";
    return written ? std::string() : "the key's lines are not in the file";
}

// In a process of its own, whose log still queues its lines (the first end of a session hands the queue over
// for good).
TEST_F(LumoControllerTest, EndOfSessionWritesTheQueuedLinesBeforeTheWindowCloses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = EndOfSessionWritesTheQueuedLines(*this);
            std::fprintf(stderr, "%s\n", failure.empty() ? "written" : failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "written");
}

// A hung audio service and a hung brightness provider cost the controller their bounded waits, no more.
TEST_F(LumoControllerTest, HungServicesDoNotHoldUpTheController) {
    sim::AudioService().SetMode(sim::AudioServiceMode::Hung);
    sim::PanelBrightness panel;
    panel.hung = true;
    sim::SetPanelBrightness(panel);
    Start();
    ASSERT_TRUE(Running());
    sim::SetFrameworkValue(L"HotKeys.LastHotKey", _variant_t(LONG{624}));
    ASSERT_TRUE(sim::PressKey(kHotkeyScanCode, 0xFF));
    WaitUntil([] { return !sim::AudioService().Requests().empty(); });
    sim::SetFrameworkValue(L"HotKeys.LastHotKey", _variant_t(LONG{439}));
    ASSERT_TRUE(sim::PressKey(kHotkeyScanCode, 0xFF));
    ASSERT_TRUE(sim::PressKey(Hotkey::LumoController::SCANCODE_VOLUME_UP, 0xAF));
    EXPECT_EQ(Exit(), 0);
    EXPECT_EQ(sim::AudioService().Requests(), std::vector<std::string>{"GETFUNCTION 1"});
    auto shown = sim::NotificationsShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].level, 0); // the brightness could not be read
    EXPECT_TRUE(shown[0].iconHigh.ends_with(L"\\BrightnessUp.ico"));
    EXPECT_TRUE(shown[1].iconHigh.ends_with(L"\\VolumeHigh.ico"));
}

TEST_F(LumoControllerTest, LogOffEndsTheProgram) {
    Start();
    ASSERT_TRUE(Running());
    EXPECT_EQ(sim::LogOff(), 1u);
    EXPECT_EQ(Wait(), 0);
}

// Hotkey id x status x Windows version x notification component present.
struct HotkeyCase {
    const char* name;
    LONG hotkey;
    bool win8;
    bool notification;
    sim::NotificationShown::Kind kind;
    int shown; // displays expected
    std::wstring message;
    int level;
};
void PrintTo(const HotkeyCase& c, std::ostream* os) {
    *os << c.name;
}

class HotkeyTable : public LumoControllerTest, public ::testing::WithParamInterface<HotkeyCase> {};

TEST_P(HotkeyTable, ShowsTheDisplayOfTheHotkey) {
    const auto& c = GetParam();
    if (c.win8)
        sim::SetWindowsVersion(6, 3, 0, 9600);
    if (!c.notification)
        sim::SetNotificationComponent(sim::NotificationComponentMode::Absent);
    Start();
    ASSERT_TRUE(Running());
    PressHotkey(c.hotkey);
    auto shown = sim::NotificationsShown();
    ASSERT_EQ(static_cast<int>(shown.size()), c.shown);
    if (!c.shown)
        return;
    EXPECT_EQ(shown[0].kind, c.kind);
    if (c.kind == sim::NotificationShown::Notice) {
        EXPECT_EQ(shown[0].title, L"Ambient Light Sensor");
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_TRUE(shown[0].icon.ends_with(L"\\LumoController.ico"));
        EXPECT_TRUE(sim::FileExists(shown[0].icon));
        EXPECT_TRUE(shown[0].program.empty());
    } else {
        EXPECT_EQ(shown[0].level, c.level);
        EXPECT_TRUE(shown[0].iconLow.ends_with(L"\\BrightnessDown.ico"));
        EXPECT_TRUE(shown[0].iconHigh.ends_with(L"\\BrightnessUp.ico"));
    }
}

const auto N = sim::NotificationShown::Notice;
const auto L = sim::NotificationShown::Level;
INSTANTIATE_TEST_SUITE_P(
    Hotkeys, HotkeyTable,
    ::testing::Values(
        HotkeyCase{"AmbientLightEnabled", 425 | (1 << 16), false, true, N, 1, L"Status: Enabled", 0},
        HotkeyCase{"AmbientLightDisabled", 425, false, true, N, 1, L"Status: Disabled", 0},
        HotkeyCase{"AmbientLightOnWindows8", 425 | (2 << 16), true, true, N, 1, L"Status: Disabled", 0},
        HotkeyCase{"AmbientLightWithoutComponent", 425 | (1 << 16), false, false, N, 0, L"", 0},
        HotkeyCase{"BrightnessDown", 438, false, true, L, 1, L"", 50},
        HotkeyCase{"BrightnessUp", 439, false, true, L, 1, L"", 50},
        HotkeyCase{"BrightnessOnWindows8", 439, true, true, L, 0, L"", 0},
        HotkeyCase{"BrightnessWithoutComponent", 438, false, false, L, 0, L"", 0},
        HotkeyCase{"UnknownHotkey", 999, false, true, L, 0, L"", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LumoControllerTest, ViewerAndPowerOptionsStartByTheirPaths) {
    Start();
    ASSERT_TRUE(Running());
    PressHotkey(305);
    Start();
    ASSERT_TRUE(Running());
    PressHotkey(414);
    auto launches = sim::ShellLaunches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].file, L"C:\\Program Files (x86)\\Qv\\Ondrel\\Merrow.exe");
    EXPECT_FALSE(launches[0].succeeded); // the viewer is not installed
    EXPECT_EQ(launches[0].showCommand, SW_SHOWNORMAL);
    EXPECT_EQ(launches[1].file, L"C:\\Windows\\system32\\powercfg.cpl");
    EXPECT_TRUE(launches[1].succeeded);
}

// Volume keys: scan code x volume x mute -> level shown and icons.
struct VolumeCase {
    const char* name;
    UINT scanCode;
    float volume;
    bool muted;
    int level;
    const wchar_t* iconLow;
    const wchar_t* iconHigh;
};
void PrintTo(const VolumeCase& c, std::ostream* os) {
    *os << c.name;
}
class VolumeTable : public LumoControllerTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeTable, ShowsTheVolumeLevel) {
    const auto& c = GetParam();
    sim::SetAudioEndpoint({true, c.volume, c.muted});
    Start();
    ASSERT_TRUE(Running());
    sim::PressKey(c.scanCode, 0xAD);
    ASSERT_EQ(Exit(), 0);
    auto shown = sim::NotificationsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, sim::NotificationShown::Level);
    EXPECT_EQ(shown[0].level, c.level);
    EXPECT_TRUE(shown[0].iconLow.ends_with(c.iconLow));
    EXPECT_TRUE(shown[0].iconHigh.ends_with(c.iconHigh));
}

INSTANTIATE_TEST_SUITE_P(
    Volume, VolumeTable,
    ::testing::Values(VolumeCase{"DownAtZero", 0x2E, 0.0f, false, 0, L"VolumeLow.ico", L"VolumeHigh.ico"},
                      VolumeCase{"UpAt99", 0x30, 0.99f, false, 100, L"VolumeLow.ico", L"VolumeHigh.ico"},
                      VolumeCase{"UpAtHalf", 0x30, 0.5f, false, 52, L"VolumeLow.ico", L"VolumeHigh.ico"},
                      VolumeCase{"MuteWhileMuted", 0x20, 0.5f, true, 0, L"VolumeMute.ico", L"VolumeMute.ico"},
                      VolumeCase{"MuteWhileNotMuted", 0x20, 0.5f, false, 48, L"VolumeLow.ico",
                                 L"VolumeHigh.ico"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LumoControllerTest, VolumeDisplaysAreNotShownOnWindows8) {
    sim::SetWindowsVersion(6, 2, 0, 9200);
    Start();
    ASSERT_TRUE(Running());
    sim::PressKey(0x30, 0xAF);
    sim::PressKey(0x42, 0x00); // not a key of the controller
    ASSERT_EQ(Exit(), 0);
    EXPECT_TRUE(sim::NotificationsShown().empty());
}

// Brightness levels: the panel's steps and its current value -> percentage.
struct BrightnessCase {
    const char* name;
    std::vector<std::uint8_t> levels;
    std::uint8_t current;
    bool present;
    DWORD percent;
};
void PrintTo(const BrightnessCase& c, std::ostream* os) {
    *os << c.name;
}
class BrightnessTable : public SimTest, public ::testing::WithParamInterface<BrightnessCase> {
protected:
    // The handler's start-up waits (the landscape check of a tablet platform) pass on the machine clock.
    void SetUp() override { sim::SetClockRate(1000.0); }
};

TEST_P(BrightnessTable, AnswersThePercentage) {
    const auto& c = GetParam();
    sim::PanelBrightness panel;
    panel.present = c.present;
    panel.levels = c.levels;
    panel.current = c.current;
    sim::SetPanelBrightness(panel);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    {
        Hotkey::LumoController::CHotkeyHandler handler(GetModuleHandleW(nullptr));
        EXPECT_EQ(handler.GetHotkeyDataBrightness(), c.percent);
    }
    CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(
    Brightness, BrightnessTable,
    ::testing::Values(
        BrightnessCase{"SixthOfElevenSteps", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 50, true, 50},
        BrightnessCase{"LastStep", {5, 30, 100}, 100, true, 100},
        BrightnessCase{"NoMatchIsTheRawValue", {5, 30, 100}, 42, true, 42},
        BrightnessCase{"SingleStep", {70}, 70, true, 100},
        BrightnessCase{"NoPanel", {0, 50, 100}, 50, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Pipe replies: the service's mode and microphone value -> the answers and the requests sent.
struct PipeCase {
    const char* name;
    sim::AudioServiceMode mode;
    std::optional<int> microphone;
    HRESULT getResult;
    DWORD value;
    std::vector<std::string> requests;
};
void PrintTo(const PipeCase& c, std::ostream* os) {
    *os << c.name;
}
class PipeTable : public SimTest, public ::testing::WithParamInterface<PipeCase> {
protected:
    // A service that does not answer is given up after the bounded wait, on the machine clock. Only that
    // row runs the clock fast: at a raised rate a busy host could let the bound pass before an answer.
    void SetUp() override {
        if (GetParam().mode == sim::AudioServiceMode::Hung)
            sim::SetClockRate(1000.0);
    }
};

TEST_P(PipeTable, TogglesTheMicrophone) {
    const auto& c = GetParam();
    sim::AudioService().SetMode(c.mode);
    if (c.microphone)
        sim::AudioService().SetFunction(1, *c.microphone);
    else
        sim::AudioService().RemoveFunction(1);
    CAudioCmd audio;
    DWORD value = 0;
    EXPECT_EQ(audio.GetFunction(&value), c.getResult);
    EXPECT_EQ(value, c.value);
    if (SUCCEEDED(c.getResult)) {
        EXPECT_EQ(audio.SetFunction(value == 1 ? 0 : 1), S_OK);
        EXPECT_EQ(sim::AudioService().Function(1), value == 1 ? 0 : 1);
    }
    EXPECT_EQ(sim::AudioService().Requests(), c.requests);
    // The service may identify the user, never act as the user.
    for (int level : sim::AudioService().RequestImpersonationLevels())
        EXPECT_EQ(level, 1);
}

const DWORD kNone = static_cast<DWORD>(-1);
INSTANTIATE_TEST_SUITE_P(
    Pipe, PipeTable,
    ::testing::Values(
        PipeCase{
            "MicrophoneOn", sim::AudioServiceMode::Normal, 1, S_OK, 1, {"GETFUNCTION 1", "SETFUNCTION 1 0"}},
        PipeCase{
            "MicrophoneOff", sim::AudioServiceMode::Normal, 0, S_OK, 0, {"GETFUNCTION 1", "SETFUNCTION 1 1"}},
        PipeCase{"UnknownFunction",
                 sim::AudioServiceMode::Normal,
                 std::nullopt,
                 E_INVALIDARG,
                 kNone,
                 {"GETFUNCTION 1"}},
        PipeCase{"NoPipe", sim::AudioServiceMode::Absent, 1, E_FAIL, kNone, {}},
        PipeCase{"EmptyReply", sim::AudioServiceMode::Silent, 1, E_FAIL, kNone, {"GETFUNCTION 1"}},
        PipeCase{"ServiceHangs", sim::AudioServiceMode::Hung, 1, E_FAIL, kNone, {"GETFUNCTION 1"}},
        PipeCase{"MalformedReply", sim::AudioServiceMode::Malformed, 1, E_FAIL, kNone, {"GETFUNCTION 1"}},
        PipeCase{"PipeStaysBusy", sim::AudioServiceMode::Busy, 1, E_FAIL, kNone, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every instance of the pipe serves another client: the request waits for a free one.
TEST_F(LumoControllerTest, BusyPipeIsWaitedFor) {
    sim::AudioService().SetFunction(1, 1);
    sim::AudioService().SetMode(sim::AudioServiceMode::Busy);
    // The answering service at real speed: at a raised rate a busy host could let the bounded wait for
    // the reply pass first.
    sim::SetClockRate(1.0);
    sim::HoldCall("WaitNamedPipeW", 1);
    auto get = std::async(std::launch::async, [] {
        CAudioCmd audio;
        DWORD value = 0;
        HRESULT hr = audio.GetFunction(&value);
        return std::make_pair(hr, value);
    });
    EXPECT_TRUE(sim::WaitForHeldCall("WaitNamedPipeW", 10s));
    sim::AudioService().SetMode(sim::AudioServiceMode::Normal);
    sim::ReleaseHeldCall("WaitNamedPipeW");
    ASSERT_EQ(get.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(get.get(), std::make_pair(S_OK, DWORD{1}));
    EXPECT_EQ(sim::AudioService().Requests(), std::vector<std::string>{"GETFUNCTION 1"});
}

TEST_F(LumoControllerTest, PositiveResultCodesOfTheServiceAreFailures) {
    sim::AudioService().SetFunction(1, 1);
    // Through the hotkey: the microphone is not touched (each command's answer: the table below).
    sim::AudioService().SetResultCode(5);
    Start();
    ASSERT_TRUE(Running());
    PressHotkey(624);
    EXPECT_EQ(sim::AudioService().Requests().back(), "GETFUNCTION 1");
    EXPECT_EQ(sim::AudioService().Function(1), std::optional<int>(1));
}

// The service's result code -> what each command answers: 0 without a value is no answer to a get.
TEST_F(LumoControllerTest, ResultCodesOfTheServiceAnswerEachCommand) {
    struct Row {
        long code;
        HRESULT get;
        HRESULT set;
    };
    const Row rows[] = {{0, E_NOTIMPL, S_OK},
                        {1, E_FAIL, E_FAIL},
                        {0x7FFFFFFF, E_FAIL, E_FAIL},
                        {static_cast<long>(E_ACCESSDENIED), E_ACCESSDENIED, E_ACCESSDENIED}};
    sim::AudioService().SetFunction(1, 1);
    CAudioCmd audio;
    // The answering service at real speed: at a raised rate a busy host could let the bounded wait for
    // the reply pass first.
    sim::SetClockRate(1.0);
    for (const Row& row : rows) {
        sim::AudioService().SetResultCode(row.code);
        DWORD value = 0;
        EXPECT_EQ(audio.GetFunction(&value), row.get) << row.code;
        EXPECT_EQ(value, kNone) << row.code;
        EXPECT_EQ(audio.SetFunction(0), row.set) << row.code;
    }
    EXPECT_EQ(sim::AudioService().Function(1), std::optional<int>(1));
}

// A handler made on the test's thread: each scan code of the key-press message, and one it does not know.
struct ScanCodeCase {
    const char* name;
    DWORD scanCode;
    HRESULT result;
    size_t shown; // displays
};
void PrintTo(const ScanCodeCase& c, std::ostream* os) {
    *os << c.name;
}
class ScanCodes : public SimTest, public ::testing::WithParamInterface<ScanCodeCase> {
protected:
    void SetUp() override {
        sim::SetClockRate(1000.0);
        CoInitialize(nullptr);
    }
    void TearDown() override { CoUninitialize(); }
};

TEST_P(ScanCodes, AreAnsweredByTheirHandling) {
    const ScanCodeCase& c = GetParam();
    sim::SetFrameworkValue(L"HotKeys.LastHotKey", _variant_t(LONG{0})); // no action
    Hotkey::LumoController::CHotkeyHandler handler(GetModuleHandleW(nullptr));
    ASSERT_EQ(handler.GetConstructionResult(), S_OK);
    EXPECT_EQ(handler.HandleKeyPress(c.scanCode, 0xFF), c.result);
    EXPECT_EQ(sim::NotificationsShown().size(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanCodes,
    ::testing::Values(ScanCodeCase{"Hotkey", 1, S_OK, 0}, ScanCodeCase{"Mute", 0x20, S_OK, 1},
                      ScanCodeCase{"VolumeDown", 0x2E, S_OK, 1}, ScanCodeCase{"VolumeUp", 0x30, S_OK, 1},
                      ScanCodeCase{"Zero", 0, E_FAIL, 0}, ScanCodeCase{"NextToMute", 0x21, E_FAIL, 0},
                      ScanCodeCase{"TheBiosScanCode", 0x6E, E_FAIL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LumoControllerTest, MicrophoneHotkeyTogglesThroughThePipe) {
    sim::AudioService().SetFunction(1, 1);
    Start();
    ASSERT_TRUE(Running());
    PressHotkey(624);
    EXPECT_EQ(sim::AudioService().Requests(), (std::vector<std::string>{"GETFUNCTION 1", "SETFUNCTION 1 0"}));
}

TEST_F(LumoControllerTest, IconFileInTheTemporaryFolderIsReused) {
    Start();
    ASSERT_TRUE(Running());
    Exit();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    {
        Hotkey::LumoController::CHotkeyHandler handler(GetModuleHandleW(nullptr));
        std::wstring path = handler.GetIconFile(IDI_VOLUME_MUTE, L"VolumeMute.ico");
        ASSERT_FALSE(path.empty());
        auto written = sim::ReadFile(path);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->substr(0, 4), std::string("\0\0\1\0", 4));
        sim::WriteFile(path, "kept");
        EXPECT_EQ(handler.GetIconFile(IDI_VOLUME_MUTE, L"VolumeMute.ico"), path);
        EXPECT_EQ(sim::ReadFile(path), std::optional<std::string>("kept"));
        EXPECT_TRUE(handler.GetIconFile(999, L"Missing.ico").empty());
    }
    CoUninitialize();
}

// One image of an icon file as the notification component reads it.
struct IconImage {
    int size = 0;
    int opaque = 0;                   // pixels with alpha
    int red = 0, green = 0, blue = 0; // opaque pixels whose colour is clearly that channel's
    int yellow = 0;
    bool maskMatchesAlpha = true;
};

std::vector<IconImage> ReadIconFile(const std::string& file) {
    auto u16 = [&file](size_t at) {
        return static_cast<unsigned>(static_cast<BYTE>(file.at(at)) | static_cast<BYTE>(file.at(at + 1))
                                                                          << 8);
    };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<IconImage> images;
    if (file.size() < 6 || u16(0) != 0 || u16(2) != 1)
        return images;
    for (unsigned i = 0; i < u16(4); ++i) {
        const size_t entry = 6 + 16 * i;
        IconImage image;
        image.size = static_cast<BYTE>(file.at(entry));
        EXPECT_EQ(u16(entry + 6), 32u); // bits per pixel
        const size_t at = u32(entry + 12);
        EXPECT_EQ(u32(at), 40u);
        EXPECT_EQ(u32(at + 4), static_cast<unsigned>(image.size));
        EXPECT_EQ(u32(at + 8), static_cast<unsigned>(image.size * 2));
        const size_t pixels = at + 40;
        const size_t mask = pixels + static_cast<size_t>(image.size * image.size * 4);
        const size_t stride = static_cast<size_t>((image.size + 31) / 32 * 4);
        EXPECT_EQ(at + u32(entry + 8), mask + stride * static_cast<size_t>(image.size));
        for (int p = 0; p < image.size * image.size; ++p) {
            const BYTE b = static_cast<BYTE>(file.at(pixels + 4 * p)),
                       g = static_cast<BYTE>(file.at(pixels + 4 * p + 1)),
                       r = static_cast<BYTE>(file.at(pixels + 4 * p + 2)),
                       a = static_cast<BYTE>(file.at(pixels + 4 * p + 3));
            const int row = p / image.size, column = p % image.size;
            const bool maskBit =
                static_cast<BYTE>(file.at(mask + stride * row + column / 8)) & (0x80 >> (column % 8));
            image.maskMatchesAlpha = image.maskMatchesAlpha && (maskBit == (a == 0));
            if (a < 128)
                continue;
            ++image.opaque;
            image.red += r > 0xB0 && g < 0x60 && b < 0x60;
            image.green += g > r + 0x30 && g > b + 0x30;
            image.blue += b > r + 0x40 && b > g + 0x20;
            image.yellow += r > 0xE0 && g > 0xB0 && b < 0x60;
        }
        images.push_back(image);
    }
    return images;
}

TEST_F(LumoControllerTest, IconFilesShowWhatEachStandsFor) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    std::map<UINT, std::vector<IconImage>> icons;
    std::set<std::string> files;
    {
        Hotkey::LumoController::CHotkeyHandler handler(GetModuleHandleW(nullptr));
        for (auto [id, name] :
             std::vector<std::pair<UINT, const wchar_t*>>{{IDI_LUMOCONTROLLER, L"LumoController.ico"},
                                                          {IDI_BRIGHTNESS_DOWN, L"BrightnessDown.ico"},
                                                          {IDI_BRIGHTNESS_UP, L"BrightnessUp.ico"},
                                                          {IDI_VOLUME_HIGH, L"VolumeHigh.ico"},
                                                          {IDI_VOLUME_LOW, L"VolumeLow.ico"},
                                                          {IDI_VOLUME_MUTE, L"VolumeMute.ico"}}) {
            auto file = sim::ReadFile(handler.GetIconFile(id, name));
            ASSERT_TRUE(file.has_value()) << id;
            files.insert(*file);
            icons[id] = ReadIconFile(*file);
            ASSERT_EQ(icons[id].size(), 2u) << id;
            EXPECT_EQ(icons[id][0].size, 32) << id;
            EXPECT_EQ(icons[id][1].size, 16) << id;
            for (const auto& image : icons[id]) {
                EXPECT_TRUE(image.maskMatchesAlpha) << id << " " << image.size;
                EXPECT_GT(image.opaque, image.size * image.size / 20) << id << " " << image.size;
                EXPECT_LT(image.opaque, image.size * image.size)
                    << id << " " << image.size; // a shape, not a tile
            }
        }
    }
    CoUninitialize();
    EXPECT_EQ(files.size(), 6u); // six different pictures
    const auto& big = [&icons](UINT id) { return icons[id][0]; };
    EXPECT_GT(big(IDI_LUMOCONTROLLER).blue, 100);                                      // the blue key cap
    EXPECT_GT(big(IDI_LUMOCONTROLLER).yellow, 20);                                     // with its bolt
    EXPECT_GT(big(IDI_BRIGHTNESS_UP).yellow, 200);                                     // a bright sun
    EXPECT_EQ(big(IDI_BRIGHTNESS_DOWN).yellow, 0);                                     // a dim one
    EXPECT_GT(big(IDI_BRIGHTNESS_UP).opaque, big(IDI_BRIGHTNESS_DOWN).opaque * 3 / 2); // and larger
    EXPECT_GT(big(IDI_VOLUME_HIGH).green, big(IDI_VOLUME_LOW).green * 2);              // more sound waves
    EXPECT_GT(big(IDI_VOLUME_LOW).green, 10);
    EXPECT_EQ(big(IDI_VOLUME_MUTE).green, 0); // none when muted
    EXPECT_GT(big(IDI_VOLUME_MUTE).red, 40);  // but a red cross
    EXPECT_EQ(big(IDI_VOLUME_HIGH).red, 0);
}

} // namespace

namespace {

TEST_F(LumoControllerTest, LogsTheKeyPressTheHotkeyAndTheRetries) {
    // The process's log may have been made on an earlier test's machine: its folder is made here, and
    // its entries are written directly, so that all of them reach this machine's file.
    CreateDirectoryW(L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog", nullptr);
    GetLog()->FlushQueuedWrites();
    sim::FailCall("VoskCommand.Set", 1, 0x80004005);
    Start();
    ASSERT_TRUE(Running());
    PressHotkey(425 | (1 << 16));
    auto log = sim::ReadFile(L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog\\LumoController.log");
    ASSERT_TRUE(log.has_value());
    for (const char* line :
         {"|Hotkey::LumoController::CHotkeyHandler::SetHotkeySingleScanCode|Exception occurred when call "
          "HotKeys.SingleScanCode: 0x80004005",
          "|Hotkey::LumoController::CHotkeyHandler::SetHotkeySingleScanCode|Retry HotKeys.SingleScanCode # 2",
          "Set hotkey single scan code passed after retry 2 times",
          "|Hotkey::LumoController::CHotkeyHandler::HandleKeyPress|scanCode: 0001, vkCode: 00FF",
          "|Hotkey::LumoController::CHotkeyHandler::ProcessHotkeySingleScanCode|hotkeyID: 425"})
        EXPECT_NE(log->find(line), std::string::npos) << line;
}

} // namespace
