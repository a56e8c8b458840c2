// The event container's registrations: answers, calls of the module, the stored name and the count of
// power-monitoring clients; the supported events; registrations made and ended on several threads at once.
#include "container_test_support.h"

#include <BrenlowTypeLibrary.h>
#include <ServiceThreads.h>
#include <qvqWmiBiosInterface.h>

#include "qv_typelib.h"

namespace {

// The answer Register and Unregister are expected to pass on for a name outside the supported
// list; the container still keeps or drops the record, as the unknown-name case and the
// interface-table loop below show.
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80004021);

// One call in a case's sequence: reg picks Register or Unregister, name and id may be null or
// empty to reach the argument checks, and hr is the answer that call must give.
struct Step {
    bool reg; // Register, else Unregister
    const wchar_t* name;
    const wchar_t* id;
    HRESULT hr;
};

// A table row: the steps run in order, then the module's recorded calls, the power-monitoring
// count and the interface table's entry count are compared with the state left after the last
// step.
struct RegistrationCase {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::wstring> moduleCalls;
    // When set, a Raise for this name must answer S_OK, which shows a registration is still held;
    // a raise with no registration answers E_NOINTERFACE instead.
    const wchar_t* storedName; // raising for this name reaches the registration (null: nothing stored)
    LONG pmcClients;
    size_t gitEntries;
};

// Lets test output name a case by its label alone rather than dumping its vectors.
void PrintTo(const RegistrationCase& c, std::ostream* os) {
    *os << c.label;
}

class Registration : public ContainerTest, public ::testing::WithParamInterface<RegistrationCase> {};

// Answers are checked step by step, with the message telling which call and whether the name was
// null, but the module calls and counts only after all steps, so a case tests what the whole
// sequence leaves behind.
TEST_P(Registration, AnswersCallsTheModuleAndKeepsTheRecord) {
    const RegistrationCase& c = GetParam();
    for (const Step& step : c.steps) {
        HRESULT hr = step.reg ? Register(step.name, step.id) : Unregister(step.name, step.id);
        EXPECT_EQ(hr, step.hr) << (step.reg ? "Register " : "Unregister ") << (step.name ? "named" : "null");
    }
    // The module sees each name in its listed case whatever case the client used: "folio.changed"
    // is recorded as "Register Folio.Changed".
    EXPECT_EQ(m_backEnd.Calls(), c.moduleCalls);
    EXPECT_EQ(CVoskEventContainer::GetPmcClientCount(), c.pmcClients);
    EXPECT_EQ(sim::GitEntryCount(), c.gitEntries);
    // With no stored name nothing is raised, since a raise with no registration would answer
    // E_NOINTERFACE.
    if (c.storedName) {
        EXPECT_EQ(Raise(c.storedName, CComVariant(L"data")), S_OK);
    }
}

// Expected module calls, spelled with the names as the supported list gives them.
const std::wstring kRegFolio = L"Register Folio.Changed";
const std::wstring kUnregFolio = L"Unregister Folio.Changed";
const std::wstring kRegPmc = L"Register PMC.Data";
const std::wstring kUnregPmc = L"Unregister PMC.Data";

