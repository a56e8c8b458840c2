// The hotkey handler on a convertible: rotation, dock and bezel events, the ScreenControl settings, the BIOS
// event subscriptions and the smart-adapter notices, on the simulated notebook.
#include "HotkeyHandler.h"
#include "LumoController.h"
#include "Resource.h"
#include "ScreenControl.h"
#include "qvProcess.h"

#include "qv_test.h"

#include <Pivotra.h>
#include <qvLogListenerFile.h>
#include <qvwinmain.h>
#include <sim/display.h>
#include <sim/files.h>
#include <sim/framework.h>
#include <sim/neighbours.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/running_processes.h>
#include <sim/setup_state.h>
#include <sim/threads.h>
#include <sim/windows_version.h>
#include <sim/wmi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

using namespace std::chrono_literals;
using Hotkey::LumoController::CHotkeyHandler;

namespace {

// Per-user ScreenControl key that the handler reads and writes; these tests use its
// AutomaticScreenRotationEnabled, TabletModeEnabled and LastScreenOrientation values.
constexpr const wchar_t* kUserKey = L"HKCU\\SOFTWARE\\Morvane\\Ondrel\\ScreenControl";
// Policy copy of AutomaticScreenRotationEnabled. The rotation table shows it is consulted only
// when the user value is absent or empty; a user "True" wins over a policy "False".
constexpr const wchar_t* kPolicyKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Ondrel\\ScreenControl";
// Registered as a program in each SetUp so that smart-adapter notices can start it; notices and
// started programs are compared against this exact path.
constexpr const wchar_t* kWattlen = L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe";

// Dock-state bits.
constexpr LONG kDocked = 0x01;
// Tablet bit: the handler records TabletModeEnabled as "True" only when this is set and kDocked is
// clear.
constexpr LONG kTablet = 0x04;
// With kTablet, a dock event turns the panel to landscape (0) instead of 2, while rotation events
// still follow their data.
constexpr LONG kDetachable = 0x08;
// Packs an orientation into bits 4 and up of the dock state. For example, Orientation(1) is 0x10,
// so kTablet | Orientation(1) is 0x14; the lock-button tests set it to the panel's orientation.
constexpr LONG Orientation(LONG o) {
    return o << 4;
}

// Mode orientation of the first simulated display; at() throws if there is none. In these tests 0
// is landscape and the other values are 1 to 3.
DWORD PanelOrientation() {
    return sim::Displays().at(0).mode.orientation;
}

// A handler made on the test's thread (a single-threaded apartment), as the program makes it.
class TabletTest : public SimTest {
protected:
    // CoInitialize with no reserved pointer makes the test thread a single-threaded apartment, the
    // kind of thread the handler's deliveries are dispatched on (see DispatchPendingMessages).
    void SetUp() override {
        sim::SetClockRate(1000.0);
        sim::RegisterProgram(kWattlen);
        CoInitialize(nullptr);
    }
    // The handler is destroyed before CoUninitialize so that its subscriptions and COM objects are
    // released while the apartment still exists.
    void TearDown() override {
        m_handler.reset();
        CoUninitialize();
    }
    // The handler is created lazily on first use. Tests can therefore write registry and framework
    // values first, and the constructor sees them: StartChecks shows that construction subscribes
    // to events and may turn the panel.
    CHotkeyHandler& Handler() {
        if (!m_handler)
            m_handler = std::make_unique<CHotkeyHandler>(GetModuleHandleW(nullptr));
        return *m_handler;
    }
    // Docked.State is the framework value the handler reads for the kDocked, kTablet, kDetachable
    // and orientation bits.
    static void SetDockState(LONG bits) { sim::SetFrameworkValue(L"Docked.State", _variant_t(bits)); }
    // Turns the panel through Pivotra, as an earlier rotation would have left it.
    static void TurnPanel(DWORD orientation) {
        // A fatal assertion in this void helper returns only from the helper, so the calling test
        // goes on even if the turn failed.
        ASSERT_EQ(qvqRotateDisplay(DESKTOP_CFG_SINGLE, orientation), 0);
        ASSERT_EQ(PanelOrientation(), orientation);
    }
    // Returns nullopt when the value is absent, which the tests use to tell "never written" from
    // an empty string.
    static std::optional<std::wstring> UserText(const wchar_t* name) {
        return sim::GetRegistryString(kUserKey, name);
    }

