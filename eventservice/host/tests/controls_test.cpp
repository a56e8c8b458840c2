// Brenlow's service controls: the control table, the control-event queue with its worker, the starts of the
// sibling services, and sleep and wake.
#include "ServiceFixture.h"

#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/programs.h>
#include <sim/session.h>
#include <sim/threads.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Event objects that record what the module hands them: their suspends and resumes as "<class>.OnSuspend",
// "<class>.OnResume" and "<class>.OnResume(<wait>)", in order, and the device events (type, bytes).
struct Recorded {
    // Allocated on first use and never freed, so the recording objects and any module thread that
    // records late always reach a live instance.
    static Recorded& The() {
        static Recorded* s_recorded = new Recorded;
        return *s_recorded;
    }
    // Guards power and deviceEvents only; live is atomic, and gate is a separate mutex that blocks
    // the device event handler.
    std::mutex lock;
    std::vector<std::wstring> power;
    std::vector<std::pair<DWORD, std::vector<BYTE>>> deviceEvents;
    // Counts the recording objects now alive. The stop tests expect 0 once the service stopped, so
    // the module must have released every object it held.
    std::atomic<long> live{0};
    std::mutex gate; // held by a test, it holds the device event handler at its start

    // Module threads call this while a test reads, so each append is made under lock.
    static void Power(std::wstring call) {
        std::lock_guard guard(The().lock);
        The().power.push_back(std::move(call));
    }
    // Returns a copy taken under lock, so a test can inspect it while service threads keep
    // appending.
    static std::vector<std::wstring> PowerCalls() {
        std::lock_guard guard(The().lock);
        return The().power;
    }
    static std::vector<std::pair<DWORD, std::vector<BYTE>>> DeviceEvents() {
        std::lock_guard guard(The().lock);
        return The().deviceEvents;
    }
    // Empties both lists but leaves live and gate as they are; fixtures call it in SetUp so that
    // each test sees only its own calls.
    static void Clear() {
        std::lock_guard guard(The().lock);
        The().power.clear();
        The().deviceEvents.clear();
    }
};

// Passes nullptr to the base. From construction to destruction it counts itself in Recorded::live.
class RecordingWireless : public WirelessPlusDMEvent {
public:
    RecordingWireless() : WirelessPlusDMEvent(nullptr) { Recorded::The().live.fetch_add(1); }
    ~RecordingWireless() override { Recorded::The().live.fetch_sub(1); }
    HRESULT OnSuspend() override {
        Recorded::Power(L"WirelessPlusDMEvent.OnSuspend");
        return S_OK;
    }
    HRESULT OnResume() override {
        Recorded::Power(L"WirelessPlusDMEvent.OnResume");
        return S_OK;
    }
    // Records the wait it was given, for example "WirelessPlusDMEvent.OnResume(40000)" as the wake
    // tests expect.
    HRESULT OnResume(DWORD dwWait) override {
        Recorded::Power(L"WirelessPlusDMEvent.OnResume(" + std::to_wstring(dwWait) + L")");
        return S_OK;
    }
    // Takes and at once releases gate, so while a test holds gate every call stops here before it
    // records anything.
    HRESULT OnEventNotify(DWORD eventType, DEV_BROADCAST_HDR* eventData) override {
        { std::lock_guard pass(Recorded::The().gate); }
        std::vector<BYTE> bytes;
        if (eventData) {
            const BYTE* first = reinterpret_cast<const BYTE*>(eventData);
            // Copies exactly the size the header claims, starting at the header. A null block
            // records an empty vector, which the device block tests count as "no data".
            bytes.assign(first, first + eventData->dbch_size);
        }
        std::lock_guard guard(Recorded::The().lock);
        Recorded::The().deviceEvents.emplace_back(eventType, std::move(bytes));
        return S_OK;
    }
};

// Counts itself in live like RecordingWireless, but records only the plain suspend and resume.
class RecordingPmc : public PMCEvent {
public:
    RecordingPmc() : PMCEvent(nullptr) { Recorded::The().live.fetch_add(1); }
    ~RecordingPmc() override { Recorded::The().live.fetch_sub(1); }
    HRESULT OnSuspend() override {
        Recorded::Power(L"PMCEvent.OnSuspend");
        return S_OK;
    }
    HRESULT OnResume() override {
        Recorded::Power(L"PMCEvent.OnResume");
        return S_OK;
    }
};

// ---- The control table
// --------------------------------------------------------------------------------------

struct ControlCase {
    // name becomes the test name's suffix; controlName and handler are what the factory must store
    // for code, with nullptr where the control gets no handler.
    const char* name;
    DWORD code;
    const wchar_t* controlName;
    QvSvcHandler handler;
};

// Lets the test framework print a case by its name instead of its raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

// The module's controls, each test from the process state a new process of Brenlow has.
class ModuleControls : public brenlow_test::ModuleTest {
protected:
    ModuleControls() : ModuleTest(false) {}
};

class ControlTable : public ModuleControls, public ::testing::WithParamInterface<ControlCase> {};