// Worked example, LastUnregisterStopsTheSource: a and b each call the module's Register, so two
// calls; unregistering "A" matches a without case and leaves b, so no call; unregistering b
// through "folio.changed" ends the last one and adds the Unregister, three calls in all. In
// SecondUnregisterOfTheLastIdLeavesTheCount the repeated Unregister of a reaches the module again
// but the count stays 0 rather than going below.
INSTANTIATE_TEST_SUITE_P(Table, Registration,
                         ::testing::Values(RegistrationCase{"DuplicateIdInOtherCase",
                                                            {{true, L"Folio.Changed", L"client-a", S_OK},
                                                             {true, L"FOLIO.CHANGED", L"CLIENT-A", S_FALSE}},
                                                            {kRegFolio},
                                                            L"Folio.Changed",
                                                            0,
                                                            1},
                                           RegistrationCase{"LowerCaseFolioName",
                                                            {{true, L"folio.changed", L"a", S_OK}},
                                                            {kRegFolio},
                                                            L"Folio.Changed",
                                                            0,
                                                            1},
                                           RegistrationCase{"EmptyNameOrId",
                                                            {{true, L"", L"a", E_INVALIDARG},
                                                             {true, L"Folio.Changed", L"", E_INVALIDARG},
                                                             {false, L"", L"a", E_INVALIDARG}},
                                                            {},
                                                            nullptr,
                                                            0,
                                                            0},
                                           RegistrationCase{"NullNameOrId",
                                                            {{true, nullptr, L"a", E_POINTER},
                                                             {true, L"Folio.Changed", nullptr, E_POINTER},
                                                             {false, nullptr, L"a", E_POINTER},
                                                             {false, L"Folio.Changed", nullptr, E_POINTER}},
                                                            {},
                                                            nullptr,
                                                            0,
                                                            0},
                                           RegistrationCase{
                                               "UnknownNameKeptWithTheModulesAnswer",
                                               {{true, L"Some.Other.Event", L"a", kNotSupported}},
                                               {L"Register Some.Other.Event"},
                                               L"Some.Other.Event",
                                               0,
                                               1},
                                           RegistrationCase{"UnknownIdUnregistered",
                                                            {{true, L"Folio.Changed", L"a", S_OK},
                                                             {false, L"Folio.Changed", L"b", S_FALSE}},
                                                            {kRegFolio},
                                                            L"Folio.Changed",
                                                            0,
                                                            1},
                                           RegistrationCase{"LastUnregisterStopsTheSource",
                                                            {{true, L"Folio.Changed", L"a", S_OK},
                                                             {true, L"Folio.Changed", L"b", S_OK},
                                                             {false, L"Folio.Changed", L"A", S_OK},
                                                             {false, L"folio.changed", L"b", S_OK}},
                                                            {kRegFolio, kRegFolio, kUnregFolio},
                                                            nullptr,
                                                            0,
                                                            0},
                                           RegistrationCase{"SecondUnregisterOfOneIdCallsTheModuleAgain",
                                                            {{true, L"PMC.Data", L"a", S_OK},
                                                             {true, L"PMC.Data", L"b", S_OK},
                                                             {false, L"PMC.Data", L"a", S_OK},
                                                             {false, L"PMC.Data", L"a", S_OK}},
                                                            {kRegPmc, kRegPmc},
                                                            L"PMC.Data",
                                                            1,
                                                            1},
                                           RegistrationCase{"SecondUnregisterOfTheLastIdLeavesTheCount",
                                                            {{true, L"PMC.Data", L"a", S_OK},
                                                             {false, L"PMC.Data", L"a", S_OK},
                                                             {false, L"pmc.data", L"A", S_OK}},
                                                            {kRegPmc, kUnregPmc, kUnregPmc},
                                                            nullptr,
                                                            0,
                                                            0},
                                           RegistrationCase{"MarkedRecordPurgedByTheNextRegister",
                                                            {{true, L"Folio.Changed", L"a", S_OK},
                                                             {false, L"Folio.Changed", L"a", S_OK},
                                                             {true, L"Folio.Changed", L"b", S_OK}},
                                                            {kRegFolio, kUnregFolio, kRegFolio},
                                                            L"Folio.Changed",
                                                            0,
                                                            1},
                                           RegistrationCase{"ReRegisterAfterUnregister",
                                                            {{true, L"Folio.Changed", L"a", S_OK},
                                                             {false, L"Folio.Changed", L"a", S_OK},
                                                             {true, L"Folio.Changed", L"a", S_OK}},
                                                            {kRegFolio, kUnregFolio, kRegFolio},
                                                            L"Folio.Changed",
                                                            0,
                                                            1}));

// Raise stores the data before looking for receivers, so Latest returns it even though the answer
// is E_NOINTERFACE and no sink is called.
TEST_F(ContainerTest, RaisingWithoutRegistrationStoresTheDataAndCallsNobody) {
    TestSink* sink = AddSink();
    EXPECT_EQ(Raise(kFolioEventName, CComVariant(L"text")), E_NOINTERFACE);
    CComVariant stored = Latest(kFolioEventName);
    ASSERT_EQ(stored.vt, VT_BSTR);
    EXPECT_STREQ(stored.bstrVal, L"text");
    EXPECT_EQ(sink->CallCount(), 0u);
}

