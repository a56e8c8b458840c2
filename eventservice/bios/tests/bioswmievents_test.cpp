// The BIOS event subscription: kitchen counts and the one WMI subscription, dispatch by event id with the
// folio and visible-screen-space data stored first, the forced-wireless state, legacy pulses, and the
// rundown that keeps callbacks off an object once its valve is shut. Each test leaves no kitchen behind.
#include "BiosWmiEvents.h"
#include "CommonGIT.h"
#include "host_services.h"
#include "VoskPolicy.h"
#include "brenlow_process.h"

#include <excpt.h>

#include <atlbase.h>
#include <sim/clock.h>
#include <sim/registry.h>
#include <sim/wmi.h>

#include <fake_container_entries.h>
#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Qv::Shared::CommonGIT;

namespace {

// Event names that valves are opened under; the StoredData cases expect the sink to store data
// under these names for ids 14 and 17.
constexpr const wchar_t* kFolio = L"Folio.Changed";
constexpr const wchar_t* kVisible = L"VisibleScreenSpace.Changed";
// The policy key where the ForcedState tests write ForceBiosWirelessEventCNB before opening a
// valve.
constexpr const wchar_t* kPolicyKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex";

// What happened, in order: stored data and callback calls.
class Journal {
public:
    // Locked because callbacks on WMI delivery threads and the sink's SetLatestData may append
    // while the test thread reads.
    void Add(std::wstring line) {
        std::lock_guard guard(m_lock);
        m_lines.push_back(std::move(line));
    }
    // Returns a copy taken under the lock, so the caller compares a snapshot while later
    // deliveries may still append.
    std::vector<std::wstring> Lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_lines;
};

// Formats a one-dimensional byte SAFEARRAY as spaced uppercase hex, so bytes 0x34,0,0,0 read "34
// 00 00 00". Anything else reads "vt " and its variant type, with a null VARIANT as "vt 0", so a
// wrong type shows up in the journal instead of being dereferenced.
std::wstring Hex(const VARIANT* data) {
    if (!data || data->vt != (VT_ARRAY | VT_UI1) || !data->parray)
        return L"vt " + std::to_wstring(data ? data->vt : 0);
    std::wstring text;
    const BYTE* bytes = static_cast<const BYTE*>(data->parray->pvData);
    for (ULONG i = 0; i < data->parray->rgsabound[0].cElements; ++i) {
        // Room for two hex digits and the terminator, the count swprintf is given.
        wchar_t b[4];
        swprintf(b, 4, L"%02X", bytes[i]);
        text += (i ? L" " : L"") + std::wstring(b);
    }
    return text;
}

// The container's entries, recording what the sink stores.
class RecordingEntries final : public brenlow_test::FakeContainerEntries {
public:
    explicit RecordingEntries(Journal& journal) : FakeContainerEntries(0), m_journal(journal) {}
    // NotifyAllClients is answered without recording, so the journal holds only stored data and
    // callback lines.
    HRESULT NotifyAllClients(VARIANT*, VARIANT*, bool) override { return S_OK; }
    HRESULT SetLatestData(const wchar_t* eventName, VARIANT* data) override {
        m_journal.Add(L"stored " + std::wstring(eventName) + L" " + Hex(data));
        return S_OK;
    }

private:
    Journal& m_journal;
};

// A callback that runs a function.
class Callback final : public CEventerIntf {
public:
    explicit Callback(std::function<HRESULT(DWORD, const wchar_t*)> fn) : m_fn(std::move(fn)) {}
    HRESULT Invoke(DWORD eventId, const wchar_t* eventName) override {
        // Counted before the function runs, so a call that raises an exception is still counted.
        ++calls;
        return m_fn(eventId, eventName);
    }
    // Atomic because Invoke runs on WMI delivery threads while the test thread reads it.
    std::atomic<int> calls{0};

private:
    std::function<HRESULT(DWORD, const wchar_t*)> m_fn;
};

// The legacy table as the host would hand it over.
std::mutex g_legacyLock;
// Plain globals because HostServices takes function pointers. The map gives, per event id, the
// names ReadLegacyNames hands back. The read count lets LegacyPulse check whether the table was
// consulted at all.
std::map<DWORD, std::vector<std::wstring>> g_legacyNames;
std::atomic<int> g_legacyReads{0};

// The forced refresh's state as the host would keep it.
std::atomic<LONG> g_forcedState{0};

// Keeps only the first argument; the callbacks in ForcedState read it to see what the host was
// told before they ran.
HRESULT SetForcedState(LONG bState, LONG) {
    g_forcedState = bState;
    return S_OK;
}

// Counts every read, even for an id with no entry. An unknown id leaves names untouched and still
// answers S_OK.
HRESULT ReadLegacyNames(DWORD eventId, std::vector<std::wstring>* names) {
    ++g_legacyReads;
    std::lock_guard guard(g_legacyLock);
    auto found = g_legacyNames.find(eventId);
    if (found != g_legacyNames.end())
        *names = found->second;
    return S_OK;
}

class BiosEvents : public brenlow_test::BrenlowTest {
protected:
    // Each test gets an empty, unread legacy table and host services that route stored data to
    // m_entries and the two functions above.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        {
            // The legacy table starts empty and unread in every test.
            std::lock_guard guard(g_legacyLock);
            g_legacyNames.clear();
        }
        g_legacyReads = 0;
        m_host.emplace(Brenlow::HostServices{.containerEntries = &m_entries,
                                             .readLegacyEventNames = &ReadLegacyNames,
                                             .setForcedWirelessState = &SetForcedState});
    }
    // Deliveries are drained while m_entries and the host functions are still installed; only then
    // is the host reset and the base torn down.
    void TearDown() override {
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        m_host.reset();
        BrenlowTest::TearDown();
    }

    // Gets the kitchen and opens one valve; the kitchen on success.
    BiosWmiKitchen* Open(CEventerIntf* callback, DWORD id, const wchar_t* name, HRESULT expected = S_OK) {
        // A failing OpenValves answer is handed back to the reference GetBiosWmiKitchen gave by
        // Disconnect, and nullptr is returned. S_FALSE counts as success, so a later opener still
        // gets the shared kitchen.
        BiosWmiKitchen* kitchen = nullptr;
        EXPECT_TRUE(SUCCEEDED(BiosWmiKitchen::GetBiosWmiKitchen(&kitchen)));
        HRESULT hr = kitchen->OpenValves(callback, id, name);
        EXPECT_EQ(hr, expected);
        if (FAILED(hr)) {
            kitchen->Disconnect();
            return nullptr;
        }
        return kitchen;
    }
    // Raises a BIOS event and waits until WMI has delivered it.
    void Raise(DWORD id, DWORD data) {
        // Waiting for delivery makes the callback counts and journal checked after Raise final for
        // that event.
        sim::RaiseBiosEvent(id, data);
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
    }
    // Checks that no kitchen reference, kitchen or subscription is left, and after draining
    // deliveries that WMI holds no sink reference.
    void ExpectNothingOpen() {
        EXPECT_EQ(BiosWmiKitchen::RefCount(), 0);
        EXPECT_FALSE(BiosWmiKitchen::Exists());
        EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        EXPECT_EQ(BiosWmiEventSink::SinkReferences(), 0); // WMI has let go after its final call
    }

    Journal m_journal;
    // Declared after m_journal, so it is built with a journal that already exists.
    RecordingEntries m_entries{m_journal};
    // Optional so the host can be installed after the base SetUp and removed before the base
    // TearDown.
    std::optional<brenlow_test::HostServicesForTest> m_host;
};

