// Delivery of raised data: identical data held back by policy, one Notify per event that reaches every
// connected client once, the callbacks by data type, retries of disconnected clients, a client that does not
// return or is still busy when the next event comes, many clients, and the interfaces a connection may
// answer.
#include "container_test_support.h"

#include <BrenlowHelpers.h>
#include <comdef.h>

#include <stdexcept>
#include <thread>

namespace {

constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108);
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);

// ---- Identical data held back --------------------------------------------------------------------------

enum class Repeat { TextInOtherCase, OtherText, EqualArrays };

struct HoldBackCase {
    const char* label;
    bool policy;
    Repeat repeat;
    bool bCheckIdentical;
    bool secondSent;
};

void PrintTo(const HoldBackCase& c, std::ostream* os) {
    *os << c.label;
}

class HoldBack : public ContainerTest, public ::testing::WithParamInterface<HoldBackCase> {
protected:
    void SetUp() override {
        sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex", L"BlockResendOfIdenticalData",
                              GetParam().policy ? 1 : 0);
        ContainerTest::SetUp();
    }
};

TEST_P(HoldBack, StoresEveryRaiseAndSendsWhatThePolicyLets) {
    const HoldBackCase& c = GetParam();
    TestSink* sink = AddSink();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    CComVariant first, second;
    switch (c.repeat) {
    case Repeat::TextInOtherCase:
        first = L"Docked";
        second = L"DOCKED";
        break;
    case Repeat::OtherText:
        first = L"Docked";
        second = L"Undocked";
        break;
    case Repeat::EqualArrays:
        first = Bytes({1, 0, 0, 0});
        second = Bytes({1, 0, 0, 0});
        break;
    }
    ASSERT_EQ(Raise(kFolioEventName, first, c.bCheckIdentical), S_OK);
    ASSERT_TRUE(sink->WaitForCalls(1));
    ASSERT_EQ(Raise(kFolioEventName, second, c.bCheckIdentical), S_OK);
    EXPECT_EQ(sink->CallCount(), c.secondSent ? 2u : 1u);
    CComVariant stored = Latest(kFolioEventName);
    bool same = false;
    ASSERT_EQ(Brenlow::CompareVariants(stored, second, &same), S_OK);
    EXPECT_TRUE(same || c.repeat == Repeat::EqualArrays);
    if (c.repeat == Repeat::TextInOtherCase) {
        EXPECT_STREQ(stored.bstrVal, L"DOCKED");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HoldBack,
    ::testing::Values(HoldBackCase{"PolicyOffSameTextChecked", false, Repeat::TextInOtherCase, true, true},
                      HoldBackCase{"PolicyOffOtherTextChecked", false, Repeat::OtherText, true, true},
                      HoldBackCase{"PolicyOffArraysChecked", false, Repeat::EqualArrays, true, true},
                      HoldBackCase{"PolicyOnSameTextChecked", true, Repeat::TextInOtherCase, true, false},
                      HoldBackCase{"PolicyOnSameTextUnchecked", true, Repeat::TextInOtherCase, false, true},
                      HoldBackCase{"PolicyOnOtherTextChecked", true, Repeat::OtherText, true, true},
                      HoldBackCase{"PolicyOnArraysChecked", true, Repeat::EqualArrays, true, true},
                      HoldBackCase{"PolicyOnArraysUnchecked", true, Repeat::EqualArrays, false, true}));

// ---- One Notify per event -------------------------------------------------------------------------------

TEST_F(ContainerTest, SeveralRecordsMakeOneNotifyThatCallsEveryConnectedClientOnce) {
    TestSink* registered = AddSink();
    TestSink* onlyConnected = AddSink();
    for (const wchar_t* id : {L"a", L"b", L"c"})
        ASSERT_EQ(Register(kFolioEventName, id), S_OK);
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"Docked")), S_OK);
    for (TestSink* sink : {registered, onlyConnected}) {
        ASSERT_EQ(sink->CallCount(), 1u);
        SinkCall call = sink->Calls()[0];
        EXPECT_EQ(call.dispid, kDispIdCallback);
        EXPECT_EQ(call.sender, kFolioEventName);
        EXPECT_EQ(call.text, L"Docked");
        EXPECT_NE(call.threadId, GetCurrentThreadId());
    }
    EXPECT_NE(registered->Calls()[0].threadId, onlyConnected->Calls()[0].threadId);
}