// The event type 7 and the address of data are arbitrary values. The test checks that the factory
// keeps them unchanged next to the name and handler it looked up.
TEST_P(ControlTable, NamesTheControlAndBindsItsHandler) {
    const ControlCase& c = GetParam();
    int data = 0;
    CControlEvent ce = CControlEvent::Factory(&_AtlModule, c.code, 7, &data);
    EXPECT_EQ(ce.m_wsControl, c.controlName);
    EXPECT_TRUE(ce.m_pfnHandler == c.handler);
    EXPECT_EQ(ce.m_pModule, &_AtlModule);
    EXPECT_EQ(ce.m_dwControl, c.code);
    EXPECT_EQ(ce.m_dwEventType, 7u);
    EXPECT_EQ(ce.m_pEventData, &data);
    // The factory is given no size, so the size of the event data must stay 0.
    EXPECT_EQ(ce.m_cbEventData, 0u);
}

// Codes 1 to 5, 11 and 13 bind the module's handlers; 128 and 12 get "unknown" and no handler; 200
// to 207 get names but no handler; 254 and 255 bind the two sibling starts. Code 12 lies between
// 11 and 13, so it checks that a gap inside the known range also gets "unknown".
INSTANTIATE_TEST_SUITE_P(
    Codes, ControlTable,
    ::testing::Values(
        ControlCase{"Stop", 1, L"SERVICE_CONTROL_STOP", &CBrenlowModule::OnStop},
        ControlCase{"Pause", 2, L"SERVICE_CONTROL_PAUSE", &CBrenlowModule::OnPause},
        ControlCase{"Continue", 3, L"SERVICE_CONTROL_CONTINUE", &CBrenlowModule::OnContinue},
        ControlCase{"Interrogate", 4, L"SERVICE_CONTROL_INTERROGATE", &CBrenlowModule::OnInterrogate},
        ControlCase{"Shutdown", 5, L"SERVICE_CONTROL_SHUTDOWN", &CBrenlowModule::OnShutdown},
        ControlCase{"DeviceEvent", 11, L"SERVICE_CONTROL_DEVICEEVENT", &CBrenlowModule::OnDeviceEventNotify},
        ControlCase{"PowerEvent", 13, L"SERVICE_CONTROL_POWEREVENT", &CBrenlowModule::OnPower},
        ControlCase{"Unknown128", 128, L"unknown", nullptr},
        ControlCase{"Dismount", 200, L"QV_TOOLS_DISMOUNT", nullptr},
        ControlCase{"Unlock", 201, L"QV_TOOLS_UNLOCK", nullptr},
        ControlCase{"StartAccess", 202, L"QV_TOOLS_START_ACCESS", nullptr},
        ControlCase{"StopAccess", 203, L"QV_TOOLS_STOP_ACCESS", nullptr},
        ControlCase{"EnableQuickSynch", 204, L"QV_TOOLS_ENABLE_QUICK_SYNCH", nullptr},
        ControlCase{"DisableQuickSynch", 205, L"QV_TOOLS_DISABLE_QUICK_SYNCH", nullptr},
        ControlCase{"MakePartition", 206, L"QV_TOOLS_MAKE_QVTOOLS_PARTITION", nullptr},
        ControlCase{"VerifyAccess", 207, L"QV_TOOLS_VERIFY_ACCESS", nullptr},
        ControlCase{"StartWendal", 254, L"WNDL_START_SERVICE_COMMAND", &CBrenlowModule::OnStartWndlService},
        ControlCase{"StartDekkard", 255, L"JXLSAFLTR_START_JXSERVICE_COMMAND",
                    &CBrenlowModule::OnStartJxService},
        ControlCase{"Unknown12", 12, L"unknown", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

class Controls : public ModuleControls {};

// The last argument is the context. Without it the handler answers E_POINTER, cast to DWORD
// because the handler returns a DWORD.
TEST_F(Controls, WithoutAContextTheHandlerAnswersEPointer) {
    EXPECT_EQ(ControlHandlerEx(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr),
              static_cast<DWORD>(E_POINTER));
}

// Covers pause, continue, interrogate, one unknown code and three tools codes, each with event
// type 3 and the module as context. Every one must answer S_OK.
TEST_F(Controls, ControlsWithoutAHandlerAndTheLoggedOnesAreAnsweredSOk) {
    for (DWORD code : {2u, 3u, 4u, 128u, 200u, 201u, 207u})
        EXPECT_EQ(ControlHandlerEx(code, 3, nullptr, &_AtlModule), static_cast<DWORD>(S_OK)) << code;
}

// Both forms of QvSvcInvoke are checked: the one with a handler and the OnUnknownRequest one that
// takes a control code. A null module or handler gives E_POINTER; a valid module with code 200
// gives S_OK.
TEST_F(Controls, AnInvokeWithoutModuleOrHandlerAnswersEPointer) {
    EXPECT_EQ(QvSvcInvoke(nullptr, &CBrenlowModule::OnPause, 0, nullptr), E_POINTER);
    EXPECT_EQ(QvSvcInvoke(&_AtlModule, static_cast<QvSvcHandler>(nullptr), 0, nullptr), E_POINTER);
    EXPECT_EQ(QvSvcInvoke(nullptr, &CBrenlowModule::OnUnknownRequest, 200, 0, nullptr), E_POINTER);
    EXPECT_EQ(QvSvcInvoke(&_AtlModule, &CBrenlowModule::OnUnknownRequest, 200, 0, nullptr), S_OK);
}

// A new module holds no wireless object in _RadioEventDM, so the device event cannot be passed on
// and fails.
TEST_F(Controls, WithoutTheWirelessObjectADeviceEventFails) {
    EXPECT_EQ(_AtlModule.OnDeviceEventNotify(0x8000, nullptr), E_FAIL);
}

// ---- Sibling services
// ---------------------------------------------------------------------------------------

struct SiblingCase {
    const char* name;
    // Called with each sibling's name before its start, to script the service's state or leave it
    // absent.
    std::function<void(const std::wstring&)> prepare;
    HRESULT answer;
    // starts and opens are deltas for one sibling, counted from just before its start handler
    // runs.
    unsigned starts;     // StartServiceW calls
    unsigned opens;      // OpenServiceW calls
    bool runsAfterwards; // the sibling runs once the answer came
    // Bound on the measured time of the start handler; the test adds 10000 ms of slack on top.
    ULONGLONG waitsAtMostMs = 20000;
};

void PrintTo(const SiblingCase& c, std::ostream* os) {
    *os << c.name;
}

class Siblings : public ModuleControls, public ::testing::WithParamInterface<SiblingCase> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleControls::SetUp());
        // Each sibling case runs as the LocalSystem account.
        sim::SetCurrentAccount(sim::Account::LocalSystem);
        // Slow enough that a start which ends its waits a second before the bound is answered in time, also
        // in a sanitizer build on a busy machine.
        sim::SetClockRate(20);
    }
};