// The names come back as a one-dimensional SAFEARRAY of BSTR in a fixed order; each element read
// is a copy, freed after it is pushed.
TEST_F(ContainerTest, SupportedEventsAreAnsweredInOrderAndMatchedWithoutCase) {
    CComVariant events;
    ASSERT_EQ(m_container->SupportedEvents(&events), S_OK);
    ASSERT_EQ(events.vt, VT_ARRAY | VT_BSTR);
    std::vector<std::wstring> names;
    for (LONG i = 0; i < static_cast<LONG>(events.parray->rgsabound[0].cElements); ++i) {
        BSTR text = nullptr;
        SafeArrayGetElement(events.parray, &i, &text);
        names.push_back(text);
        SysFreeString(text);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Folio.Changed", L"PMC.Data", L"VisibleScreenSpace.Changed",
                                                L"Wireless.GlobalChanged.2.0"}));
    EXPECT_EQ(m_container->SupportedEvents(nullptr), E_POINTER);

    // Preset to 7 so the test sees that each lookup writes the flag, and that the empty name,
    // answered E_FAIL, leaves it untouched.
    LONG supported = 7;
    EXPECT_EQ(m_container->IsEventSupported(CComBSTR(L"FOLIO.CHANGED"), &supported), S_OK);
    EXPECT_EQ(supported, 1);
    EXPECT_EQ(m_container->IsEventSupported(CComBSTR(L"Bios.Boo.Boo.Event"), &supported), S_OK);
    EXPECT_EQ(supported, 0);
    supported = 7;
    EXPECT_EQ(m_container->IsEventSupported(CComBSTR(L""), &supported), E_FAIL);
    EXPECT_EQ(supported, 7);
    EXPECT_EQ(m_container->IsEventSupported(nullptr, &supported), E_POINTER);
}

// Builds the ATL singleton class object directly; two CreateInstance calls must return the same
// container pointer.
TEST_F(ContainerTest, TheSingletonClassObjectHandsOutOneContainer) {
    CComObject<ATL::CComClassFactorySingleton<CVoskEventContainer>>* factory = nullptr;
    ASSERT_EQ(CComObject<ATL::CComClassFactorySingleton<CVoskEventContainer>>::CreateInstance(&factory),
              S_OK);
    // CComObject::CreateInstance returns the object with no reference, so one is taken here and
    // given back by the Release at the end.
    factory->AddRef();
    CComPtr<IVoskEventContainer> first, second;
    EXPECT_EQ(static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, IID_IVoskEventContainer,
                                                                   reinterpret_cast<void**>(&first)),
              S_OK);
    EXPECT_EQ(static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, IID_IVoskEventContainer,
                                                                   reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_EQ(first.p, second.p);
    first.Release();
    second.Release();
    factory->Release();
}

// The switch is turned off first so the test sees the first power-monitoring registration, named
// in lower case, turn it back on.
TEST_F(ContainerTest, TheFirstPowerMonitoringRegistrationAllowsReadsAgain) {
    ASSERT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(FALSE), S_OK);
    ASSERT_EQ(Register(L"pmc.data", L"a"), S_OK);
    EXPECT_TRUE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed());
    LONG count = 0;
    EXPECT_EQ(CVoskEventContainer::GetRegisteredClients(kPmcEventName, &count), S_OK);
    EXPECT_EQ(count, 1);
    // A second one leaves the switch as it finds it.
    ASSERT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(FALSE), S_OK);
    ASSERT_EQ(Register(L"PMC.Data", L"b"), S_OK);
    EXPECT_FALSE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed());
    // Asked for the Folio name, which nobody registered, the count is 0: counts are kept per name.
    EXPECT_EQ(CVoskEventContainer::GetRegisteredClients(kFolioEventName, &count), S_OK);
    EXPECT_EQ(count, 0);
}

