// The legacy BIOS-event registration: names and ids through the class, the registry key and the table that
// the BIOS event sink pulses, monitoring through the kitchen, the event-flag file and the delayed restart
// against the stop clean-up. Each test starts from the process state a new process of Brenlow has.
#include "BrenlowModule.h"
#include "module_process.h"
#include "qvqWmiEvents.h"

#include <QvSharedFolder.h>
#include <BiosWmiEvents.h>
#include <CommonGIT.h>
#include <sim/faults.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/threads.h>
#include <sim/wmi.h>

#include "qv_test.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Each registered name becomes a subkey of this key, holding its id in the DWORD value
// "qvqBEvntID".
const std::wstring kKey = L"HKLM\\Software\\Morvane\\{0018752E-7735-4B30-9DA9-4A01F024F270}";

// Reads the in-memory table for `id` under the module lock. A stored name comes back with a
// "Global\\" prefix; an id with no entries gives an empty vector.
std::vector<std::wstring> TableNames(DWORD id) {
    ModuleLockHolder hold;
    std::vector<std::wstring> names;
    qvqGetLegacyEventNames(id, &names);
    return names;
}

bool Monitoring() {
    ModuleLockHolder hold;
    return qvqIsMonitoringEvents();
}

// A failed lookup counts as a test failure, but the folder is still returned, and it is empty in
// that case.
std::wstring SharedFolder() {
    std::wstring folder;
    EXPECT_EQ(Qv::Shared::qvqGetQvSharedDir(folder), S_OK);
    return folder;
}

std::wstring FlagFile() {
    return SharedFolder() + L"Brenlow.events";
}

// Polls up to 5000 times with 2 ms sleeps, about 10 s in all. It then evaluates `done` once more,
// so the answer reflects the final state even when the loop stopped on the count.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(2ms);
    return done();
}

// Each test gets its own CqvqWmiEvents COM object and keeps only its IqvqWmiEvents pointer, which
// TearDown releases.
class WmiEvents : public brenlow_test::ModuleTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        CComObject<CqvqWmiEvents>* object = nullptr;
        ASSERT_EQ(CComObject<CqvqWmiEvents>::CreateInstance(&object), S_OK);
        // CreateInstance leaves the reference count at zero. The AddRef keeps the object alive
        // through QueryInterface, and the Release afterwards leaves m_events holding the only
        // reference.
        object->AddRef();
        ASSERT_EQ(object->QueryInterface(__uuidof(IqvqWmiEvents), reinterpret_cast<void**>(&m_events)), S_OK);
        object->Release();
        // The maker's shared folder, where the flag file goes.
        std::wstring folder = SharedFolder();
        // Removes the trailing "Shared\\" to get the parent folder. CreateDirectoryW makes no
        // intermediate folders, so the parent is created first; failures such as an existing
        // folder are ignored.
        std::wstring morvane = folder.substr(0, folder.size() - std::wstring(L"Shared\\").size());
        CreateDirectoryW(morvane.c_str(), nullptr);
        CreateDirectoryW(folder.c_str(), nullptr);
        // Unless the service is running, the methods answer RPC_E_SERVERCALL_RETRYLATER, as
        // MethodsWaitForTheRunningService checks.
        _AtlModule.SetServiceStatus(SERVICE_RUNNING);
    }
    void TearDown() override {
        if (m_events)
            m_events->Release();
        {
            // The queue and the events are cleared under the module lock. After that the kitchen
            // must be gone and pending WMI deliveries must finish before the service is marked
            // stopped.
            ModuleLockHolder hold;
            qvqDeleteDelayedEventQueue();
            qvqWmiClearEvent();
        }
        EXPECT_FALSE(BiosWmiKitchen::Exists());
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        _AtlModule.SetServiceStatus(SERVICE_STOPPED);
        ModuleTest::TearDown();
    }
    // The name is wrapped in a BSTR only for the call. `rc` is the method's own result slot,
    // separate from the HRESULT.
    HRESULT Register(const std::wstring& name, ULONG id, ULONG* rc) {
        BSTR bstr = SysAllocString(name.c_str());
        HRESULT hr = m_events->qvqRegisterEvent(bstr, id, rc);
        SysFreeString(bstr);
        return hr;
    }
    HRESULT Unregister(const std::wstring& name, ULONG* rc) {
        BSTR bstr = SysAllocString(name.c_str());
        HRESULT hr = m_events->qvqUnRegisterEvent(bstr, 0, rc);
        SysFreeString(bstr);
        return hr;
    }
    // CREATE_ALWAYS truncates a flag file that already exists instead of failing on it.
    static void CreateFlag() {
        HANDLE file = CreateFileW(FlagFile().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
    }

    IqvqWmiEvents* m_events = nullptr;
};