// Prefix of the service keys; the Disabled case writes the sibling's Start value below it.
const std::wstring kServices = L"HKLM\\SYSTEM\\CurrentControlSet\\services\\";

// Each case runs twice, once for each sibling with its own start handler. Call counts are read
// before each run, so the first sibling's calls never count toward the second's.
TEST_P(Siblings, StartsAreRetriedOnlyWhereThatHelpsAndWaitAtMostTwentySeconds) {
    const SiblingCase& c = GetParam();
    for (const std::wstring& name :
         {std::wstring(sim::kWendalServiceName), std::wstring(sim::kDekkardServiceName)}) {
        c.prepare(name);
        const unsigned starts = sim::CallCount("StartServiceW");
        const unsigned opens = sim::CallCount("OpenServiceW");
        const ULONGLONG before = GetTickCount64();
        const HRESULT hr = name == sim::kWendalServiceName ? _AtlModule.OnStartWndlService(0, nullptr)
                                                           : _AtlModule.OnStartJxService(0, nullptr);
        // Elapsed milliseconds of the machine clock, which SetUp runs at rate 20.
        const ULONGLONG waited = GetTickCount64() - before;
        EXPECT_EQ(hr, c.answer);
        EXPECT_EQ(sim::CallCount("StartServiceW") - starts, c.starts);
        EXPECT_EQ(sim::CallCount("OpenServiceW") - opens, c.opens);
        // The bound of all waits together (the machine clock runs on while the test thread works).
        EXPECT_LE(waited, c.waitsAtMostMs + 10000u);
        // Empty for a service that doesn't exist, and then runsAfterwards must be false.
        auto status = sim::ServiceStatus(name);
        EXPECT_EQ(status && status->currentState == SERVICE_RUNNING, c.runsAfterwards);
    }
}