HRESULT Ok(DWORD, const wchar_t*) {
    return S_OK;
}

TEST_F(BiosEvents, TwoValvesShareOneSubscriptionAndTheLastShutCancelsIt) {
    Callback folio(Ok), visible(Ok);
    // The counts that follow show two kitchen references per open valve: 2 after the first, 4
    // after the second, back to 2 after one shut.
    BiosWmiKitchen* first = Open(&folio, 14, kFolio);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 2);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    BiosWmiKitchen* second = Open(&visible, 17, kVisible, S_FALSE); // subscribed already
    ASSERT_EQ(second, first);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 4);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);

    // Shutting one of two valves keeps the kitchen and its single subscription, but event 14 no
    // longer reaches folio while 17 still reaches visible.
    EXPECT_EQ(first->ShutValves(14, kFolio), S_OK);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 2);
    EXPECT_TRUE(BiosWmiKitchen::Exists());
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    Raise(14, 1);
    Raise(17, 1);
    EXPECT_EQ(folio.calls.load(), 0);
    EXPECT_EQ(visible.calls.load(), 1);

    EXPECT_EQ(second->ShutValves(17, kVisible), S_OK);
    ExpectNothingOpen();
    // With the subscription gone, this raise reaches no callback and visible stays at one call.
    Raise(17, 2);
    EXPECT_EQ(visible.calls.load(), 1);

    // A later opener gets a new kitchen and subscribes again.
    BiosWmiKitchen* again = Open(&folio, 14, kFolio);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    Raise(14, 3);
    EXPECT_EQ(folio.calls.load(), 1);
    EXPECT_EQ(again->ShutValves(14, kFolio), S_OK);
    ExpectNothingOpen();
}