struct NameCase {
    const char* name;
    std::wstring eventName;
    HRESULT hr;
    // The test presets `rc` to 99, so 99 here means the method never wrote it.
    ULONG rc; // 99: untouched
    bool stored;
};
// Lets the test framework print a case by its name instead of its bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class WmiEventNames : public WmiEvents, public ::testing::WithParamInterface<NameCase> {};

} // namespace

// Names of 31 to 49 characters are stored with S_OK and rc 0. A 50-character name still answers
// S_OK, but with rc 1 and nothing stored. An empty name or one with a backslash is refused with
// E_INVALIDARG before rc is written.
TEST_P(WmiEventNames, AreRegisteredUpTo49Characters) {
    const NameCase& c = GetParam();
    ULONG rc = 99;
    EXPECT_EQ(Register(c.eventName, 9, &rc), c.hr);
    EXPECT_EQ(rc, c.rc);
    // The emptiness check is needed because with an empty name the path is kKey plus a backslash,
    // which names the parent key itself; that key may exist.
    EXPECT_EQ(sim::RegistryKeyExists(kKey + L"\\" + c.eventName) && !c.eventName.empty(), c.stored);
    EXPECT_EQ(TableNames(9),
              c.stored ? std::vector<std::wstring>{L"Global\\" + c.eventName} : std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Lengths, WmiEventNames,
                         ::testing::Values(NameCase{"Empty", L"", E_INVALIDARG, 99, false},
                                           NameCase{"Backslash", L"a\\b", E_INVALIDARG, 99, false},
                                           NameCase{"Chars31", std::wstring(31, L'a'), S_OK, 0, true},
                                           NameCase{"Chars32", std::wstring(32, L'b'), S_OK, 0, true},
                                           NameCase{"Chars49", std::wstring(49, L'c'), S_OK, 0, true},
                                           NameCase{"Chars50", std::wstring(50, L'd'), S_OK, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Six names under id 9 all reach the registry, but the table keeps five. Ids 0 and 300 are stored
// in the registry yet get no table entry.
TEST_F(WmiEvents, SixthNameAndIdsOutsideTheTableAreOnlyInTheRegistry) {
    ULONG rc = 99;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(Register(L"QvName" + std::to_wstring(i), 9, &rc), S_OK);
        EXPECT_EQ(rc, 0u);
    }
    EXPECT_EQ(sim::RegistrySubkeys(kKey).size(), 6u);
    EXPECT_EQ(TableNames(9).size(), 5u) << "five names per id";
    for (ULONG id : {0u, 300u}) {
        ASSERT_EQ(Register(L"QvId" + std::to_wstring(id), id, &rc), S_OK);
        EXPECT_EQ(rc, 0u);
        EXPECT_TRUE(sim::RegistryKeyExists(kKey + L"\\QvId" + std::to_wstring(id)));
        EXPECT_TRUE(TableNames(id).empty());
    }
}

// "bbb" has no "qvqBEvntID" value, so it is skipped. The remaining names appear in subkey order:
// aaa, ccc, then ddd.
TEST_F(WmiEvents, SubkeyWithoutItsIdIsSkipped) {
    ASSERT_TRUE(sim::SetRegistryDword(kKey + L"\\aaa", L"qvqBEvntID", 7));
    ASSERT_TRUE(sim::CreateRegistryKey(kKey + L"\\bbb"));
    ASSERT_TRUE(sim::SetRegistryDword(kKey + L"\\ccc", L"qvqBEvntID", 7));
    ULONG rc = 99;
    ASSERT_EQ(Register(L"ddd", 7, &rc), S_OK);
    EXPECT_EQ(TableNames(7), (std::vector<std::wstring>{L"Global\\aaa", L"Global\\ccc", L"Global\\ddd"}));
}

// Only the first RegCreateKeyExW call fails. Its Win32 code comes back as the HRESULT with rc 1,
// and removing a name that was never registered answers file-not-found, also with rc 1.
TEST_F(WmiEvents, RegistryFailureIsAnswered) {
    ULONG rc = 99;
    sim::FailCall("RegCreateKeyExW", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Register(L"QvDenied", 9, &rc), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(Unregister(L"QvNeverThere", &rc), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(rc, 1u);
}

// Removing one name leaves the other in the table. Removing the last name also deletes the whole
// key.
TEST_F(WmiEvents, UnregisteredNameLeavesTheTableAndTheLastRemovesTheKey) {
    ULONG rc = 99;
    ASSERT_EQ(Register(L"QvFirst", 9, &rc), S_OK);
    ASSERT_EQ(Register(L"QvSecond", 9, &rc), S_OK);
    ASSERT_EQ(Unregister(L"QvFirst", &rc), S_OK);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(TableNames(9), (std::vector<std::wstring>{L"Global\\QvSecond"}));
    EXPECT_TRUE(sim::RegistryKeyExists(kKey));
    ASSERT_EQ(Unregister(L"QvSecond", &rc), S_OK);
    EXPECT_TRUE(TableNames(9).empty());
    EXPECT_FALSE(sim::RegistryKeyExists(kKey));
}

// Waits up to 600000 ms, so the test's own loop, not this timeout, decides the outcome.
DWORD WINAPI WaitOnEvent(LPVOID event) {
    return WaitForSingleObject(static_cast<HANDLE>(event), 600'000);
}

// An argument of 0 is refused and leaves monitoring off. Calling with 1 twice still gives a single
// BIOS subscription.
TEST_F(WmiEvents, MonitoringPulsesTheRegisteredNames) {
    ULONG rc = 99;
    ASSERT_EQ(Register(L"QvLegacyPulse", 9, &rc), S_OK);
    EXPECT_EQ(m_events->qvqMonitorEvents(0), WBEM_E_INVALID_PARAMETER);
    EXPECT_FALSE(Monitoring());
    EXPECT_EQ(m_events->qvqMonitorEvents(1), S_OK);
    EXPECT_EQ(m_events->qvqMonitorEvents(1), S_OK);
    EXPECT_TRUE(Monitoring());
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 2) << "one hold and one valve";

    // The manual-reset event starts unsignalled under the registered global name. The BIOS event
    // is raised up to 300 times until the waiting thread returns, so a raise that arrives before
    // the thread waits does not fail the test.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\QvLegacyPulse");
    HANDLE waiter = CreateThread(nullptr, 0, WaitOnEvent, event, 0, nullptr);
    DWORD result = WAIT_TIMEOUT;
    for (int i = 0; i < 300 && result == WAIT_TIMEOUT; ++i) {
        sim::RaiseBiosEvent(9, 1);
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        result = WaitForSingleObject(waiter, 10);
    }
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(waiter);
    CloseHandle(event);
}

TEST_F(WmiEvents, TurningMonitoringOnAfterRegistrationsKeepsTheTableWholeAndFreesItAtStop) {
    // Each registered name is one heap block; two names give base + 2. Turning monitoring on
    // rebuilds the table and keeps that count. Clearing the events returns to the base, and
    // FreeEventIDElements after unregistering finds nothing more to free.
    const std::size_t blocks = sim::OutstandingHeapBlocks();
    ULONG rc = 99;
    ASSERT_EQ(Register(L"QvEarlyOne", 9, &rc), S_OK);
    ASSERT_EQ(Register(L"QvEarlyTwo", 3, &rc), S_OK);
    EXPECT_EQ(sim::OutstandingHeapBlocks(), blocks + 2) << "the table holds both names";
    ASSERT_EQ(m_events->qvqMonitorEvents(1), S_OK);
    EXPECT_EQ(sim::OutstandingHeapBlocks(), blocks + 2) << "the rebuild freed the names it replaced";
    EXPECT_EQ(TableNames(9), std::vector<std::wstring>{L"Global\\QvEarlyOne"});
    {
        ModuleLockHolder hold;
        qvqWmiClearEvent();
    }
    EXPECT_EQ(sim::OutstandingHeapBlocks(), blocks) << "the stop frees every name block";
    EXPECT_EQ(Unregister(L"QvEarlyOne", &rc), S_OK);
    EXPECT_EQ(Unregister(L"QvEarlyTwo", &rc), S_OK);
    {
        ModuleLockHolder hold;
        FreeEventIDElements();
    }
    EXPECT_EQ(sim::OutstandingHeapBlocks(), blocks);
}

// Both pending states are refused by all three methods, and `rc` stays 99. After Cleanup the
// methods refuse even with the status at running, monitoring is off and the key is gone.
TEST_F(WmiEvents, MethodsWaitForTheRunningService) {
    ULONG rc = 99;
    for (DWORD state :
         {static_cast<DWORD>(SERVICE_START_PENDING), static_cast<DWORD>(SERVICE_STOP_PENDING)}) {
        _AtlModule.SetServiceStatus(state);
        EXPECT_EQ(m_events->qvqMonitorEvents(1), RPC_E_SERVERCALL_RETRYLATER);
        EXPECT_EQ(Register(L"QvLate", 9, &rc), RPC_E_SERVERCALL_RETRYLATER);
        EXPECT_EQ(Unregister(L"QvLate", &rc), RPC_E_SERVERCALL_RETRYLATER);
    }
    EXPECT_EQ(rc, 99u);
    _AtlModule.SetServiceStatus(SERVICE_RUNNING);
    _AtlModule.Cleanup();
    EXPECT_EQ(m_events->qvqMonitorEvents(1), RPC_E_SERVERCALL_RETRYLATER) << "the stop clean-up has begun";
    EXPECT_FALSE(Monitoring());
    EXPECT_FALSE(sim::RegistryKeyExists(kKey));
}

// Only the first subscription attempt fails. Monitoring stays off, the kitchen's count drops to 0
// and the kitchen is deleted, and the flag file survives. The next attempt subscribes and removes
// the flag file.
TEST_F(WmiEvents, FailingValveLeavesMonitoringOffAndTheFlagFile) {
    CreateFlag();
    sim::FailCall("IWbemServices::ExecNotificationQueryAsync", 1, static_cast<std::uint32_t>(WBEM_E_FAILED));
    EXPECT_TRUE(FAILED(m_events->qvqMonitorEvents(1)));
    EXPECT_FALSE(Monitoring());
    EXPECT_TRUE(Qv::Shared::FileExists(FlagFile()));
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 0);
    EXPECT_FALSE(BiosWmiKitchen::Exists());
    EXPECT_EQ(m_events->qvqMonitorEvents(1), S_OK) << "the next try subscribes";
    EXPECT_FALSE(Qv::Shared::FileExists(FlagFile())) << "monitoring on: no flag file";
}

// No restart is flagged before the stop. Stopping with monitoring on makes qvqRestartEvents true,
// and the flag's name is the flag-file path.
TEST_F(WmiEvents, StopWithMonitoringOnLeavesTheFlagFile) {
    EXPECT_FALSE(CqvqEvntFlag().qvqRestartEvents());
    ASSERT_EQ(m_events->qvqMonitorEvents(1), S_OK);
    _AtlModule.Cleanup();
    EXPECT_FALSE(Monitoring());
    EXPECT_TRUE(CqvqEvntFlag().qvqRestartEvents());
    EXPECT_STREQ(CqvqEvntFlag().Name(), FlagFile().c_str());
    EXPECT_FALSE(BiosWmiKitchen::Exists());
}

// The simulated clock at 19000 ms is not enough. The 50 ms sleep gives an early timer a chance to
// show itself; the next 1000 ms reaches 20000, after which the routine turns monitoring on,
// deletes its queue and the flag file.
TEST_F(WmiEvents, DelayedRestartTurnsMonitoringOnAfter20Seconds) {
    CreateFlag();
    std::size_t queues = sim::LiveTimerQueueCount();
    ASSERT_EQ(qvqStartDelayedEventThread(), S_OK);
    EXPECT_EQ(sim::LiveTimerQueueCount(), queues + 1);
    sim::AdvanceClock(19000);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Monitoring());
    sim::AdvanceClock(1000);
    EXPECT_TRUE(WaitFor([] { return Monitoring(); }));
    EXPECT_TRUE(WaitFor([&] { return sim::LiveTimerQueueCount() == queues; }))
        << "the routine deletes its queue";
    EXPECT_FALSE(Qv::Shared::FileExists(FlagFile()));
}

// Cleanup deletes the queue before it fires, so advancing 30000 ms changes nothing. Up to this
// point DeleteTimerQueueEx has run once.
TEST_F(WmiEvents, StopBeforeTheDelayedRestartKeepsMonitoringOffAndTheFile) {
    CreateFlag();
    std::size_t queues = sim::LiveTimerQueueCount();
    ASSERT_EQ(qvqStartDelayedEventThread(), S_OK);
    _AtlModule.Cleanup();
    EXPECT_EQ(sim::LiveTimerQueueCount(), queues) << "deleted by the clean-up";
    sim::AdvanceClock(30000);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Monitoring());
    EXPECT_TRUE(Qv::Shared::FileExists(FlagFile()));
    EXPECT_EQ(sim::CallCount("DeleteTimerQueueEx"), 1u) << "deleted once";
}

// With the flag file present, the plain start returns true and monitoring waits for
// kDelayedRestartMs on the simulated clock.
TEST_F(WmiEvents, ProcessStartWithTheFlagFileRestartsMonitoringLater) {
    CreateFlag();
    HRESULT hr = S_OK;
    EXPECT_TRUE(_AtlModule.ParseCommandLine(L"Brenlow.exe", &hr)) << "the program goes on to run";
    EXPECT_FALSE(Monitoring());
    sim::AdvanceClock(kDelayedRestartMs);
    EXPECT_TRUE(WaitFor([] { return Monitoring(); }));
    EXPECT_FALSE(Qv::Shared::FileExists(FlagFile()));
}

// The late-bound names map to dispatch ids 1, 2 and 3, in the order the case list gives them.
TEST_F(WmiEvents, LateBindingNamesTheThreeMethodsAndCarriesTheirAnswers) {
    struct Case {
        const wchar_t* name;
        DISPID id;
    };
    for (const Case& c :
         {Case{L"qvqMonitorEvents", 1}, Case{L"qvqRegisterEvent", 2}, Case{L"qvqUnRegisterEvent", 3}}) {
        LPOLESTR name = const_cast<LPOLESTR>(c.name);
        DISPID id = 0;
        EXPECT_EQ(m_events->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
    }
    UINT infos = 0;
    EXPECT_EQ(m_events->GetTypeInfoCount(&infos), S_OK);
    EXPECT_EQ(infos, 1u);
    // qvqMonitorEvents(0) through Invoke: the method's own refusal comes back as the exception's code.
    _AtlModule.SetServiceStatus(SERVICE_RUNNING);
    VARIANT state;
    state.vt = VT_UI4;
    state.ulVal = 0;
    // One positional argument and no named arguments.
    DISPPARAMS params{&state, nullptr, 1, 0};
    EXCEPINFO excep{};
    EXPECT_EQ(m_events->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, &excep,
                               nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, static_cast<SCODE>(0x80041008));
    _AtlModule.SetServiceStatus(SERVICE_STOPPED);
}