    // Owned here so tests can destroy the handler mid-test and check that its subscriptions are
    // cancelled.
    std::unique_ptr<CHotkeyHandler> m_handler;
};

// ---- Rotation events ----

struct RotationCase {
    // Used both as the gtest instance name and by PrintTo.
    const char* name;
    // Values 1 to 4 turn the panel to eventData − 1 (3 gives 2, 1 gives 0). The values 0, 255 and
    // 7 leave it at landscape.
    LONG eventData;
    // nullopt means the value is not written at all, which the table treats differently from an
    // empty string.
    std::optional<std::wstring> userAsr;   // "AutomaticScreenRotationEnabled" of the user
    std::optional<std::wstring> policyAsr; // and of the policy key
    LONG dockBits;
    // Expected orientation; the panel starts at 0, so an expected 0 also means "not turned".
    DWORD orientation; // of the panel afterwards
};
// Lets gtest print a case by its name instead of by its raw bytes.
void PrintTo(const RotationCase& c, std::ostream* os) {
    *os << c.name;
}

class RotationEvents : public TabletTest, public ::testing::WithParamInterface<RotationCase> {};

// The settings and dock state are written before the handler exists, so its start-up runs with
// this case's state.
TEST_P(RotationEvents, TurnThePanel) {
    const RotationCase& c = GetParam();
    if (c.userAsr)
        sim::SetRegistryString(kUserKey, L"AutomaticScreenRotationEnabled", *c.userAsr);
    if (c.policyAsr)
        sim::SetRegistryString(kPolicyKey, L"AutomaticScreenRotationEnabled", *c.policyAsr);
    SetDockState(c.dockBits);
    // Constructs the handler here, before the event, so that any start-up turn happens first and
    // the event then goes to an already started handler.
    Handler();
    _variant_t data(c.eventData);
    // Id 9 is the only id ProcessScreenRotationEvent accepts;
    // RotationEventWithoutDataOrOfAnotherIdIsRefused shows that id 1 is refused.
    EXPECT_EQ(Handler().ProcessScreenRotationEvent(9, &data), S_OK);
    EXPECT_EQ(PanelOrientation(), c.orientation);
    // Every rotation event records TabletModeEnabled. For example, kTablet | kDetachable (0x0C)
    // gives "True", while kTablet | kDocked (0x05) and 0 give "False".
    EXPECT_EQ(
        UserText(L"TabletModeEnabled"),
        std::optional<std::wstring>((c.dockBits & kTablet) && !(c.dockBits & kDocked) ? L"True" : L"False"));
}

// Only the exact text "False" locks rotation ("false" still turns). An empty user value falls back
// to the policy, and empty in both keys counts as enabled. The last argument names each instance
// after its case.
INSTANTIATE_TEST_SUITE_P(Table, RotationEvents,
                         ::testing::Values(RotationCase{"Data3TurnsTo2", 3, {}, {}, kTablet, 2},
                                           RotationCase{"Data1IsLandscape", 1, {}, {}, kTablet, 0},
                                           RotationCase{"Data2", 2, {}, {}, kTablet, 1},
                                           RotationCase{"Data4", 4, {}, {}, kTablet, 3},
                                           RotationCase{"Detachable", 2, {}, {}, kTablet | kDetachable, 1},
                                           RotationCase{"Unresolved", 0, {}, {}, kTablet, 0},
                                           RotationCase{"NoAccelerometer", 255, {}, {}, kTablet, 0},
                                           RotationCase{"UnknownData", 7, {}, {}, kTablet, 0},
                                           RotationCase{"Docked", 3, {}, {}, kTablet | kDocked, 0},
                                           RotationCase{"NotTablet", 3, {}, {}, 0, 0},
                                           RotationCase{"AsrFalse", 3, L"False", {}, kTablet, 0},
                                           RotationCase{"AsrLowerCaseFalseIsOn", 3, L"false", {}, kTablet, 2},
                                           RotationCase{"AsrTrue", 3, L"True", L"False", kTablet, 2},
                                           RotationCase{"EmptyUserFallsBackToPolicy", 3, L"", L"False",
                                                        kTablet, 0},
                                           RotationCase{"PolicyAlone", 3, {}, L"False", kTablet, 0},
                                           RotationCase{"EmptyBothIsOn", 3, L"", L"", kTablet, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dock state as each read finds it: a rotation of data 1 to 4 reads it again just before turning.
struct ReReadCase {
    const char* name;
    LONG eventData;
    // Must not be empty: size() − 1 would wrap around and the index would go out of range.
    std::vector<LONG> reads; // the dock state at the first read, the second, ... (the last one stays)
    // Two reads for data 1 to 4 (one to decide, one just before turning) and one read for data 0
    // or 255.
    int readCount;
    DWORD orientation;
};
void PrintTo(const ReReadCase& c, std::ostream* os) {
    *os << c.name;
}

class DockStateReRead : public TabletTest, public ::testing::WithParamInterface<ReReadCase> {};

TEST_P(DockStateReRead, DecidesTheTurn) {
    const ReReadCase& c = GetParam();
    // Construction sees a plain tablet, and the counting source is installed only afterwards, so
    // reads made at start-up are not counted.
    SetDockState(kTablet);
    Handler();
    int count = 0;
    // Each read advances count, and min keeps repeating the last entry. With {kTablet, kTablet |
    // kDocked}, read 0 gives kTablet and reads 1 and later give the docked state.
    sim::SetFrameworkValueSource(L"Docked.State", [&c, &count] {
        const size_t at = std::min(static_cast<size_t>(count++), c.reads.size() - 1);
        return _variant_t(c.reads[at]);
    });
    _variant_t data(c.eventData);
    EXPECT_EQ(Handler().ProcessScreenRotationEvent(9, &data), S_OK);
    // Removing the source before the assertions means a later read cannot call a lambda that
    // refers to this test's locals after the test returns.
    sim::SetFrameworkValueSource(L"Docked.State", {});
    EXPECT_EQ(count, c.readCount);
    EXPECT_EQ(PanelOrientation(), c.orientation);
}

// The second read decides the turn: becoming docked or a notebook in the meantime cancels it,
// while merely adding kDetachable still turns to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, DockStateReRead,
    ::testing::Values(ReReadCase{"StillATablet", 3, {kTablet}, 2, 2},
                      ReReadCase{"DockedMeanwhile", 3, {kTablet, kTablet | kDocked}, 2, 0},
                      ReReadCase{"NotebookMeanwhile", 4, {kTablet, 0}, 2, 0},
                      ReReadCase{"TabletMeanwhile", 2, {kTablet, kTablet | kDetachable}, 2, 1},
                      ReReadCase{"UnresolvedReadsOnce", 0, {kTablet}, 1, 0},
                      ReReadCase{"NoAccelerometerReadsOnce", 255, {kTablet}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Null data, an id other than 9 and a non-integer variant (the text "3") are each refused with
// E_INVALIDARG, and the panel stays at 0.
TEST_F(TabletTest, RotationEventWithoutDataOrOfAnotherIdIsRefused) {
    SetDockState(kTablet);
    _variant_t data(3L);
    EXPECT_EQ(Handler().ProcessScreenRotationEvent(9, nullptr), E_INVALIDARG);
    EXPECT_EQ(Handler().ProcessScreenRotationEvent(1, &data), E_INVALIDARG);
    _variant_t text(L"3");
    EXPECT_EQ(Handler().ProcessScreenRotationEvent(9, &text), E_INVALIDARG);
    EXPECT_EQ(PanelOrientation(), 0u);
}

// In duplicate layout the rotation target is landscape. With the panel already at 0, no display
// change is requested at all.
TEST_F(TabletTest, DuplicateModeTargetsLandscape) {
    sim::BuildNotebookDisplays(1, sim::DesktopLayout::Duplicate);
    SetDockState(kTablet);
    _variant_t data(3L);
    Handler().ProcessScreenRotationEvent(9, &data);
    EXPECT_EQ(PanelOrientation(), 0u);
    EXPECT_TRUE(sim::DisplayChangeCalls().empty());
}

// ---- Dock events ----

struct DockCase {
    const char* name;
    LONG dockBits;
    std::optional<std::wstring> userAsr;
    // Valid saved values are 0 to 3; the table treats 5 (what an unlock writes) and 9 as no saved
    // orientation.
    std::optional<DWORD> saved; // "LastScreenOrientation"
    DWORD orientation;
};
void PrintTo(const DockCase& c, std::ostream* os) {
    *os << c.name;
}

class DockEvents : public TabletTest, public ::testing::WithParamInterface<DockCase> {};

// The panel is turned to 1 after construction, so every case starts from the same orientation
// whatever start-up did.
TEST_P(DockEvents, TurnThePanel) {
    const DockCase& c = GetParam();
    if (c.userAsr)
        sim::SetRegistryString(kUserKey, L"AutomaticScreenRotationEnabled", *c.userAsr);
    if (c.saved)
        sim::SetRegistryDword(kUserKey, L"LastScreenOrientation", *c.saved);
    SetDockState(kTablet); // no landscape turn at start
    Handler();
    TurnPanel(1);
    SetDockState(c.dockBits);
    // The simulated tick count must advance by at least the dock wait during the event.
    auto before = GetTickCount64();
    // Sleeps recorded before the event are counted so they can be cut off below, leaving only the
    // event's own sleeps.
    const size_t sleptBefore = sim::SleepsOfThread(GetCurrentThreadId()).size();
    EXPECT_EQ(Handler().ProcessDockEvent(), S_OK);
    EXPECT_GE(GetTickCount64() - before, (c.dockBits & kDocked) ? 1500u : 1000u);
    // One wait before the rotation: 1500 ms when docked, 1000 ms otherwise.
    auto slept = sim::SleepsOfThread(GetCurrentThreadId());
    slept.erase(slept.begin(), slept.begin() + static_cast<std::ptrdiff_t>(sleptBefore));
    EXPECT_EQ(slept, std::vector<std::uint32_t>{(c.dockBits & kDocked) ? 1500u : 1000u});
    EXPECT_EQ(PanelOrientation(), c.orientation);
}

// Without a lock: notebooks and detachables go to 0 and tablets to 2. With ASR "False", a tablet
// takes a valid saved value, otherwise 2, and a notebook ignores the saved value.
INSTANTIATE_TEST_SUITE_P(
    Table, DockEvents,
    ::testing::Values(DockCase{"NotebookIsLandscape", 0, {}, {}, 0},
                      DockCase{"DockedNotebook", kDocked, {}, {}, 0},
                      DockCase{"TabletIsUpsideDown", kTablet, {}, {}, 2},
                      DockCase{"DockedTablet", kTablet | kDocked, {}, {}, 2},
                      DockCase{"DetachableIsLandscape", kTablet | kDetachable, {}, {}, 0},
                      DockCase{"LockedTakesTheSaved", kTablet, L"False", 3u, 3},
                      DockCase{"LockedDetachableTakesTheSaved", kTablet | kDetachable, L"False", 1u, 1},
                      DockCase{"LockedWithoutSaved", kTablet, L"False", 5u, 2},
                      DockCase{"UnlockedIgnoresTheSaved", kTablet, {}, 3u, 2},
                      DockCase{"InvalidSavedCountsAsNone", kTablet, L"False", 9u, 2},
                      DockCase{"NotebookIgnoresTheSaved", 0, L"False", 3u, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The rotation-lock button ----

TEST_F(TabletTest, LockingSavesTheOrientationAndUnlockingReturnsToLandscape) {
    // The orientation bits match the panel's orientation after TurnPanel(1).
    SetDockState(kTablet | Orientation(1));
    Handler();
    TurnPanel(1);
    // Here the lock button carries an extra high bit, while other tests send plain 8553; both are
    // handled as the lock button.
    sim::SetFrameworkValue(L"HotKeys.LastButton", _variant_t(static_cast<LONG>(0x10000 | 8553)));
    // The first press locks: it writes ASR "False", saves the current orientation 1 and keeps it
    // in LastOrientWhenLocked, and leaves the panel where it is.
    EXPECT_EQ(Handler().ProcessBezelEvent(), S_OK);
    EXPECT_EQ(UserText(L"AutomaticScreenRotationEnabled"), std::optional<std::wstring>(L"False"));
    EXPECT_EQ(sim::GetRegistryDword(kUserKey, L"LastScreenOrientation"), std::optional<DWORD>(1));
    EXPECT_EQ(Handler().LastOrientWhenLocked(), 1u);
    EXPECT_EQ(PanelOrientation(), 1u);

    // The second press unlocks with orientation bits 0: it writes ASR "True", resets
    // LastScreenOrientation to 5 and turns the panel to 0.
    SetDockState(kTablet | Orientation(0));
    EXPECT_EQ(Handler().ProcessBezelEvent(), S_OK);
    EXPECT_EQ(UserText(L"AutomaticScreenRotationEnabled"), std::optional<std::wstring>(L"True"));
    EXPECT_EQ(sim::GetRegistryDword(kUserKey, L"LastScreenOrientation"), std::optional<DWORD>(5));
    EXPECT_EQ(PanelOrientation(), 0u);

    // One notice per press, in press order, each with an empty icon, title and program, in the
    // bezel slot.
    auto shown = sim::NotificationsShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, L"Auto-Rotation OFF");
    EXPECT_EQ(shown[1].message, L"Auto-Rotation ON");
    for (const auto& notice : shown) {
        EXPECT_EQ(notice.kind, sim::NotificationShown::Notice);
        EXPECT_EQ(notice.icon, L"");
        EXPECT_EQ(notice.title, L"");
        EXPECT_EQ(notice.program, L"");
        EXPECT_EQ(notice.slot, g_lBezelSlot);
    }
}

// Locked at 1, with both the panel and the dock bits at 1: the unlock still writes 5, but the
// panel is not moved.
TEST_F(TabletTest, UnlockingAtTheSavedOrientationLeavesThePanel) {
    sim::SetRegistryString(kUserKey, L"AutomaticScreenRotationEnabled", L"False");
    sim::SetRegistryDword(kUserKey, L"LastScreenOrientation", 1);
    SetDockState(kTablet | Orientation(1));
    Handler();
    TurnPanel(1);
    sim::SetFrameworkValue(L"HotKeys.LastButton", _variant_t(LONG{8553}));
    EXPECT_EQ(Handler().ProcessBezelEvent(), S_OK);
    EXPECT_EQ(PanelOrientation(), 1u);
    EXPECT_EQ(sim::GetRegistryDword(kUserKey, L"LastScreenOrientation"), std::optional<DWORD>(5));
}

// Another button in tablet mode, and the lock button in notebook or docked-notebook mode, return
// S_OK but write nothing and show nothing.
TEST_F(TabletTest, OtherButtonsAndTheNotebookModeDoNothing) {
    for (auto [button, bits] :
         std::vector<std::pair<LONG, LONG>>{{8552, kTablet}, {8553, 0}, {8553, kDocked}}) {
        SetDockState(bits);
        sim::SetFrameworkValue(L"HotKeys.LastButton", _variant_t(button));
        EXPECT_EQ(Handler().ProcessBezelEvent(), S_OK);
    }
    sim::RemoveFrameworkValue(L"HotKeys.LastButton");
    // Without a HotKeys.LastButton value, the bezel event is refused with E_INVALIDARG.
    EXPECT_EQ(Handler().ProcessBezelEvent(), E_INVALIDARG);
    EXPECT_FALSE(UserText(L"AutomaticScreenRotationEnabled"));
    EXPECT_FALSE(sim::GetRegistryDword(kUserKey, L"LastScreenOrientation"));
    EXPECT_TRUE(sim::NotificationsShown().empty());
}

// Log file of the handler inside the simulated user profile; the log tests search its text.
constexpr const wchar_t* kLogFile = L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog\\LumoController.log";

// The process's log may have been made on an earlier test's machine: its folder is made here, and its
// entries are written directly from now on, so that all of them reach this machine's file.
void WriteLogDirectly() {
    // The result is ignored; a folder that already exists is fine here.
    CreateDirectoryW(L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog", nullptr);
    GetLog()->FlushQueuedWrites();
}

// Deliveries reach the handler through this thread's messages (it is a single-threaded apartment).
void DispatchPendingMessages() {
    // PM_REMOVE with no window handle drains every message queued for this thread. The loop runs
    // until the queue is empty, so messages posted during dispatch are handled too.
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

// The first raise shows that a dispatched delivery turns the panel 0 → 2. The second is still
// queued when the handler is destroyed, and dispatching it afterwards must leave the panel alone.
TEST_F(TabletTest, DeliveryPostedBeforeTheHandlerIsDeletedCallsNothing) {
    SetDockState(kTablet);
    Handler();
    // RaiseBiosEvent returns how many subscriptions the event reached; one handler means 1.
    EXPECT_EQ(sim::RaiseBiosEvent(9, 3), 1u);
    DispatchPendingMessages();
    EXPECT_EQ(PanelOrientation(), 2u); // a delivery turns the panel once dispatched

    TurnPanel(0);
    EXPECT_EQ(sim::RaiseBiosEvent(9, 3), 1u); // posted, not yet dispatched
    m_handler.reset();
    DispatchPendingMessages();
    EXPECT_EQ(PanelOrientation(), 0u);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
}

// The orientation bits say 1, but the failing display read is what counts: nothing is saved.
TEST_F(TabletTest, FailedOrientationReadIsNoReading) {
    SetDockState(kTablet | Orientation(1));
    Handler();
    TurnPanel(1);
    // Locking while the orientation cannot be read saves nothing.
    sim::FailCall("EnumDisplaySettingsExW", 1, ERROR_INVALID_PARAMETER);
    sim::SetFrameworkValue(L"HotKeys.LastButton", _variant_t(LONG{8553}));
    EXPECT_EQ(Handler().ProcessBezelEvent(), S_OK);
    EXPECT_EQ(UserText(L"AutomaticScreenRotationEnabled"), std::optional<std::wstring>(L"False"));
    EXPECT_FALSE(sim::GetRegistryDword(kUserKey, L"LastScreenOrientation"));
    // Without a reading, LastOrientWhenLocked holds 5, the same value an unlock writes for "no
    // saved orientation".
    EXPECT_EQ(Handler().LastOrientWhenLocked(), 5u);
    // A later dock event in tablet mode turns to the tablet's own orientation, not to a guessed one.
    SetDockState(kTablet);
    EXPECT_EQ(Handler().ProcessDockEvent(), S_OK);
    // Still locked with nothing saved, so the dock event falls back to the tablet default 2, as in
    // LockedWithoutSaved.
    EXPECT_EQ(PanelOrientation(), 2u);

    // A rotation whose reading of the current orientation fails turns nothing.
    sim::DeleteRegistryValue(kUserKey, L"AutomaticScreenRotationEnabled");
    TurnPanel(1);
    sim::FailCall("EnumDisplaySettingsExW", 1, ERROR_INVALID_PARAMETER);
    _variant_t data(LONG{3});
    EXPECT_EQ(Handler().ProcessScreenRotationEvent(9, &data), S_OK);
    EXPECT_EQ(PanelOrientation(), 1u);
}

// The lock is saved even without the notification component, and kWattlen is not started either,
// since starting it goes with the notice.
TEST_F(TabletTest, WithoutTheNotificationComponentNoDisplayAndNoError) {
    sim::SetNotificationComponent(sim::NotificationComponentMode::Absent);
    SetDockState(kTablet);
    sim::SetFrameworkValue(L"HotKeys.LastButton", _variant_t(LONG{8553}));
    EXPECT_EQ(Handler().ProcessBezelEvent(), S_OK);
    EXPECT_EQ(UserText(L"AutomaticScreenRotationEnabled"), std::optional<std::wstring>(L"False"));
    sim::SetFrameworkValue(L"SmartAdapter.Status", _variant_t(LONG{3}));
    EXPECT_EQ(Handler().ProcessSmartAdapterEvent(), S_OK);
    EXPECT_TRUE(sim::NotificationsShown().empty());
    EXPECT_TRUE(sim::StartedPrograms().empty());

    // The component comes up later (start-up order at logon): the next notice is shown.
    sim::SetNotificationComponent(sim::NotificationComponentMode::Installed);
    EXPECT_EQ(Handler().ProcessBezelEvent(), S_OK);
    auto shown = sim::NotificationsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, L"Auto-Rotation ON");
    EXPECT_EQ(Handler().ProcessSmartAdapterEvent(), S_OK);
    ASSERT_EQ(sim::StartedPrograms().size(), 1u);
    EXPECT_EQ(sim::StartedPrograms()[0].path, kWattlen);
}

// A value of another type than the command object documents is a failed read: logged, value ignored.
struct WrongTypeCase {
    const char* name;
    const wchar_t* key;
    // Text that must appear somewhere in the log after the handler is constructed.
    const char* line;
};
void PrintTo(const WrongTypeCase& c, std::ostream* os) {
    *os << c.name;
}

class WrongTypedValues : public TabletTest, public ::testing::WithParamInterface<WrongTypeCase> {};

TEST_P(WrongTypedValues, AreLoggedAsFailedReads) {
    WriteLogDirectly();
    sim::SetWindowsVersion(6, 2, 0, 9200); // the model id is read on Windows 8
    // A LONG of −1 where the handler reads another type, written before construction so that
    // start-up meets it.
    sim::SetFrameworkValue(GetParam().key, _variant_t(LONG{-1}));
    Handler();
    // A wrongly typed SmartAdapter.Supported counts as unsupported, so no event-3 subscription is
    // made. A wrongly typed IsTablet or machine id leaves out the rotation subscription for id 9.
    if (std::wstring(GetParam().key) == L"SmartAdapter.Supported") {
        EXPECT_FALSE(Handler().IsSmartAdapterSupported());
        EXPECT_EQ(sim::BiosEventSubscriptionCount(3), 0u);
    } else {
        EXPECT_EQ(sim::BiosEventSubscriptionCount(9), 0u);
    }
    auto log = sim::ReadFile(kLogFile);
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find(GetParam().line), std::string::npos) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrongTypedValues,
    ::testing::Values(WrongTypeCase{"IsTablet", L"Platform.IsTablet",
                                    "Exception occurred when calling Platform.IsTablet, [hr:0x80020005]"},
                      WrongTypeCase{
                          "SmartAdapterSupported", L"SmartAdapter.Supported",
                          "Exception occurred when calling SmartAdapter.Supported, [hr:0x80020005]"},
                      WrongTypeCase{"MachineId", L"Platform.MachineID",
                                    "Exception occurred when calling Platform.MachineID, [hr:0x80020005]"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Start, logon and forced rotation ----

struct StartCase {
    const char* name;
    bool tablet;            // "Platform.IsTablet"
    unsigned major, minor;  // Windows version
    const wchar_t* machine; // "Platform.MachineID"
    LONG dockBits;
    bool turnsToLandscape;  // at start (the panel starts at 1)
    // Sum of the subscriptions for ids 9, 1 and 4: 3 when all are made, 0 when none is.
    size_t rotationQueries; // subscriptions for 9, 1 and 4
};
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class StartChecks : public TabletTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartChecks, SubscribeAndTurnToLandscape) {
    const StartCase& c = GetParam();
    // Platform.IsTablet is a VT_BOOL, not an integer.
    sim::SetFrameworkValue(L"Platform.IsTablet",
                           _variant_t(c.tablet ? VARIANT_TRUE : VARIANT_FALSE, VT_BOOL));
    sim::SetFrameworkValue(L"Platform.MachineID", _variant_t(c.machine));
    // Build 7601 for version 6.1 and 9200 for every other version.
    sim::SetWindowsVersion(c.major, c.minor, 0, c.major == 6 && c.minor == 1 ? 7601 : 9200);
    SetDockState(c.dockBits);
    // The panel is turned to 1 before construction, so a turn to landscape at start shows as 1 →
    // 0.
    TurnPanel(1);
    Handler();
    EXPECT_EQ(PanelOrientation(), c.turnsToLandscape ? 0u : 1u);
    size_t rotation = 0;
    for (DWORD id : {9u, 1u, 4u})
        rotation += sim::BiosEventSubscriptionCount(id);
    EXPECT_EQ(rotation, c.rotationQueries);
}

// Tablets subscribe on 6.1, and on 6.2 or 6.3 only with machine id "KS8R". Non-tablets and other
// 6.2 machines get no subscriptions and no turn.
INSTANTIATE_TEST_SUITE_P(
    Table, StartChecks,
    ::testing::Values(StartCase{"Windows7Notebook", true, 6, 1, L"QV-TX2", 0, true, 3},
                      // the tablet flag is the one just read: a machine in tablet mode stays turned
                      StartCase{"Windows7InTabletMode", true, 6, 1, L"QV-TX2", kTablet, false, 3},
                      StartCase{"NotATablet", false, 6, 1, L"QV-TX2", 0, false, 0},
                      StartCase{"Windows8", true, 6, 2, L"QV-TX2", 0, false, 0},
                      StartCase{"Windows8Forced", true, 6, 2, L"KS8R", 0, true, 3},
                      // without a manifest Windows 8.1 answers 6.2 as well
                      StartCase{"Windows81Forced", true, 6, 3, L"KS8R", 0, true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of the four subscriptions is one WQL query on qvqBEvnt in root\wmi, made in the order 9, 1,
// 4, 3.
TEST_F(TabletTest, SubscriptionQueriesPerEventId) {
    Handler();
    std::vector<std::wstring> queries;
    for (const auto& s : sim::WmiSubscriptions()) {
        EXPECT_EQ(s.nameSpace, L"root\\wmi");
        queries.push_back(s.query);
    }
    EXPECT_EQ(queries, (std::vector<std::wstring>{L"SELECT * FROM qvqBEvnt WHERE EventID = 9",
                                                  L"SELECT * FROM qvqBEvnt WHERE EventID = 1",
                                                  L"SELECT * FROM qvqBEvnt WHERE EventID = 4",
                                                  L"SELECT * FROM qvqBEvnt WHERE EventID = 3"}));
    m_handler.reset();
    // Destroying the handler is enough to cancel every subscription.
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u); // all four are cancelled with the handler
}

// Only the event-3 subscription depends on SmartAdapter.Supported; the rotation subscription for
// id 9 is still made.
TEST_F(TabletTest, WithoutTheSmartAdapterFeatureNoEvent3Subscription) {
    sim::SetFrameworkValue(L"SmartAdapter.Supported", _variant_t(VARIANT_FALSE, VT_BOOL));
    Handler();
    EXPECT_FALSE(Handler().IsSmartAdapterSupported());
    EXPECT_EQ(sim::BiosEventSubscriptionCount(3), 0u);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(9), 1u);
}

// ---- Smart-adapter notices ----

struct AdapterCase {
    const char* name;
    LONG status;
    // Also the argument passed to kWattlen and the tail of its command line.
    const wchar_t* word; // null: no notice
    const wchar_t* message;
};
void PrintTo(const AdapterCase& c, std::ostream* os) {
    *os << c.name;
}

class SmartAdapterNotices : public TabletTest, public ::testing::WithParamInterface<AdapterCase> {};

// Statuses 2, 3 and 4 each give one notice (with the title, the message, kWattlen plus the word,
// the smart-adapter slot and an icon file that exists) and one start of kWattlen with the same
// word.
TEST_P(SmartAdapterNotices, StartWattlenWithTheStatusWord) {
    const AdapterCase& c = GetParam();
    sim::SetFrameworkValue(L"SmartAdapter.Status", _variant_t(c.status));
    EXPECT_EQ(Handler().ProcessSmartAdapterEvent(), S_OK);
    auto shown = sim::NotificationsShown();
    auto started = sim::StartedPrograms();
    if (!c.word) {
        EXPECT_TRUE(shown.empty());
        EXPECT_TRUE(started.empty());
        return;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, L"Qv Smart Adapter");
    EXPECT_EQ(shown[0].message, c.message);
    EXPECT_EQ(shown[0].program, kWattlen);
    EXPECT_EQ(shown[0].argument, c.word);
    EXPECT_EQ(shown[0].slot, g_lSmartAdapterSlot);
    EXPECT_TRUE(sim::FileExists(shown[0].icon));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].path, kWattlen);
    EXPECT_EQ(qvp::CommandLineTail(started[0].commandLine.c_str()), c.word);
}

// Any status other than 2, 3 or 4, including 0, 5 and −1, shows nothing and starts nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, SmartAdapterNotices,
    ::testing::Values(AdapterCase{"GoodEnough", 2, L"GOOD_ENOUGH",
                                  L"For full performance, connect a higher capacity AC adapter."},
                      AdapterCase{"TooSmall", 3, L"TOO_SMALL",
                                  L"Smart AC adapter power output is too low for this computer."},
                      AdapterCase{"Failed", 4, L"FAILED",
                                  L"The Smart AC Adapter is not functioning correctly."},
                      AdapterCase{"Status5Nothing", 5, nullptr, nullptr},
                      AdapterCase{"Status0Nothing", 0, nullptr, nullptr},
                      AdapterCase{"StatusMinus1Nothing", -1, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// What a smart-adapter event logs: a failing notification component or status read is the failure of the
// status notice, and the handler's result closes every event.
struct AdapterLogCase {
    const char* name;
    sim::NotificationComponentMode component;
    HRESULT statusReadFailure; // S_OK: "SmartAdapter.Status" is read
    // Expected return value of ProcessSmartAdapterEvent, which must also appear in the log as "hr:
    // 0x…".
    HRESULT result;
    const char* exception; // null: no exception line
};
void PrintTo(const AdapterLogCase& c, std::ostream* os) {
    *os << c.name;
}

class SmartAdapterLogs : public TabletTest, public ::testing::WithParamInterface<AdapterLogCase> {};

TEST_P(SmartAdapterLogs, NameTheFailureAndTheResult) {
    const AdapterLogCase& c = GetParam();
    WriteLogDirectly();
    sim::SetFrameworkValue(L"SmartAdapter.Status", _variant_t(LONG{3}));
    // Initialize runs before the notification component and the status read are set to fail, so
    // only the event meets those failures.
    Handler().Initialize();
    // In failing mode the component returns 0x80004005, and that same code is the event's result
    // and appears in its exception line.
    sim::SetNotificationComponent(c.component, 0x80004005);
    if (FAILED(c.statusReadFailure))
        sim::FailCall("VoskCommand.Get", 1, static_cast<std::uint32_t>(c.statusReadFailure));
    EXPECT_EQ(Handler().ProcessSmartAdapterEvent(), c.result);
    auto log = sim::ReadFile(kLogFile);
    ASSERT_TRUE(log.has_value());
    const std::string fn = "|Hotkey::LumoController::CHotkeyHandler::ProcessSmartAdapterEvent|";
    char line[64];
    // For example, a result of 0x8000FFFF prints "hr: 0x8000FFFF"; 64 bytes is more than enough
    // room.
    std::snprintf(line, sizeof line, "hr: 0x%08X", static_cast<unsigned>(c.result));
    EXPECT_NE(log->find(fn + line), std::string::npos) << line;
    if (c.exception) {
        EXPECT_NE(log->find(fn + c.exception), std::string::npos) << c.exception;
    } else {
        EXPECT_EQ(log->find(fn + "Exception occurred"), std::string::npos);
    }
    // A failing component is logged under SmartAdapter.Status, never as a failure of the
    // notification's Show call.
    EXPECT_EQ(log->find("Exception occurred when call IqvVoskNotification::Show"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SmartAdapterLogs,
    ::testing::Values(AdapterLogCase{"Shown", sim::NotificationComponentMode::Installed, S_OK, S_OK, nullptr},
                      AdapterLogCase{"ComponentFails", sim::NotificationComponentMode::Failing, S_OK,
                                     static_cast<HRESULT>(0x80004005),
                                     "Exception occurred when calling SmartAdapter.Status, [hr:0x80004005]"},
                      AdapterLogCase{"StatusUnreadable", sim::NotificationComponentMode::Installed,
                                     static_cast<HRESULT>(0x8000FFFF), static_cast<HRESULT>(0x8000FFFF),
                                     "Exception occurred when calling SmartAdapter.Status, [hr:0x8000FFFF]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TabletTest, CindralInAnyCaseSuppressesTheNotice) {
    // The mixed-case name still matches, so process names are compared without regard to case.
    sim::AddRunningProcess(L"cInDrAl.EXE", 4242, 1);
    sim::SetFrameworkValue(L"SmartAdapter.Status", _variant_t(LONG{3}));
    EXPECT_EQ(Handler().ProcessSmartAdapterEvent(), S_OK);
    EXPECT_TRUE(sim::NotificationsShown().empty());
    EXPECT_TRUE(sim::StartedPrograms().empty());
    // IsCindralRunning checks the running processes on each call, so removing the process makes it
    // false again.
    EXPECT_TRUE(Handler().IsCindralRunning());
    sim::RemoveRunningProcess(4242);
    EXPECT_FALSE(Handler().IsCindralRunning());
}

TEST_F(TabletTest, ProcessFinderArguments) {
    Qv::Shared::CqvProcess finder;
    // Starting at 7 shows that the output is overwritten.
    DWORD id = 7;
    // A null output pointer gives E_POINTER.
    EXPECT_EQ(finder.FindProcessId(L"Cindral.exe", nullptr), E_POINTER);
    // An empty name gives E_INVALIDARG and still sets the output to 0.
    EXPECT_EQ(finder.FindProcessId(L"", &id), E_INVALIDARG);
    EXPECT_EQ(id, 0u);
    sim::AddRunningProcess(L"Cindral.exe", 4242, 1);
    EXPECT_EQ(finder.FindProcessId(L"CINDRAL.exe", &id), S_OK);
    EXPECT_EQ(id, 4242u);
    // A name without ".exe" matches nothing, yet the call returns S_OK with id 0, so "not found"
    // is not an error.
    EXPECT_EQ(finder.FindProcessId(L"Cindral", &id), S_OK);
    EXPECT_EQ(id, 0u);
}

TEST_F(TabletTest, ImageStates) {
    struct Case {
        std::optional<std::wstring> text;
        int state;
    };
    // Only the six exact upper-case texts map to 1 to 6; lower case and empty text give 0.
    for (const Case& c : {Case{L"IMAGE_STATE_COMPLETE", 1}, Case{L"IMAGE_STATE_UNDEPLOYABLE", 2},
                          Case{L"IMAGE_STATE_GENERALIZE_RESEAL_TO_OOBE", 3},
                          Case{L"IMAGE_STATE_GENERALIZE_RESEAL_TO_AUDIT", 4},
                          Case{L"IMAGE_STATE_SPECIALIZE_RESEAL_TO_OOBE", 5},
                          Case{L"IMAGE_STATE_SPECIALIZE_RESEAL_TO_AUDIT", 6},
                          Case{L"image_state_complete", 0}, Case{L"", 0}}) {
        sim::SetImageState(c.text);
        // The failure message carries only the text's length, with "(none)" counted for an absent
        // value.
        EXPECT_EQ(Hotkey::LumoController::GetImageState(), c.state) << (c.text ? *c.text : L"(none)").size();
    }
}

// ---- The program: events through WMI and the log of failed subscriptions ----

class ProgramTest : public SimTest {
protected:
    // Unlike TabletTest, no apartment is set up on the test thread, because the program runs on
    // the thread that Start launches.
    void SetUp() override {
        sim::SetClockRate(1000.0);
        sim::RegisterProgram(kWattlen);
    }
    void Start() {
        // Runs wWinMain on its own thread with a quoted program path as its command line.
        m_program = std::async(std::launch::async, [] {
            return qvp::RunWinMain(&wWinMain, L"\"C:\\Program Files\\LumoController.exe\"");
        });
        m_window = nullptr;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls every 1 ms until the program's window exists, the program has already returned or
        // 10 s have passed; m_window stays null in the last two cases.
        while (!(m_window = GetRunningWindow()) && m_program.wait_for(1ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
        }
    }
    int Exit() {
        // IDM_EXIT is posted only to a window that still exists.
        if (m_window && IsWindow(m_window))
            PostMessageW(m_window, WM_COMMAND, IDM_EXIT, 0);
        EXPECT_EQ(m_program.wait_for(30s), std::future_status::ready);
        // If the 30 s wait timed out, get() still blocks until wWinMain returns, then gives its
        // result.
        return m_program.get();
    }
    std::future<int> m_program;
    HWND m_window = nullptr;
};

TEST_F(ProgramTest, BiosEventsReachTheHandlerThroughItsMessageLoop) {
    // Set before Start, so the program's handler starts in tablet mode and the data-3 event can
    // turn the panel to 2.
    sim::SetFrameworkValue(L"Docked.State", _variant_t(kTablet));
    sim::SetFrameworkValue(L"SmartAdapter.Status", _variant_t(LONG{3}));
    Start();
    ASSERT_NE(m_window, nullptr);
    EXPECT_EQ(sim::RaiseBiosEvent(9, 3), 1u);
    EXPECT_EQ(sim::RaiseBiosEvent(3, 0), 1u);
    // Id 5 has no subscription, so the event reaches nothing.
    EXPECT_EQ(sim::RaiseBiosEvent(5, 0), 0u); // not an event of the controller
    EXPECT_EQ(Exit(), 0);                     // handled after the events
    EXPECT_EQ(PanelOrientation(), 2u);
    auto started = sim::StartedPrograms();
    ASSERT_EQ(started.size(), 1u);
    // Status 3 gives the word TOO_SMALL.
    EXPECT_EQ(qvp::CommandLineTail(started[0].commandLine.c_str()), L"TOO_SMALL");
    // When the program exits, every subscription is cancelled.
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
}

struct LogCase {
    const char* name;
    const wchar_t* state;
    const char* line;
};
void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedSubscription : public ProgramTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(FailedSubscription, IsLoggedByImageState) {
    WriteLogDirectly();
    // The image state decides how the failed subscription is logged: as an error when the image is
    // complete, as verbose when it is undeployable.
    sim::SetImageState(std::wstring(GetParam().state));
    // Only the first subscription query fails, with the code that both expected log lines must
    // show.
    sim::FailCall("IWbemServices::ExecNotificationQueryAsync", 1, 0x80041050);
    Start();
    ASSERT_NE(m_window, nullptr);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(9), 0u); // the rotation subscription failed
    EXPECT_EQ(sim::BiosEventSubscriptionCount(1), 1u); // the next ones are still made
    EXPECT_EQ(Exit(), 0);
    // Flushes the program's queued entries so they are in the file before it is read.
    GetLog()->FlushQueuedWrites();
    auto log = sim::ReadFile(kLogFile);
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find(GetParam().line), std::string::npos) << GetParam().line;
    EXPECT_NE(log->find("Failed to register for rotation event, [hr:0x80041050]"), std::string::npos);
}

// The line names the register function, the failing call and the code; the undeployable case adds
// the still-unbundling reason.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedSubscription,
    ::testing::Values(
        LogCase{"Complete", L"IMAGE_STATE_COMPLETE",
                "|Error      |Hotkey::LumoController::WmiEvent::Register|"
                "ExecNotificationQueryAsync failed: 0x80041050"},
        LogCase{"Undeployable", L"IMAGE_STATE_UNDEPLOYABLE",
                "|Verbose    |Hotkey::LumoController::WmiEvent::Register|ExecNotificationQueryAsync "
                "failed, Ignoring since still unbundling: 0x80041050"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