// Only the first interface-table registration fails; Register still answers S_OK and the module is
// still called, but no record is kept, so the raise finds no receiver.
TEST_F(ContainerTest, AGitFailureDropsTheRegistrationButStillCallsTheModule) {
    sim::FailCall("RegisterInterfaceInGlobal", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(Register(kFolioEventName, L"a"), S_OK);
    EXPECT_EQ(m_backEnd.Calls(), std::vector<std::wstring>{kRegFolio});
    EXPECT_EQ(Raise(kFolioEventName, CComVariant(L"x")), E_NOINTERFACE);
}

// Any caller string is accepted as the sender; a caller that is not text, or data of VT_NULL, is
// refused with E_INVALIDARG.
TEST_F(ContainerTest, AnyClientMayCallNotify) {
    TestSink* sink = AddSink();
    CComVariant caller(L"Some.Client"), data(L"hello");
    EXPECT_EQ(m_container->Notify(caller, data), S_OK);
    ASSERT_TRUE(sink->WaitForCalls(1));
    EXPECT_EQ(sink->Calls()[0].sender, L"Some.Client");
    CComVariant notText(42);
    EXPECT_EQ(m_container->Notify(notText, data), E_INVALIDARG);
    CComVariant null;
    null.vt = VT_NULL;
    EXPECT_EQ(m_container->Notify(caller, null), E_INVALIDARG);
}

// Brenlow's own process may raise the container's own names, whatever the apartment of its calling thread: a
// source's thread in a single-threaded apartment reaches the container through a proxy, on another thread.
// (A program of another process may not: see process_clients_test.)
TEST_F(ContainerTest, ItsOwnProcessMayNotifyAsItsEventsThroughAProxyOfAnotherApartment) {
    // The type library is registered so the in-process proxy can marshal IVoskEventContainer
    // calls.
    RegisterTestTypeLibrary(kBrenlowTypeLibrary);
    TestSink* sink = AddSink();
    ASSERT_EQ(Register(kPmcEventName, L"a"), S_OK);
    CComPtr<IVoskEventContainer> proxy;
    ASSERT_EQ(sim::MakeInProcessProxy(m_container, IID_IVoskEventContainer, reinterpret_cast<void**>(&proxy)),
              S_OK);
    // Byte data sent as the container's own power-monitoring name is delivered through the second
    // callback with the bytes unchanged.
    EXPECT_EQ(proxy->Notify(CComVariant(kPmcEventName), Bytes({0x22, 0x33})), S_OK);
    ASSERT_TRUE(sink->WaitForCalls(1));
    SinkCall call = sink->Calls()[0];
    EXPECT_EQ(call.dispid, kDispIdCallback2);
    EXPECT_EQ(call.sender, kPmcEventName);
    EXPECT_EQ(call.bytes, (std::vector<BYTE>{0x22, 0x33}));
    // The call crossed to another thread of this process.
    std::vector<sim::ProxyCall> calls = sim::CallsInto(GetCurrentProcessId());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "IVoskEventContainer::Notify");
    EXPECT_EQ(calls[0].callerProcessId, GetCurrentProcessId());
    // A direct call of this process may as well. (While the sink's thread of the first call has not ended
    // yet, the call is handed to that thread and answered S_FALSE: delivered, but no thread of its own.)
    const HRESULT direct = m_container->Notify(CComVariant(L"pmc.data"), Bytes({0x44}));
    // Either answer counts as delivered; the test waits for the second sink call in both cases.
    EXPECT_TRUE(direct == S_OK || direct == S_FALSE) << std::hex << direct;
    ASSERT_TRUE(sink->WaitForCalls(2));
    EXPECT_EQ(sink->Calls()[1].bytes, std::vector<BYTE>{0x44});
}

// At clock rate 20 the 100 ms delay passes quickly in real time while the sink's tick still shows
// at least 100 ms after the registration.
TEST_F(ContainerTest, AWirelessRegistrationSendsTheCurrentDataAHundredMillisecondsLater) {
    sim::SetClockRate(20);
    TestSink* sink = AddSink();
    m_backEnd.SetSourceData(L"<wireless/>");
    const ULONGLONG before = GetTickCount64();
    ASSERT_EQ(Register(L"wireless.globalchanged.2.0", L"a"), S_OK);
    ASSERT_TRUE(sink->WaitForCalls(1));
    SinkCall call = sink->Calls()[0];
    EXPECT_EQ(call.dispid, kDispIdCallback);
    // The sender keeps the case the client registered with, while the module's GetData is asked
    // for the name as the supported list spells it, once.
    EXPECT_EQ(call.sender, L"wireless.globalchanged.2.0");
    EXPECT_EQ(call.text, L"<wireless/>");
    EXPECT_GE(call.tick - before, 100u);
    EXPECT_EQ(m_backEnd.CountOf(L"GetData Wireless.GlobalChanged.2.0 "), 1u);
}