TEST_F(ContainerTest, ByteArraysGoToCallback2AndEmptyDataToNobody) {
    TestSink* sink = AddSink();
    ASSERT_EQ(Register(kVisibleScreenSpaceEventName, L"a"), S_OK);
    ASSERT_EQ(Raise(kVisibleScreenSpaceEventName, Bytes({7, 0, 0, 0})), S_OK);
    ASSERT_EQ(sink->CallCount(), 1u);
    EXPECT_EQ(sink->Calls()[0].dispid, kDispIdCallback2);
    EXPECT_EQ(sink->Calls()[0].bytes, (std::vector<BYTE>{7, 0, 0, 0}));
    ASSERT_EQ(Raise(kVisibleScreenSpaceEventName, CComVariant()), S_OK);
    // Empty text is refused.
    EXPECT_EQ(Raise(kVisibleScreenSpaceEventName, CComVariant(L"")), E_INVALIDARG);
    EXPECT_EQ(sink->CallCount(), 1u);
}

TEST_F(ContainerTest, AFailingGitFetchPassesToTheNextRecord) {
    TestSink* sink = AddSink();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    ASSERT_EQ(Register(kFolioEventName, L"b"), S_OK);
    sim::FailCall("GetInterfaceFromGlobal", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"x")), S_OK);
    EXPECT_EQ(sink->CallCount(), 1u);
}

TEST_F(ContainerTest, RaisesThatReachNoClientDoNotBlackOutTheRecords) {
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"nobody")), S_OK);
    TestSink* sink = AddSink();
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"later")), S_OK);
    ASSERT_EQ(sink->CallCount(), 1u);
    EXPECT_EQ(sink->Calls()[0].text, L"later");
}

// ---- Retries --------------------------------------------------------------------------------------------

struct RetryCase {
    const char* label;
    std::function<HRESULT(size_t)> answer;
    size_t tries;
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.label;
}

class Retry : public ContainerTest, public ::testing::WithParamInterface<RetryCase> {};

HRESULT DisconnectedTimes(size_t k, size_t call) {
    return call <= k ? kDisconnected : S_OK;
}

TEST_P(Retry, TriesADisconnectedClientAgainAfterAPause) {
    // Fast enough for the pauses, slow enough that the pass's bound (2 s of real time) holds every try on a
    // busy machine.
    sim::SetClockRate(10);
    const RetryCase& c = GetParam();
    TestSink* sink = AddSink();
    sink->SetBehaviour(c.answer);
    TestSink* other = AddSink();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"x")), S_OK);
    std::vector<SinkCall> calls = sink->Calls();
    ASSERT_EQ(calls.size(), c.tries);
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].tick - calls[i - 1].tick, 200u);
    EXPECT_EQ(other->CallCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Retry,
    ::testing::Values(
        RetryCase{"Success", [](size_t c) { return DisconnectedTimes(0, c); }, 1},
        RetryCase{"OneDisconnect", [](size_t c) { return DisconnectedTimes(1, c); }, 2},
        RetryCase{"FourDisconnects", [](size_t c) { return DisconnectedTimes(4, c); }, 5},
        RetryCase{"FiveDisconnects", [](size_t c) { return DisconnectedTimes(5, c); }, 5},
        RetryCase{"AlwaysDisconnected", [](size_t) { return kDisconnected; }, 5},
        RetryCase{"ServerGone", [](size_t) { return kServerUnavailable; }, 1},
        RetryCase{"OtherFailure", [](size_t) { return E_FAIL; }, 1},
        RetryCase{"ComErrorThrown", [](size_t) -> HRESULT { throw _com_error(kDisconnected); }, 5},
        RetryCase{"StructuredExceptionRaised",
                  [](size_t) -> HRESULT {
                      RaiseException(0xC0000005, 0, 0, nullptr);
                      return S_OK;
                  },
                  1},
        RetryCase{"OtherExceptionThrown", [](size_t) -> HRESULT { throw std::runtime_error("x"); }, 1}));