// Only Missing and Timeout show repeated calls: six opens with no start, and six starts with
// twelve opens. Every other case needs one start and two opens. A start that is still pending
// (CheckPointsStall, CheckPointsGrowForever) answers S_OK even though the sibling doesn't run.
INSTANTIATE_TEST_SUITE_P(
    States, Siblings,
    ::testing::Values(SiblingCase{"Running",
                                  [](const std::wstring& name) {
                                      sim::ScriptService(name);
                                      sim::SetServiceState(name, SERVICE_RUNNING);
                                  },
                                  S_OK, 1, 2, true},
                      SiblingCase{"Missing", [](const std::wstring&) {},
                                  HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST), 0, 6, false},
                      SiblingCase{"Disabled",
                                  [](const std::wstring& name) {
                                      sim::ScriptService(name);
                                      sim::SetRegistryDword(kServices + name, L"Start", SERVICE_DISABLED);
                                  },
                                  HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED), 1, 2, false},
                      SiblingCase{"AccessDenied",
                                  [](const std::wstring& name) {
                                      sim::ScriptService(name, {.startError = ERROR_ACCESS_DENIED});
                                  },
                                  HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 1, 2, false},
                      SiblingCase{"Timeout",
                                  [](const std::wstring& name) {
                                      sim::ScriptService(name, {.startError = ERROR_SERVICE_REQUEST_TIMEOUT});
                                  },
                                  HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT), 6, 12, false},
                      SiblingCase{"CheckPointsGrow",
                                  [](const std::wstring& name) {
                                      sim::ScriptService(name, {.startCheckPoints = 4, .waitHintMs = 1000});
                                  },
                                  S_OK, 1, 2, true},
                      SiblingCase{"CheckPointsStall",
                                  [](const std::wstring& name) {
                                      // The checkpoints stop rising at 2 with a 1000 ms hint; the
                                      // case expects S_OK, a stopped sibling and a bound of 3000
                                      // ms.
                                      sim::ScriptService(name,
                                                         {.waitHintMs = 1000, .startStallsAtCheckPoint = 2});
                                  },
                                  S_OK, 1, 2, false, 3000},
                      SiblingCase{"CheckPointsGrowForever",
                                  [](const std::wstring& name) {
                                      // The checkpoints keep rising with a 3000 ms hint, so the
                                      // start must give up within the default 20000 ms bound and
                                      // still answer S_OK.
                                      sim::ScriptService(name, {.waitHintMs = 3000, .startNeverEnds = true});
                                  },
                                  S_OK, 1, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A null name gives E_POINTER and an empty one E_INVALIDARG, so neither reaches the service
// manager.
TEST_F(Controls, AServiceNameIsNeeded) {
    EXPECT_EQ(_AtlModule.Start_A_Service(nullptr), E_POINTER);
    EXPECT_EQ(_AtlModule.Start_A_Service(L""), E_INVALIDARG);
}

// ---- Power events
// -------------------------------------------------------------------------------------------

struct PowerCase {
    const char* name;
    DWORD type;
    // pauses: the control-event queue is paused after the event; resumes: the container's force
    // flag becomes 1.
    bool pauses;
    bool resumes;
    // How many times GetSystemPowerStatus is called while the event is handled.
    unsigned powerStatusReads;
};

void PrintTo(const PowerCase& c, std::ostream* os) {
    *os << c.name;
}

class PowerTable : public ModuleControls, public ::testing::WithParamInterface<PowerCase> {
protected:
    // Opens the queue and the resume work, so each case starts unpaused, with a new recording.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleControls::SetUp());
        Recorded::Clear();
        ControlEventQueue().Open();
        OpenResumeWork();
    }
    void TearDown() override {
        StopResumeWork();
        EXPECT_TRUE(WaitForResumeWork(5000));
        // Reopened because the Suspend and Standby cases leave the queue paused.
        ControlEventQueue().Open();
        // Resets the force flag, so the next test starts at 0 even if a resume set it.
        CVoskEventContainer::ForceRetrievalOfDataFromSource(FALSE);
        ModuleControls::TearDown();
    }
};

// The power status is set to offline with a critical battery before each event. Every type answers
// S_OK, but only the two sleep types pause and only the three resume types set the force flag.
TEST_P(PowerTable, EveryEventIsAnsweredSOkAndOnlySleepAndWakeAct) {
    const PowerCase& c = GetParam();
    sim::SetSystemPowerStatus(AC_LINE_OFFLINE, BATTERY_FLAG_CRITICAL);
    EXPECT_EQ(_AtlModule.OnPower(c.type, nullptr), S_OK);
    EXPECT_EQ(ControlEventQueue().Paused(), c.pauses);
    EXPECT_EQ(sim::CallCount("GetSystemPowerStatus"), c.powerStatusReads);
    // A wake switches the container to the sources until its window ends (here: at the stop).
    if (c.resumes)
        EXPECT_TRUE(WaitFor([] { return CVoskEventContainer::GetForceRetrievalOfDataFromSource() == 1; }));
    else
        EXPECT_EQ(CVoskEventContainer::GetForceRetrievalOfDataFromSource(), 0);
    // Stopping the resume work ends the window, so the flag must be back at 0 for every case.
    StopResumeWork();
    EXPECT_TRUE(WaitForResumeWork(5000));
    EXPECT_EQ(CVoskEventContainer::GetForceRetrievalOfDataFromSource(), 0);
}