// name becomes the test-name suffix; function is the simulated call armed to fail, and code is
// what it answers and what OpenValves is expected to pass back unchanged.
struct OpenFailure {
    const char* name;
    const char* function;
    HRESULT code;
};

void PrintTo(const OpenFailure& c, std::ostream* os) {
    *os << c.name;
}

class FailedOpen : public BiosEvents, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(FailedOpen, LeavesNothingBehindAndTheNextOpenSubscribes) {
    Callback folio(Ok);
    sim::FailCall(GetParam().function, 1, static_cast<std::uint32_t>(GetParam().code));
    EXPECT_EQ(Open(&folio, 14, kFolio, GetParam().code), nullptr);
    ExpectNothingOpen();
    // A raise after the failed open reaches nothing, so no partial subscription was left behind.
    Raise(14, 1);
    EXPECT_EQ(folio.calls.load(), 0);

    BiosWmiKitchen* kitchen = Open(&folio, 14, kFolio);
    ASSERT_NE(kitchen, nullptr);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 2);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    Raise(14, 1);
    EXPECT_EQ(folio.calls.load(), 1);
    EXPECT_EQ(kitchen->ShutValves(14, kFolio), S_OK);
    ExpectNothingOpen();
}

// The second open may or may not hit the armed fault once a subscription exists. Both outcomes are
// accepted: success gives 4 references and a folio call, failure gives 2 and none. Either way
// there is one subscription and visible keeps working.
TEST_P(FailedOpen, BesideAnOpenValveKeepsItWorking) {
    Callback visible(Ok), folio(Ok);
    BiosWmiKitchen* kitchen = Open(&visible, 17, kVisible);
    ASSERT_NE(kitchen, nullptr);
    sim::FailCall(GetParam().function, 1, static_cast<std::uint32_t>(GetParam().code));
    BiosWmiKitchen* second = nullptr;
    // S_FALSE here means the kitchen already exists and is the one being returned.
    ASSERT_EQ(BiosWmiKitchen::GetBiosWmiKitchen(&second), S_FALSE);
    HRESULT hr = second->OpenValves(&folio, 14, kFolio);
    if (FAILED(hr))
        second->Disconnect();
    EXPECT_EQ(BiosWmiKitchen::RefCount(), SUCCEEDED(hr) ? 4 : 2);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    Raise(17, 1);
    Raise(14, 1);
    EXPECT_EQ(visible.calls.load(), 1);
    EXPECT_EQ(folio.calls.load(), SUCCEEDED(hr) ? 1 : 0);
    if (SUCCEEDED(hr)) {
        EXPECT_EQ(second->ShutValves(14, kFolio), S_OK);
    }
    EXPECT_EQ(kitchen->ShutValves(17, kVisible), S_OK);
    ExpectNothingOpen();
}

// One case per fault: the WMI subscription call, fetching the services out of the global table,
// and registering the sink into it.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedOpen,
    ::testing::Values(OpenFailure{"Subscription", "IWbemServices::ExecNotificationQueryAsync",
                                  static_cast<HRESULT>(0x80041001)}, // WBEM_E_FAILED
                      OpenFailure{"ServicesFromGit", "GetInterfaceFromGlobal", E_FAIL},
                      OpenFailure{"SinkIntoGit", "RegisterInterfaceInGlobal", E_OUTOFMEMORY}),
    [](const auto& info) { return std::string(info.param.name); });

struct DataCase {
    const char* name;
    DWORD id;
    const wchar_t* eventName;
    DWORD data;
    // The hex the journal must show for the stored data.
    const wchar_t* stored;
};