// ---- A client that does not return ----------------------------------------------------------------------

TEST_F(ContainerTest, AHeldClientEndsThePassAtItsBoundWithoutDelayingTheNextEvent) {
    sim::SetClockRate(100);
    TestSink* held = AddSink();
    std::promise<void>& release = held->Hold();
    TestSink* other = AddSink();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);

    ULONGLONG start = GetTickCount64();
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"first")), S_OK);
    ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_GE(elapsed, Brenlow::kCallbackPassTimeoutMs);
    EXPECT_TRUE(other->WaitForCalls(1));
    EXPECT_EQ(held->CallCount(), 1u);
    // The other client's thread has left it (or a busy machine kept it past the bound: then it makes the next
    // call itself).
    WaitUntilDone([] { return sim::RunningThreadCount() <= 1; });

    // The next event is not held up by the client still busy, which gets no second thread: the event waits
    // for the thread it has. Slow enough that the other client's call fits well inside the bound.
    sim::SetClockRate(5);
    start = GetTickCount64();
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"second")), S_OK);
    EXPECT_LT(GetTickCount64() - start, Brenlow::kCallbackPassTimeoutMs);
    EXPECT_TRUE(other->WaitForCalls(2));
    EXPECT_EQ(held->CallCount(), 1u);
    // Only the held client's thread stays (the others' threads end just after their callbacks returned).
    WaitUntilDone([] { return sim::RunningThreadCount() <= 1; });
    EXPECT_EQ(sim::RunningThreadCount(), 1u);

    release.set_value();
    EXPECT_TRUE(WaitUntilDone([] { return sim::RunningThreadCount() == 0; }));
    // Released, its thread called it with the event that came meanwhile; then it is served again.
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"third")), S_OK);
    std::vector<SinkCall> calls = held->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].text, L"second");
    EXPECT_EQ(calls[1].threadId, calls[0].threadId);
    EXPECT_EQ(calls[2].text, L"third");
}

// A raise on a thread of its own, as a BIOS event's delivery thread makes it; joined by the test.
class RaiseThread {
public:
    RaiseThread(const wchar_t* name, const wchar_t* text)
        : m_thread([name, text] {
              CoInitializeEx(nullptr, COINIT_MULTITHREADED);
              CComVariant caller(name), data(text);
              CVoskEventContainer::NotifyAllClients(&caller, &data, false);
              CoUninitialize();
          }) {}
    ~RaiseThread() { m_thread.join(); }

private:
    std::thread m_thread;
};

std::vector<std::wstring> Texts(TestSink* sink) {
    std::vector<std::wstring> texts;
    for (const SinkCall& call : sink->Calls())
        texts.push_back(call.text);
    return texts;
}

// An event raised while the pass of the one before still waits for a slow client: the client that has
// already been called gets it as well as the slow one, which gets it from its one thread once it returns.
// The slow client is connected first, so a pass comes to it before it starts the quick one's thread: once
// the quick client has the second event, the second pass has handed the slow one's call to its thread.
TEST_F(ContainerTest, AnEventDuringTheCallbacksOfTheOneBeforeReachesEveryClient) {
    TestSink* slow = AddSink();
    TestSink* quick = AddSink();
    std::promise<void>& release = slow->Hold();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    {
        RaiseThread first(kFolioEventName, L"first");
        ASSERT_TRUE(quick->WaitForCalls(1));
        ASSERT_TRUE(slow->WaitForCalls(1));
        // The first pass still waits for the slow client; the second reaches the quick one meanwhile and
        // hands the slow one's call to its thread.
        RaiseThread second(kFolioEventName, L"second");
        ASSERT_TRUE(quick->WaitForCalls(2));
        EXPECT_EQ(Texts(quick), (std::vector<std::wstring>{L"first", L"second"}));
        EXPECT_EQ(slow->CallCount(), 1u);
        release.set_value();
    }
    ASSERT_TRUE(slow->WaitForCalls(2));
    std::vector<SinkCall> calls = slow->Calls();
    EXPECT_EQ(Texts(slow), (std::vector<std::wstring>{L"first", L"second"}));
    EXPECT_EQ(calls[1].threadId, calls[0].threadId);
}