// ResumeAutomatic neither pauses nor resumes, as the running-service tests expect of an unattended
// wake. 0x77 is a type outside the list and must still be answered S_OK.
INSTANTIATE_TEST_SUITE_P(
    Types, PowerTable,
    ::testing::Values(PowerCase{"QuerySuspend", PBT_APMQUERYSUSPEND, false, false, 0},
                      PowerCase{"QueryStandby", PBT_APMQUERYSTANDBY, false, false, 0},
                      PowerCase{"QuerySuspendFailed", PBT_APMQUERYSUSPENDFAILED, false, false, 0},
                      PowerCase{"QueryStandbyFailed", PBT_APMQUERYSTANDBYFAILED, false, false, 0},
                      PowerCase{"Suspend", PBT_APMSUSPEND, true, false, 0},
                      PowerCase{"Standby", PBT_APMSTANDBY, true, false, 0},
                      PowerCase{"ResumeCritical", PBT_APMRESUMECRITICAL, false, true, 0},
                      PowerCase{"ResumeSuspend", PBT_APMRESUMESUSPEND, false, true, 0},
                      PowerCase{"ResumeStandby", PBT_APMRESUMESTANDBY, false, true, 0},
                      PowerCase{"BatteryLow", PBT_APMBATTERYLOW, false, false, 0},
                      PowerCase{"PowerStatusChange", PBT_APMPOWERSTATUSCHANGE, false, false, 1},
                      PowerCase{"OemEvent", PBT_APMOEMEVENT, false, false, 0},
                      PowerCase{"ResumeAutomatic", PBT_APMRESUMEAUTOMATIC, false, false, 0},
                      PowerCase{"PowerSettingChange", PBT_POWERSETTINGCHANGE, false, false, 0},
                      PowerCase{"Other", 0x77, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the first read fails. The second read returns unknown line and battery values. Both events
// answer S_OK, and the count shows that each event read the status once.
TEST_F(PowerTable, AFailedPowerStatusReadIsStillAnsweredSOk) {
    sim::FailCall("GetSystemPowerStatus", 1, ERROR_GEN_FAILURE);
    EXPECT_EQ(_AtlModule.OnPower(PBT_APMPOWERSTATUSCHANGE, nullptr), S_OK);
    sim::SetSystemPowerStatus(AC_LINE_UNKNOWN, BATTERY_FLAG_UNKNOWN);
    EXPECT_EQ(_AtlModule.OnPower(PBT_APMPOWERSTATUSCHANGE, nullptr), S_OK);
    EXPECT_EQ(sim::CallCount("GetSystemPowerStatus"), 2u);
}

// The module holds no event objects, so nothing is recorded. The queue is paused all the same, and
// the answer is S_FALSE instead of S_OK.
TEST_F(PowerTable, ASuspendWithoutEventObjectsSkipsAllFourAndAnswersSFalse) {
    EXPECT_EQ(_AtlModule.SuspendEvents(), S_FALSE);
    EXPECT_TRUE(ControlEventQueue().Paused());
    EXPECT_TRUE(Recorded::PowerCalls().empty());
}

TEST_F(PowerTable, AResumeThreadWithoutModuleEndsWithEPointer) {
    // The thread function's result is unsigned, so E_POINTER comes back cast.
    EXPECT_EQ(ThreadProcessResume(nullptr), static_cast<unsigned>(E_POINTER));
}

// ---- Brenlow as a running service
// ---------------------------------------------------------------------------

// A device broadcast: its header claims `size` bytes; the block holds `length` bytes of a pattern.
std::vector<std::uint8_t> Broadcast(DWORD size, std::size_t length, std::uint8_t pattern) {
    // For example, Broadcast(8, 12, 0x5A) gives 12 bytes: the first four hold 8 and the other
    // eight hold 0x5A. Every caller passes at least 12 bytes; the empty case builds its vector
    // without calling this.
    std::vector<std::uint8_t> block(length, pattern);
    std::memcpy(block.data(), &size, sizeof size);
    return block;
}

class RunningService : public Service {
protected:
    // Registers and starts the service, then waits until it runs and reports itself started before
    // a test sends anything.
    void SetUp() override {
        Service::SetUp();
        Recorded::Clear();
        Register();
        ASSERT_TRUE(StartBrenlow());
        ASSERT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING) && Started(); }));
    }
    void TearDown() override {
        // Stops only a service that is still up; the stop tests have already stopped it.
        if (!InState(SERVICE_STOPPED))
            StopAndWait();
        CVoskEventContainer::ForceRetrievalOfDataFromSource(FALSE);
        Service::TearDown();
    }
    // The wireless and power-monitoring objects, as the module holds them once a client registered.
    static void MakeWirelessObject() {
        ModuleLockHolder hold;
        // Set under the module's lock, since the service's threads also use the module while it
        // runs.
        _AtlModule._RadioEventDM = std::make_shared<RecordingWireless>();
    }
    static void MakePowerMonitoringObject() {
        ModuleLockHolder hold;
        _AtlModule._PmcEvent = std::make_shared<RecordingPmc>();
    }
    static std::size_t DeviceEventsSeen() { return Recorded::DeviceEvents().size(); }
};

// Ten events with sizes 12 to 48 in steps of 4, each filled with its own byte from 0x10 to 0x19.
// Each must arrive in sending order with exactly the bytes sent.
TEST_F(RunningService, ABurstOfDeviceEventsIsHandledInOrderOnCopiesOfTheirBlocks) {
    MakeWirelessObject();
    std::vector<std::vector<std::uint8_t>> blocks;
    for (int i = 0; i < 10; ++i) {
        blocks.push_back(Broadcast(12 + 4 * i, 12 + 4 * i, static_cast<std::uint8_t>(0x10 + i)));
        // The send is answered 0 before the event is handled; the worker handles it later.
        EXPECT_EQ(sim::SendDeviceEvent(kBrenlowServiceName, 0x8000 + i, blocks.back()), 0u);
    }
    ASSERT_TRUE(WaitFor([] { return DeviceEventsSeen() == 10; }));
    auto seen = Recorded::DeviceEvents();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(seen[i].first, static_cast<DWORD>(0x8000 + i));
        // The manager overwrote its buffer when the handler returned; the worker had its own copy.
        EXPECT_EQ(seen[i].second, blocks[i]);
    }
    // Once all ten are seen, nothing is left in the queue.
    EXPECT_EQ(ControlEventQueue().Size(), 0u);
}