// The clean-up runs before the delayed wireless send fires; the wait then ends, nothing was sent
// and no interface-table entry is left.
TEST_F(ContainerTest, TheStopEndsAWaitingForcedEventWithoutSending) {
    TestSink* sink = AddSink();
    ASSERT_EQ(Register(kWirelessEventName, L"a"), S_OK);
    CVoskEventContainer::CleanupStatic();
    EXPECT_TRUE(CVoskEventContainer::WaitForForcedEvents(60000));
    EXPECT_EQ(sink->CallCount(), 0u);
    EXPECT_EQ(sim::GitEntryCount(), 0u);
}

// The tests' reset of the threads' owners ends a forced event still waiting, as the stop does.
TEST_F(ContainerTest, TheOwnersResetEndsAWaitingForcedEventWithoutSending) {
    // Source data is set so that, had the reset not ended the wait, the sink would have received a
    // call.
    TestSink* sink = AddSink();
    m_backEnd.SetSourceData(L"<wireless/>");
    ASSERT_EQ(Register(kWirelessEventName, L"a"), S_OK);
    EXPECT_TRUE(QVVOSK::Common::ServiceThreads::ResetAllForTests(60000));
    EXPECT_TRUE(CVoskEventContainer::WaitForForcedEvents(60000));
    EXPECT_EQ(sink->CallCount(), 0u);
}

// A client that registers and unregisters, each time for a name that nobody registers again (names no
// source raises, and the supported ones), leaves no entry in the interface table behind.
TEST_F(ContainerTest, EachUnregisterRevokesItsInterfaceTableEntry) {
    // Each of 500 unknown names gets kNotSupported yet adds one entry, and its Unregister must
    // remove it, so the count goes 1 then 0 in every pair rather than growing.
    for (int pair = 0; pair < 500; ++pair) {
        const std::wstring name = L"Some.Name." + std::to_wstring(pair);
        const std::wstring id = L"client-" + std::to_wstring(pair);
        ASSERT_EQ(Register(name.c_str(), id.c_str()), kNotSupported) << pair;
        EXPECT_EQ(sim::GitEntryCount(), 1u) << pair;
        ASSERT_EQ(Unregister(name.c_str(), id.c_str()), kNotSupported) << pair;
        ASSERT_EQ(sim::GitEntryCount(), 0u) << pair;
    }
    // For the supported names an Unregister also revokes the entry, but the record stays: the
    // raise answers S_OK rather than E_NOINTERFACE and a second Unregister still answers S_OK.
    for (const wchar_t* name :
         {kFolioEventName, kPmcEventName, kWirelessEventName, kVisibleScreenSpaceEventName}) {
        ASSERT_EQ(Register(name, L"a"), S_OK);
        ASSERT_EQ(Unregister(name, L"a"), S_OK);
        EXPECT_EQ(sim::GitEntryCount(), 0u) << std::wstring(name);
        // A raise reaches nobody, and a second Unregister still finds the record.
        EXPECT_EQ(Raise(name, CComVariant(L"data")), S_OK);
        EXPECT_EQ(Unregister(name, L"a"), S_OK);
    }
    // Waits for the delayed send started by the wireless registration before the test ends.
    EXPECT_TRUE(CVoskEventContainer::WaitForForcedEvents(60000));
}

// ---- Several threads at once
// -------------------------------------------------------------------------------

TEST_F(ContainerTest, TwoRegistrationsAtOnceAreBothKept) {
    // Twenty rounds give the two concurrent Registers many interleavings; losing either one would
    // stop the source at the first Unregister.
    for (int round = 0; round < 20; ++round) {
        std::wstring a = L"a" + std::to_wstring(round), b = L"b" + std::to_wstring(round);
        std::thread first([&] { EXPECT_EQ(Register(kFolioEventName, a.c_str()), S_OK); });
        std::thread second([&] { EXPECT_EQ(Register(kFolioEventName, b.c_str()), S_OK); });
        first.join();
        second.join();
        // Both are active: the first unregistration leaves one, the second stops the source.
        EXPECT_EQ(Unregister(kFolioEventName, a.c_str()), S_OK);
        EXPECT_TRUE(m_backEnd.Started(kFolioEventName)) << round;
        EXPECT_EQ(Unregister(kFolioEventName, b.c_str()), S_OK);
        EXPECT_FALSE(m_backEnd.Started(kFolioEventName)) << round;
    }
}