// A client that does not return keeps a bounded number of events for its thread: the latest ones, in order.
TEST_F(ContainerTest, AHeldClientKeepsTheLatestEventsForItsThreadInOrder) {
    // The passes that wait for the held client end at their bound, on a clock that runs fast.
    sim::SetClockRate(100);
    TestSink* held = AddSink();
    std::promise<void>& release = held->Hold();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    std::vector<std::wstring> expected = {L"first"};
    {
        RaiseThread first(kFolioEventName, L"first");
        ASSERT_TRUE(held->WaitForCalls(1));
        const size_t raised = Brenlow::kMaxHandedOverCallbacks + 2;
        for (size_t i = 1; i <= raised; ++i) {
            std::wstring text = L"event " + std::to_wstring(i);
            ASSERT_EQ(Raise(kFolioEventName, CComVariant(text.c_str())), S_OK);
            if (i > raised - Brenlow::kMaxHandedOverCallbacks)
                expected.push_back(text);
        }
        EXPECT_EQ(held->CallCount(), 1u);
        EXPECT_EQ(sim::RunningThreadCount(), 1u);
        release.set_value();
    }
    ASSERT_TRUE(held->WaitForCalls(expected.size()));
    WaitUntilDone([] { return sim::RunningThreadCount() == 0; });
    EXPECT_EQ(Texts(held), expected);
}

TEST_F(ContainerTest, SixtyFiveClientsAreAllCalledInOnePass) {
    std::vector<TestSink*> sinks;
    for (int i = 0; i < 65; ++i)
        sinks.push_back(AddSink());
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"x")), S_OK);
    for (TestSink* sink : sinks)
        EXPECT_EQ(sink->CallCount(), 1u);
}

// ---- What a connection answers ----------------------------------------------------------------------------

struct AnswersCase {
    const char* label;
    std::vector<TestSink::Answers> sinks;
    HRESULT hr;
    std::vector<size_t> calls;
};

void PrintTo(const AnswersCase& c, std::ostream* os) {
    *os << c.label;
}

class ConnectionAnswers : public ContainerTest, public ::testing::WithParamInterface<AnswersCase> {};

TEST_P(ConnectionAnswers, OnlyConnectionsThatAnswerADispatchInterfaceAreCalled) {
    const AnswersCase& c = GetParam();
    std::vector<TestSink*> sinks;
    for (TestSink::Answers answers : c.sinks)
        sinks.push_back(AddSink(answers));
    CComVariant caller(L"Client"), data(L"x");
    EXPECT_EQ(m_container->Notify(caller, data), c.hr);
    for (size_t i = 0; i < sinks.size(); ++i)
        EXPECT_EQ(sinks[i]->CallCount(), c.calls[i]) << i;
}

using A = TestSink::Answers;
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionAnswers,
    ::testing::Values(AnswersCase{"NoConnection", {}, E_FAIL, {}},
                      AnswersCase{"Dispatch", {A::Dispatch}, S_OK, {1}},
                      AnswersCase{"DispinterfaceOnly", {A::DispinterfaceOnly}, S_OK, {1}},
                      AnswersCase{"Nothing", {A::Nothing}, E_NOINTERFACE, {0}},
                      AnswersCase{"NothingThenDispatch", {A::Nothing, A::Dispatch}, S_OK, {0, 1}},
                      AnswersCase{"DispatchThenNothing", {A::Dispatch, A::Nothing}, S_OK, {1, 0}}));

} // namespace