// While the test holds gate, the worker is stuck at the start of the first handler, so the three
// events can't all be handled.
TEST_F(RunningService, AWaitUntilIdleEndsOnceTheWorkerHandledEveryQueuedEvent) {
    MakeWirelessObject();
    {
        std::lock_guard hold(Recorded::The().gate);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(sim::SendDeviceEvent(kBrenlowServiceName, 0x8000 + i, Broadcast(12, 12, 1)), 0u);
        // A zero timeout returns at once, and false because the work isn't done.
        EXPECT_FALSE(ControlEventQueue().WaitUntilIdle(0));
    }
    // Once gate is released, all three events are handled well within 5 s.
    EXPECT_TRUE(ControlEventQueue().WaitUntilIdle(5000));
    EXPECT_EQ(DeviceEventsSeen(), 3u);
    EXPECT_EQ(ControlEventQueue().Size(), 0u);
    EXPECT_FALSE(ControlEventQueue().Paused());
}

struct BlockCase {
    const char* name;
    DWORD claimed;
    std::size_t length;
    // length 0 sends no block at all; claimed is the size written into the header.
    std::size_t copied; // bytes the handler gets, 0: no data
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceBlocks : public RunningService, public ::testing::WithParamInterface<BlockCase> {};

// The handler must get only the first copied bytes of the sent block, and nothing when the claim
// isn't plausible.
TEST_P(DeviceBlocks, OnlyBlocksOfAPlausibleSizeAreCopied) {
    const BlockCase& c = GetParam();
    MakeWirelessObject();
    std::vector<std::uint8_t> block =
        c.length ? Broadcast(c.claimed, c.length, 0x5A) : std::vector<std::uint8_t>{};
    EXPECT_EQ(sim::SendDeviceEvent(kBrenlowServiceName, 0x0007, block), 0u);
    ASSERT_TRUE(WaitFor([] { return DeviceEventsSeen() == 1; }));
    auto seen = Recorded::DeviceEvents();
    EXPECT_EQ(seen[0].first, 7u);
    ASSERT_EQ(seen[0].second.size(), c.copied);
    if (c.copied) {
        EXPECT_TRUE(std::equal(seen[0].second.begin(), seen[0].second.end(), block.begin()));
    }
}

// The copied range follows the claim, not the block: 12 of 40 bytes gives 12, 40 gives 40. A claim
// of 0, a claim of 8 (below the 12-byte header) or a claim of 64 KiB + 1 gives no data.
INSTANTIATE_TEST_SUITE_P(Sizes, DeviceBlocks,
                         ::testing::Values(BlockCase{"NoBlock", 0, 0, 0}, BlockCase{"SizeZero", 0, 12, 0},
                                           BlockCase{"BelowTheHeader", 8, 12, 0},
                                           BlockCase{"ShorterThanTheBlock", 12, 40, 12},
                                           BlockCase{"Whole", 40, 40, 40},
                                           BlockCase{"AboveTheLimit", 64 * 1024 + 1, 64 * 1024 + 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sleep pauses the queue and suspends the power-monitoring object before the wireless one.
// Events sent while asleep wait in the queue, unhandled.
TEST_F(RunningService, DeviceEventsWaitWhileAsleepAndAreHandledInOrderAfterTheWake) {
    MakeWirelessObject();
    MakePowerMonitoringObject();
    sim::Suspend();
    EXPECT_TRUE(ControlEventQueue().Paused());
    EXPECT_EQ(Recorded::PowerCalls(),
              (std::vector<std::wstring>{L"PMCEvent.OnSuspend", L"WirelessPlusDMEvent.OnSuspend"}));
    for (int i = 0; i < 3; ++i)
        sim::SendDeviceEvent(kBrenlowServiceName, 0x8000 + i, Broadcast(12, 12, 1));
    EXPECT_EQ(ControlEventQueue().Size(), 3u);
    EXPECT_EQ(DeviceEventsSeen(), 0u);
    // An unattended wake only: nothing resumes.
    sim::Resume(sim::Wake::Automatic);
    EXPECT_TRUE(ControlEventQueue().Paused());
    sim::Resume(sim::Wake::ByUser);
    ASSERT_TRUE(WaitFor([] { return DeviceEventsSeen() == 3; }));
    auto seen = Recorded::DeviceEvents();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(seen[i].first, static_cast<DWORD>(0x8000 + i));
    // The resumes may end after the events are handled, so the test waits for all four calls.
    ASSERT_TRUE(WaitFor([] { return Recorded::PowerCalls().size() == 4; }));
    EXPECT_EQ(Recorded::PowerCalls()[2], L"PMCEvent.OnResume");
    EXPECT_EQ(Recorded::PowerCalls()[3], L"WirelessPlusDMEvent.OnResume(40000)");
}

// A wake that the user attends brings two power events, the unattended wake's and then the resume from
// suspend: only the second resumes the sources, so each is resumed once and the wireless source forces one
// event.
TEST_F(RunningService, AWakeByTheUserResumesTheSourcesOnce) {
    MakeWirelessObject();
    MakePowerMonitoringObject();
    // Follows the threads started from here on, so the test can wait for the wake's resume threads
    // to end.
    sim::ThreadFollower wake;
    sim::Suspend();
    sim::Resume(sim::Wake::ByUser);
    ASSERT_TRUE(WaitFor([] { return CVoskEventContainer::GetForceRetrievalOfDataFromSource() == 1; }));
    // Every resume thread of the wake has ended, a second one too.
    ASSERT_TRUE(wake.WaitForThreads(std::chrono::seconds(10)));
    // Exactly one resume per object, in the same order as the suspends: the second power event of
    // the wake didn't resume again.
    EXPECT_EQ(Recorded::PowerCalls(),
              (std::vector<std::wstring>{L"PMCEvent.OnSuspend", L"WirelessPlusDMEvent.OnSuspend",
                                         L"PMCEvent.OnResume", L"WirelessPlusDMEvent.OnResume(40000)"}));
}

TEST_F(RunningService, EachWakeOpensItsOwnWindowOfDataFromTheSources) {
    MakeWirelessObject(); // its stand-in records each suspend and resume
    // The machine clock stands still but for the steps below, each made once the reset threads it ends wait.
    sim::SetClockRate(1e-9);
    // Baseline for the timed waits. A rise past it shows that a wake's reset thread has begun its
    // wait.
    const std::size_t waits = sim::TimedWaitCount();
    sim::ThreadFollower firstWake;
    sim::Suspend();
    sim::Resume();
    ASSERT_TRUE(WaitFor([&] {
        return CVoskEventContainer::GetForceRetrievalOfDataFromSource() == 1 && sim::TimedWaitCount() > waits;
    }));
    firstWake.WaitForThreads(
        std::chrono::milliseconds(0)); // stops following: the second wake is not followed
    // The second wake comes at 20 s, so its window lasts until 50 s.
    sim::AdvanceClock(20000);
    sim::Suspend();
    sim::Resume();
    ASSERT_TRUE(
        WaitFor([&] { return Recorded::PowerCalls().size() == 4 && sim::TimedWaitCount() > waits + 1; }));
    // The first window would end at 30 s; the second wake's lasts until 50 s. The first wake's reset thread
    // has ended, and left the window open.
    sim::AdvanceClock(15000);
    ASSERT_TRUE(firstWake.WaitForThreads(std::chrono::seconds(10)));
    EXPECT_EQ(CVoskEventContainer::GetForceRetrievalOfDataFromSource(), 1);
    // At 51 s the second window has ended as well, and the flag drops to 0.
    sim::AdvanceClock(16000);
    EXPECT_TRUE(WaitFor([] { return CVoskEventContainer::GetForceRetrievalOfDataFromSource() == 0; }));
}

// Three events are queued while asleep before the wake. After the stop the queue is empty and the
// wireless object has been released.
TEST_F(RunningService, AStopWhileAsleepDropsTheWaitingEventsAndEndsEveryThread) {
    MakeWirelessObject();
    sim::Suspend();
    for (int i = 0; i < 3; ++i)
        sim::SendDeviceEvent(kBrenlowServiceName, 0x8000 + i, Broadcast(12, 12, 1));
    sim::Resume();
    StopAndWait();
    EXPECT_EQ(ControlEventQueue().Size(), 0u);
    EXPECT_EQ(Recorded::The().live.load(), 0);
}

TEST_F(RunningService, AStopRightAfterAWakeDoesNotWaitForThePowerMonitoringResume) {
    // Registering this name makes the module create its own power-monitoring object, which after a
    // wake waits kPmcResumeDelayMs before its events restart.
    ASSERT_EQ(_AtlModule.Register(L"PMC.Data"), S_OK);
    sim::Suspend();
    sim::Resume();
    // The power-monitoring source now waits 20 s of machine time before its events restart.
    sim::SetClockRate(10);
    const std::uint64_t before = sim::InterruptTime100ns();
    StopAndWait();
    // Interrupt time counts 100 ns units, so dividing by 10000 gives milliseconds: 50,000,000
    // units make 5000 ms.
    const std::uint64_t stoppedAfterMs = (sim::InterruptTime100ns() - before) / 10000;
    EXPECT_LT(stoppedAfterMs, kPmcResumeDelayMs / 2) << "the stop waited for the resume";
}

// Ten events of 64 bytes, then an immediate stop: any number of them may be handled, but none may
// stay queued and both counts must hold after the stop.
TEST_F(RunningService, AStopWhileTheWorkerRunsWaitsForItAndLeavesNoEvent) {
    MakeWirelessObject();
    for (int i = 0; i < 10; ++i)
        sim::SendDeviceEvent(kBrenlowServiceName, 0x8000 + i, Broadcast(64, 64, 2));
    StopAndWait();
    const std::size_t handled = DeviceEventsSeen();
    EXPECT_LE(handled, 10u);
    EXPECT_EQ(ControlEventQueue().Size(), 0u);
    EXPECT_EQ(Recorded::The().live.load(), 0);
    // Nothing is handled after the service stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(DeviceEventsSeen(), handled);
}

// Only the first sibling is scripted. Its control starts it; the other sibling's control returns
// the missing-service HRESULT as the control's answer.
TEST_F(RunningService, TheSiblingControlsStartTheSiblingServices) {
    sim::ScriptService(sim::kWendalServiceName);
    EXPECT_EQ(sim::SendServiceControl(kBrenlowServiceName, WNDL_START_SERVICE_COMMAND),
              static_cast<DWORD>(S_OK));
    EXPECT_TRUE(sim::ServiceStatus(sim::kWendalServiceName)->currentState == SERVICE_RUNNING);
    EXPECT_EQ(sim::SendServiceControl(kBrenlowServiceName, JXLSAFLTR_START_JXSERVICE_COMMAND),
              static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)));
}

TEST_F(RunningService, ASiblingWhoseProgramNeverConnectsHoldsTheDispatcherTwentySecondsAtMost) {
    // The sibling's program starts but never reaches its dispatcher: each StartServiceW waits 30 s.
    const std::wstring image = L"C:\\Program Files\\Qv\\Wendal\\Wendal.exe";
    // The program starts and runs forever without reaching its dispatcher.
    sim::RegisterProgram(image, sim::ProgramBehaviour(0, sim::kRunsForever));
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // The path has spaces, so the binary path given to the manager is quoted.
    const std::wstring quoted = L"\"" + image + L"\"";
    SC_HANDLE sibling =
        CreateServiceW(scm, sim::kWendalServiceName, sim::kWendalServiceName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, quoted.c_str(),
                       nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(sibling, nullptr);
    CloseServiceHandle(sibling);
    CloseServiceHandle(scm);

    // The machine clock stands still but for the steps below, each made once the waits it ends are under way:
    // the dispatcher's, the sibling start's and the stop's.
    sim::SetClockRate(1e-9);
    std::atomic<bool> answered{false};
    std::atomic<std::uint64_t> answeredAfterMs{0};
    std::atomic<DWORD> answer{0};
    const unsigned starts = sim::CallCount("StartServiceW");
    const std::size_t waits = sim::TimedWaitCount();
    const std::uint64_t before = sim::InterruptTime100ns();
    std::thread control([&] {
        answer = sim::SendServiceControl(kBrenlowServiceName, WNDL_START_SERVICE_COMMAND);
        answeredAfterMs = (sim::InterruptTime100ns() - before) / 10000;
        answered = true;
    });
    // Waits until StartServiceW was called and two more timed waits are under way, the
    // dispatcher's and the sibling start's.
    EXPECT_TRUE(WaitFor(
        [&] { return sim::CallCount("StartServiceW") > starts && sim::TimedWaitCount() >= waits + 2; }));
    // A stop sent meanwhile is answered once the dispatcher is free, within the manager's 30 s.
    std::atomic<DWORD> stopAnswer{~0u};
    std::thread stopper([&] { stopAnswer = Control(SERVICE_CONTROL_STOP); });
    // The stop's own wait is the third; until the clock moves, the start control stays unanswered.
    EXPECT_TRUE(WaitFor([&] { return sim::TimedWaitCount() >= waits + 3; }));
    EXPECT_FALSE(answered.load());
    // Twenty seconds end the sibling start's wait inside the handler, which frees the dispatcher,
    // so the stop is answered too.
    sim::AdvanceClock(20000);
    EXPECT_TRUE(WaitFor([&] { return answered.load(); })) << "the sibling start held the dispatcher";
    EXPECT_TRUE(WaitFor([&] { return stopAnswer.load() != ~0u; }));
    sim::AdvanceClock(10000); // the sibling start's own wait ends
    control.join();
    stopper.join();
    EXPECT_EQ(answer.load(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT)));
    // Exactly 20000 ms, since only the single 20 s advance passed before the answer.
    EXPECT_EQ(answeredAfterMs.load(), 20000u);
    EXPECT_EQ(stopAnswer.load(), 0u);
    EXPECT_TRUE(WaitFor([] { return InState(SERVICE_STOPPED); }));
    // After the stop, no thread of the service may remain.
    EXPECT_TRUE(WaitFor([] { return sim::ServiceThreadsAlive(kBrenlowServiceName) == 0; }));
}

// None of these codes stops or pauses the service: each answers S_OK and it keeps running.
TEST_F(RunningService, TheToolsControlsAndUnknownCodesAreAnsweredSOk) {
    for (DWORD code : {128u, 200u, 201u, 202u, 203u, 204u, 205u, 206u, 207u})
        EXPECT_EQ(sim::SendServiceControl(kBrenlowServiceName, code), static_cast<DWORD>(S_OK)) << code;
    EXPECT_TRUE(InState(SERVICE_RUNNING));
}

} // namespace