void PrintTo(const DataCase& c, std::ostream* os) {
    *os << c.name;
}

class StoredData : public BiosEvents, public ::testing::WithParamInterface<DataCase> {};

// The journal must hold exactly two lines with the stored line first, so the data is in place
// before the callback can read it.
TEST_P(StoredData, IsTheLowByteStoredBeforeTheCallbackRuns) {
    const DataCase& c = GetParam();
    Callback callback([&](DWORD id, const wchar_t* name) {
        m_journal.Add(L"called " + std::to_wstring(id) + L" " + name);
        return S_OK;
    });
    BiosWmiKitchen* kitchen = Open(&callback, c.id, c.eventName);
    ASSERT_NE(kitchen, nullptr);
    Raise(c.id, c.data);
    EXPECT_EQ(m_journal.Lines(),
              (std::vector<std::wstring>{L"stored " + std::wstring(c.eventName) + L" " + c.stored,
                                         L"called " + std::to_wstring(c.id) + L" " + c.eventName}));
    EXPECT_EQ(kitchen->ShutValves(c.id, c.eventName), S_OK);
}

// Only the low byte is stored, in a four-byte array with the rest zero. 0x1234 gives "34 00 00
// 00", and 0xFFFFFF02 gives "02 00 00 00", so the high bits are dropped.
INSTANTIATE_TEST_SUITE_P(Events, StoredData,
                         ::testing::Values(DataCase{"Folio", 14, kFolio, 0x1234, L"34 00 00 00"},
                                           DataCase{"VisibleScreenSpace", 17, kVisible, 1, L"01 00 00 00"},
                                           DataCase{"FolioHighBits", 14, kFolio, 0xFFFFFF02, L"02 00 00 00"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Id 5 still reaches its callback once, but nothing is stored, because only ids 14 and 17 carry
// data.
TEST_F(BiosEvents, OtherIdsStoreNothing) {
    Callback callback(Ok);
    BiosWmiKitchen* kitchen = Open(&callback, 5, L"Wireless.GlobalChanged.2.0");
    ASSERT_NE(kitchen, nullptr);
    Raise(5, 0x1234);
    EXPECT_EQ(callback.calls.load(), 1);
    EXPECT_TRUE(m_journal.Lines().empty());
    EXPECT_EQ(kitchen->ShutValves(5, L"Wireless.GlobalChanged.2.0"), S_OK);
}

TEST_F(BiosEvents, ACallbackRaisingAStructuredExceptionDoesNotStopTheNextOne) {
    // The return is never reached; calls is already counted before the exception.
    Callback raising([](DWORD, const wchar_t*) -> HRESULT {
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
        return S_OK;
    });
    Callback next(Ok);
    BiosWmiKitchen* kitchen = Open(&raising, 14, L"A.First");
    ASSERT_NE(kitchen, nullptr);
    // A second name under the same id shares the kitchen, answered with S_FALSE, and both
    // callbacks are called for one raise.
    BiosWmiKitchen* again = Open(&next, 14, L"B.Second", S_FALSE);
    ASSERT_NE(again, nullptr);
    Raise(14, 1);
    EXPECT_EQ(raising.calls.load(), 1);
    EXPECT_EQ(next.calls.load(), 1);
    // The guard answers the exception's code.
    EXPECT_EQ(BiosWmiEventSink::InvokeIndicatedEvent(&raising, 14, L"A.First"),
              static_cast<HRESULT>(EXCEPTION_ACCESS_VIOLATION));
    // A null callback is answered with E_POINTER rather than called.
    EXPECT_EQ(BiosWmiEventSink::InvokeIndicatedEvent(nullptr, 14, L"A.First"), E_POINTER);
    EXPECT_EQ(kitchen->ShutValves(14, L"A.First"), S_OK);
    EXPECT_EQ(again->ShutValves(14, L"B.Second"), S_OK);
    ExpectNothingOpen();
}

// Unlike a new name, the same id and name keep only the later callback, so first is never called.
// Both shuts still answer S_OK.
TEST_F(BiosEvents, ASecondCallbackUnderTheSameIdAndNameReplacesTheFirst) {
    Callback first(Ok), second(Ok);
    BiosWmiKitchen* kitchen = Open(&first, 14, kFolio);
    ASSERT_NE(kitchen, nullptr);
    BiosWmiKitchen* again = Open(&second, 14, kFolio, S_FALSE);
    ASSERT_NE(again, nullptr);
    Raise(14, 1);
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(second.calls.load(), 1);
    EXPECT_EQ(kitchen->ShutValves(14, kFolio), S_OK);
    EXPECT_EQ(again->ShutValves(14, kFolio), S_OK);
    ExpectNothingOpen();
}

// ---- The forced wireless event

struct ForceCase {
    const char* name;
    bool policy;
    DWORD id;
    // Starting from 1, the only case expected to see 0 is policy on with id 5. There the host's
    // setForcedWirelessState must have been given 0 before the callback ran.
    LONG stateSeen; // by the callback of the id
};

void PrintTo(const ForceCase& c, std::ostream* os) {
    *os << c.name;
}

class ForcedState : public BiosEvents, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(ForcedState, IsClearedBeforeTheWirelessCallbacksOnlyWithThePolicy) {
    const ForceCase& c = GetParam();
    sim::SetRegistryDword(kPolicyKey, L"ForceBiosWirelessEventCNB", c.policy ? 1 : 0);
    g_forcedState = 1;
    // Starts at -1, so a callback that never ran fails the comparison.
    std::atomic<LONG> seen{-1};
    Callback callback([&](DWORD, const wchar_t*) {
        seen = g_forcedState.load();
        return S_OK;
    });
    BiosWmiKitchen* kitchen = Open(&callback, c.id, L"Some.Event");
    ASSERT_NE(kitchen, nullptr);
    Raise(c.id, 1);
    EXPECT_EQ(seen.load(), c.stateSeen);
    EXPECT_EQ(kitchen->ShutValves(c.id, L"Some.Event"), S_OK);
    // Reset so a later test starts from 0 again.
    g_forcedState = 0;
}

INSTANTIATE_TEST_SUITE_P(Policy, ForcedState,
                         ::testing::Values(ForceCase{"OnWireless", true, 5, 0},
                                           ForceCase{"OnFolio", true, 14, 1},
                                           ForceCase{"OffWireless", false, 5, 1},
                                           ForceCase{"OffFolio", false, 14, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Legacy pulses

struct LegacyCase {
    const char* name;
    // monitoring opens with a null callback, id 0 and a null name. registered lists the waiter's
    // event name for the id. woken says whether the waiter must be released.
    bool monitoring;
    DWORD id;
    bool registered;
    bool woken;
};

void PrintTo(const LegacyCase& c, std::ostream* os) {
    *os << c.name;
}

class LegacyPulse : public BiosEvents, public ::testing::WithParamInterface<LegacyCase> {};

DWORD WINAPI WaitOnEvent(LPVOID event) {
    // Waits far longer than any loop below; the test always ends it with SetEvent.
    return WaitForSingleObject(static_cast<HANDLE>(event), 600'000);
}

TEST_P(LegacyPulse, WakesTheWaitersOfRegisteredNamesWhileMonitoring) {
    const LegacyCase& c = GetParam();
    const std::wstring name = L"Global\\QvLegacyTest" + std::to_wstring(c.id);
    // A manual-reset event, initially unsignalled, named after the id so each case has its own.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    if (c.registered) {
        std::lock_guard guard(g_legacyLock);
        // A name that cannot be opened is listed first, so a wake also shows the pulse goes on
        // past a failed name.
        g_legacyNames[c.id] = {L"Global\\QvNotThere", name};
    }
    BiosWmiKitchen* kitchen = nullptr;
    if (c.monitoring) {
        kitchen = Open(nullptr, 0, nullptr);
        ASSERT_NE(kitchen, nullptr);
        EXPECT_TRUE(BiosWmiEventSink::IsMonitoring());
    } else {
        // A valve of another id keeps the subscription without monitoring.
        static Callback other(Ok);
        // Static, so every run uses the one callback; its count is never checked.
        kitchen = Open(&other, 513, L"Bios.Boo.Boo.Event");
        ASSERT_NE(kitchen, nullptr);
    }
    HANDLE waiter = CreateThread(nullptr, 0, WaitOnEvent, event, 0, nullptr);
    DWORD result = WAIT_TIMEOUT;
    // A pulse leaves the event unsignalled (see the PulseEvent test below), so it only wakes a
    // waiter that is already waiting. When a wake is expected the raise is repeated up to 300
    // times with 10 ms waits; otherwise five tries must all time out.
    for (int i = 0; i < (c.woken ? 300 : 5) && result == WAIT_TIMEOUT; ++i) {
        Raise(c.id, 1);
        result = WaitForSingleObject(waiter, 10);
    }
    EXPECT_EQ(result, c.woken ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // The table is read only when monitoring and the id is below 256; id 300 is never looked up
    // even when registered.
    EXPECT_EQ(g_legacyReads.load() > 0, c.monitoring && c.id < 256);
    // Releases the waiter in the cases where no pulse did, so the thread always ends.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(waiter, 10'000), WAIT_OBJECT_0);
    CloseHandle(waiter);
    CloseHandle(event);
    if (c.monitoring) {
        EXPECT_EQ(kitchen->ShutValves(0, nullptr), S_OK);
        EXPECT_FALSE(BiosWmiEventSink::IsMonitoring());
    } else {
        EXPECT_EQ(kitchen->ShutValves(513, L"Bios.Boo.Boo.Event"), S_OK);
    }
    ExpectNothingOpen();
}

INSTANTIATE_TEST_SUITE_P(Table, LegacyPulse,
                         ::testing::Values(LegacyCase{"MonitoringRegistered", true, 9, true, true},
                                           LegacyCase{"MonitoringUnregistered", true, 9, false, false},
                                           LegacyCase{"MonitoringIdAbove255", true, 300, true, false},
                                           LegacyCase{"NotMonitoringRegistered", false, 9, true, false},
                                           LegacyCase{"NotMonitoringIdAbove255", false, 300, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Null and unknown names answer false. An existing name answers true and leaves the event
// unsignalled, so a zero wait times out.
TEST(PulseEvent, ANameThatCannotBeOpenedAnswersFalse) {
    sim::TestMachine machine;
    EXPECT_FALSE(qvqPulseEvent(nullptr));
    EXPECT_FALSE(qvqPulseEvent(L"Global\\QvNoSuchEvent"));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\QvPulseMe");
    EXPECT_TRUE(qvqPulseEvent(L"Global\\QvPulseMe"));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// ---- Rundown

// An object whose callback may be held inside; it is deleted right after its valve is shut.
struct Target {
    // calls counts completed calls and inside those still in OnEvent. hold blocks each call until
    // released, and alive is cleared just before deletion so a late call reports itself.
    std::atomic<int> calls{0};
    std::atomic<bool> alive{true};
    std::shared_future<void> hold;
    std::atomic<int> inside{0};
    HRESULT OnEvent(DWORD, const wchar_t*) {
        // Raised before blocking, so the test can see how many deliveries are held at once.
        ++inside;
        if (hold.valid())
            hold.wait();
        EXPECT_TRUE(alive.load());
        ++calls;
        --inside;
        return S_OK;
    }
};

// The parameter is the number of WMI delivery threads.
class Rundown : public BiosEvents, public ::testing::WithParamInterface<size_t> {};

// Six events are raised; with N threads N calls enter and block. With 4 threads, 4 calls are held
// and the other 2 events are queued; with 1 thread, 1 call is held and 5 are queued.
TEST_P(Rundown, ShutReturnsOnlyAfterTheCallsInsideAndNothingIsCalledAfterwards) {
    sim::SetWmiDeliveryThreads(GetParam());
    auto* target = new Target;
    std::promise<void> release;
    target->hold = release.get_future().share();
    auto* callback = new TEventerIntf<Target>(target, &Target::OnEvent);
    BiosWmiKitchen* kitchen = Open(callback, 14, kFolio);
    ASSERT_NE(kitchen, nullptr);
    for (DWORD i = 0; i < 6; ++i)
        sim::RaiseBiosEvent(14, i);
    WaitUntil([&] { return target->inside.load() >= static_cast<int>(GetParam()); });
    ASSERT_EQ(target->inside.load(), static_cast<int>(GetParam()));

    std::atomic<bool> shut{false};
    std::thread stopper([&] {
        // The shut runs on its own thread, which joins the multithreaded apartment, because the
        // test thread must stay free to release the held calls.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(kitchen->ShutValves(14, kFolio), S_OK);
        shut = true;
        CoUninitialize();
    });
    // The calls inside are let go only once the valve is shut, so that the queued events find it shut.
    EXPECT_TRUE(WaitUntil([] {
        bool drained = false;
        EXPECT_EQ(BiosWmiEventSink::CheckDrain(&drained), S_OK);
        return drained;
    }));
    // Still false because the shut waits for the N calls held inside.
    EXPECT_FALSE(shut.load()); // waits for the calls inside
    release.set_value();
    stopper.join();
    EXPECT_EQ(target->inside.load(), 0);
    const int calls = target->calls.load();
    EXPECT_EQ(calls, static_cast<int>(GetParam())); // the queued events found the valve shut
    target->alive = false;
    delete callback;
    delete target;
    // The target is deleted, so any delivery of these raises reaching it would fail the test.
    for (DWORD i = 0; i < 3; ++i)
        sim::RaiseBiosEvent(14, i);
    ExpectNothingOpen();
}

INSTANTIATE_TEST_SUITE_P(DeliveryThreads, Rundown, ::testing::Values(1, 4),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

// A shared-owned object with its callback, as the module holds its event objects.
struct OwnedTarget : Target {
    // The callback is a member, so it lives and dies with the object. self lets GetOwner hand out
    // a strong reference until the last owner is gone, and the destructor marks deleted.
    TEventerIntf<OwnedTarget> invoker{this, &OwnedTarget::Call};
    std::weak_ptr<OwnedTarget> self;
    std::atomic<bool>* deleted = nullptr;
    HRESULT Call(DWORD id, const wchar_t* name) { return OnEvent(id, name); }
    std::shared_ptr<void> GetOwner() { return self.lock(); }
    ~OwnedTarget() { *deleted = true; }
};

// Unlike Rundown, this callback has an owner: the test expects the shut not to wait for the held
// call, and that call to keep the object alive until it returns.
TEST_F(BiosEvents, AShutDoesNotWaitForTheCallsOfASharedOwnedCallbackWhichKeepItsOwnerAlive) {
    std::atomic<bool> deleted{false};
    auto target = std::make_shared<OwnedTarget>();
    target->self = target;
    target->deleted = &deleted;
    std::promise<void> release;
    target->hold = release.get_future().share();
    BiosWmiKitchen* kitchen = Open(&target->invoker, 14, kFolio);
    ASSERT_NE(kitchen, nullptr);
    sim::RaiseBiosEvent(14, 1);
    sim::RaiseBiosEvent(14, 2);
    WaitUntil([&] { return target->inside.load() >= 1; });
    ASSERT_EQ(target->inside.load(), 1);

    // The shut returns while the call is held: the call may wait for whoever shuts.
    auto shut = std::async(std::launch::async, [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = kitchen->ShutValves(14, kFolio);
        CoUninitialize();
        return hr;
    });
    // If the shut waited for the held call it could not finish, since release comes only after
    // this; ready within 10 s shows it did not wait.
    ASSERT_EQ(shut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(shut.get(), S_OK);
    std::weak_ptr<OwnedTarget> watch = target;
    target.reset();
    // The test's own reference is gone, yet the object lives while its call is held.
    EXPECT_FALSE(deleted.load()) << "the call in flight keeps its owner";
    release.set_value();
    EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
    EXPECT_TRUE(deleted.load()) << "let go of when the call returned";
    EXPECT_TRUE(watch.expired());
    ExpectNothingOpen();
}

TEST_F(BiosEvents, AShutInsideTheValvesOwnCallbackDoesNotWaitForItself) {
    BiosWmiKitchen* kitchen = nullptr;
    // Starts at E_PENDING, so a callback that never ran leaves a value that fails the check.
    std::atomic<HRESULT> shut{E_PENDING};
    Callback callback([&](DWORD, const wchar_t*) {
        // kitchen is captured by reference and is set by Open before any raise, so it is valid
        // here.
        shut = kitchen->ShutValves(14, kFolio);
        return S_OK;
    });
    kitchen = Open(&callback, 14, kFolio);
    ASSERT_NE(kitchen, nullptr);
    Raise(14, 1);
    // The shut from inside its own callback returned S_OK instead of waiting for the call it runs
    // in.
    EXPECT_EQ(shut.load(), S_OK);
    Raise(14, 2);
    // The second raise found the valve shut, so only the first call happened.
    EXPECT_EQ(callback.calls.load(), 1);
    ExpectNothingOpen();
}

} // namespace