// Whatever order the concurrent calls take, b must end registered and the source started: if the
// Unregister runs first the Register starts the source again; if the Register runs first the
// Unregister is not the last.
TEST_F(ContainerTest, ALastUnregisterAgainstANewRegisterLeavesTheSourceStarted) {
    for (int round = 0; round < 20; ++round) {
        std::wstring a = L"a" + std::to_wstring(round), b = L"b" + std::to_wstring(round);
        ASSERT_EQ(Register(kFolioEventName, a.c_str()), S_OK);
        std::thread leaving([&] { EXPECT_EQ(Unregister(kFolioEventName, a.c_str()), S_OK); });
        std::thread coming([&] { EXPECT_EQ(Register(kFolioEventName, b.c_str()), S_OK); });
        leaving.join();
        coming.join();
        EXPECT_TRUE(m_backEnd.Started(kFolioEventName)) << round;
        ASSERT_EQ(Unregister(kFolioEventName, b.c_str()), S_OK);
    }
}

// Each round registers again, since the clean-up ends every registration.
TEST_F(ContainerTest, CleanupDuringARaiseFreesNothingInUse) {
    TestSink* sink = AddSink();
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
        std::atomic<bool> stop{false};
        std::atomic<int> raised{0};
        std::thread raiser([&] {
            while (!stop.load()) {
                Raise(kFolioEventName, CComVariant(L"data"));
                ++raised;
            }
        });
        // Waits for at least two raises so the clean-up runs while raises are under way.
        while (raised.load() < 2)
            std::this_thread::yield();
        EXPECT_EQ(CVoskEventContainer::CleanupStatic(), S_OK);
        stop.store(true);
        raiser.join();
        EXPECT_EQ(sim::GitEntryCount(), 0u);
        // After the clean-up no record is left, so the next raise finds no receiver.
        EXPECT_EQ(Raise(kFolioEventName, CComVariant(L"after")), E_NOINTERFACE);
    }
    // Across all rounds some raises reached the sink before their clean-up.
    EXPECT_GT(sink->CallCount(), 0u);
}

} // namespace

// The stop's clean-up leaves no power-monitoring client counted: a client that registers after it is the
// only one counted, however many were registered before.
TEST_F(ContainerTest, TheStopsCleanUpLeavesNoPowerMonitoringClientCounted) {
    // Run with one and with three earlier clients, so a count that was only decreased by one would
    // show up as nonzero.
    for (int before : {1, 3}) {
        for (int i = 0; i < before; ++i)
            ASSERT_EQ(Register(kPmcEventName, (L"client-" + std::to_wstring(i)).c_str()), S_OK);
        ASSERT_EQ(CVoskEventContainer::GetPmcClientCount(), before);
        ASSERT_EQ(CVoskEventContainer::CleanupStatic(), S_OK);
        EXPECT_EQ(CVoskEventContainer::GetPmcClientCount(), 0) << before << " registered before";
        LONG count = -1;
        EXPECT_EQ(CVoskEventContainer::GetRegisteredClients(kPmcEventName, &count), S_OK);
        EXPECT_EQ(count, 0);
        // Clears the container's state after the stop so the next Register is served as in a fresh
        // run.
        ASSERT_TRUE(CVoskEventContainer::ResetForTests(kForcedEventsEndMs));
        ASSERT_EQ(Register(kPmcEventName, L"late"), S_OK);
        EXPECT_EQ(CVoskEventContainer::GetRegisteredClients(kPmcEventName, &count), S_OK);
        EXPECT_EQ(count, 1) << before << " registered before";
        ASSERT_EQ(CVoskEventContainer::CleanupStatic(), S_OK);
        ASSERT_TRUE(CVoskEventContainer::ResetForTests(kForcedEventsEndMs));
    }
}
