// Clients in another process of the machine: a client program connects its sink to the container through
// the machine's proxy, and the container's retries, a server that is gone and a client that does not
// return are driven by the controls of the calls into that process.
#include "container_test_support.h"

#include <BrenlowTypeLibrary.h>
#include <sim/com.h>
#include <sim/programs.h>

#include "qv_typelib.h"

namespace {

constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108);
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);
constexpr const wchar_t* kClientImage = L"C:\\Program Files\\Qv\\EventClient.exe";

// Hands out the container the test made, as the service's class object does.
class ContainerFactory final : public IClassFactory {
public:
    explicit ContainerFactory(IUnknown* container) : m_container(container) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return m_container->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    IUnknown* m_container;
};

// What the client program shares with the test: besides its sink, work the test hands it (run in the client's
// process with the container it holds, then `done` is set).
struct ClientState {
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    HANDLE work = nullptr;
    HANDLE done = nullptr;
    std::function<void(IUnknown* container)> task;
    HRESULT activation = E_FAIL;
    TestSink* sink = nullptr;
};
ClientState* g_client = nullptr;

// The client program: gets the container from the other process, connects its sink, does the work it is
// handed, and disconnects when it is told to stop.
std::uint32_t ClientProgram() {
    ClientState& state = *g_client;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IUnknown> container;
    state.activation = CoCreateInstance(CLSID_VoskEventContainer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(&container));
    if (SUCCEEDED(state.activation)) {
        state.sink = new TestSink;
        state.sink->Connect(container);
    }
    SetEvent(state.ready);
    HANDLE waits[] = {state.stop, state.work};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        state.task(container);
        SetEvent(state.done);
    }
    if (state.sink)
        state.sink->Disconnect();
    container.Release();
    CoUninitialize();
    return 0;
}

class ProcessClientTest : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        // The outgoing dispinterface is marshalled as IDispatch, as the type library's registration says.
        sim::SetRegistryString(L"HKCR\\Interface\\{98AE6A34-855A-4B1B-ADF2-984C8BF9A317}\\ProxyStubClsid32",
                               L"", L"{00020420-0000-0000-C000-000000000046}");
        // The client calls the container through the proxy its type library gives.
        RegisterTestTypeLibrary(kBrenlowTypeLibrary);
        m_state.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_state.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_state.work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_state.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_client = &m_state;
        m_factory = std::make_unique<ContainerFactory>(m_container.p);
        ASSERT_EQ(CoRegisterClassObject(CLSID_VoskEventContainer, m_factory.get(), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &m_classCookie),
                  S_OK);
        sim::BindProgram(kClientImage, &ClientProgram);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring line = std::wstring(L"\"") + kClientImage + L"\"";
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &m_process));
        ASSERT_EQ(WaitForSingleObject(m_state.ready, 5000), WAIT_OBJECT_0);
        ASSERT_EQ(m_state.activation, S_OK);
        m_clientId = m_process.dwProcessId;
    }
    void TearDown() override {
        sim::ReleaseCallsInto(m_clientId);
        sim::FailCallsInto(m_clientId, S_OK, 0);
        SetEvent(m_state.stop);
        if (m_process.hProcess) {
            EXPECT_EQ(WaitForSingleObject(m_process.hProcess, 60000), WAIT_OBJECT_0);
            CloseHandle(m_process.hProcess);
            CloseHandle(m_process.hThread);
        }
        if (m_state.sink)
            m_state.sink->Release();
        if (m_classCookie)
            CoRevokeClassObject(m_classCookie);
        ContainerTest::TearDown();
        CloseHandle(m_state.ready);
        CloseHandle(m_state.stop);
        CloseHandle(m_state.work);
        CloseHandle(m_state.done);
        g_client = nullptr;
    }

    // Runs `task` in the client's process with the container it holds (as IVoskEventContainer, through its
    // proxy); true once it returned (waiting at most a real minute).
    bool InClient(std::function<void(IVoskEventContainer* container)> task) {
        m_state.task = [task = std::move(task)](IUnknown* unknown) {
            CComPtr<IVoskEventContainer> container;
            if (SUCCEEDED(
                    unknown->QueryInterface(IID_IVoskEventContainer, reinterpret_cast<void**>(&container))))
                task(container);
        };
        SetEvent(m_state.work);
        return WaitForSingleObject(m_state.done, 60000) == WAIT_OBJECT_0;
    }

    // The callbacks tried on the client through the proxy.
    std::vector<sim::ProxyCall> Callbacks() {
        std::vector<sim::ProxyCall> invokes;
        for (sim::ProxyCall& call : sim::CallsInto(m_clientId))
            if (call.method == "IDispatch::Invoke")
                invokes.push_back(std::move(call));
        return invokes;
    }

    ClientState m_state;
    std::unique_ptr<ContainerFactory> m_factory;
    DWORD m_classCookie = 0;
    PROCESS_INFORMATION m_process{};
    DWORD m_clientId = 0;
};

TEST_F(ProcessClientTest, AClientOfAnotherProcessIsCalledBackInItsProcess) {
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"Docked")), S_OK);
    ASSERT_EQ(m_state.sink->CallCount(), 1u);
    std::vector<sim::ProxyCall> calls = Callbacks();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dispid, kDispIdCallback);
    EXPECT_EQ(calls[0].callerProcessId, GetCurrentProcessId());
    EXPECT_NE(calls[0].threadId, GetCurrentThreadId());
    ASSERT_EQ(calls[0].arguments.size(), 2u);
    EXPECT_EQ(calls[0].arguments[0].text, kFolioEventName);
    EXPECT_EQ(calls[0].arguments[1].text, L"Docked");

    ASSERT_EQ(Register(kVisibleScreenSpaceEventName, L"a"), S_OK);
    ASSERT_EQ(Raise(kVisibleScreenSpaceEventName, Bytes({7, 0, 0, 0})), S_OK);
    calls = Callbacks();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].dispid, kDispIdCallback2);
    ASSERT_EQ(calls[1].arguments.size(), 2u);
    EXPECT_EQ(calls[1].arguments[1].bytes, (std::vector<std::uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(m_state.sink->Calls().back().bytes, (std::vector<BYTE>{7, 0, 0, 0}));
}

// ---- Who may raise the container's own event names --------------------------------------------------------

// Any program may call Notify, but not as one of the events the container raises: their receivers act on them
// as on Brenlow's own data. Nothing is sent, to no client.
TEST_F(ProcessClientTest, AProgramOfAnotherProcessCannotNotifyAsTheContainersOwnEvents) {
    TestSink* local = AddSink();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    const std::wstring withNullInside = std::wstring(L"Wireless.GlobalChanged.2.0") + L'\0' + L"x";
    std::vector<HRESULT> answers;
    ASSERT_TRUE(InClient([&](IVoskEventContainer* container) {
        for (const std::wstring& name :
             {std::wstring(L"Wireless.GlobalChanged.2.0"), std::wstring(L"wireless.globalchanged.2.0"),
              std::wstring(L"PMC.DATA"), std::wstring(L"folio.changed"),
              std::wstring(L"VisibleScreenSpace.Changed"), withNullInside}) {
            CComVariant caller;
            caller.vt = VT_BSTR;
            caller.bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
            answers.push_back(container->Notify(caller, CComVariant(L"<forged/>")));
        }
        answers.push_back(container->Notify(CComVariant(L"Some.Program"), CComVariant(L"hello")));
    }));
    EXPECT_EQ(answers, (std::vector<HRESULT>{E_ACCESSDENIED, E_ACCESSDENIED, E_ACCESSDENIED, E_ACCESSDENIED,
                                             E_ACCESSDENIED, E_ACCESSDENIED, S_OK}));
    ASSERT_TRUE(local->WaitForCalls(1));
    ASSERT_TRUE(m_state.sink->WaitForCalls(1));
    for (TestSink* sink : {local, m_state.sink}) {
        ASSERT_EQ(sink->CallCount(), 1u) << "the forged events reached no client";
        EXPECT_EQ(sink->Calls()[0].sender, L"Some.Program");
    }
    // The container's own sources still raise those names.
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"Docked")), S_OK);
    ASSERT_TRUE(local->WaitForCalls(2));
    EXPECT_EQ(local->Calls()[1].sender, kFolioEventName);
    EXPECT_EQ(local->Calls()[1].text, L"Docked");
}

// A source may raise while its thread serves a client's call (here as the module starts it for a client's
// registration): COM names that client as the caller of the call the thread serves, but the delivery is the
// container's own and reaches every client.
TEST_F(ProcessClientTest, ASourceRaisingWhileItsThreadServesAClientsCallReachesTheClients) {
    TestSink* local = AddSink();
    m_backEnd.OnRegister([] { Raise(kFolioEventName, CComVariant(L"raised at the start")); });
    HRESULT registered = E_FAIL;
    ASSERT_TRUE(InClient([&](IVoskEventContainer* container) {
        registered = container->Register(CComBSTR(kFolioEventName), CComBSTR(L"client"));
    }));
    m_backEnd.OnRegister(nullptr);
    EXPECT_EQ(registered, S_OK);
    ASSERT_TRUE(local->WaitForCalls(1));
    ASSERT_TRUE(m_state.sink->WaitForCalls(1));
    for (TestSink* sink : {local, m_state.sink}) {
        EXPECT_EQ(sink->Calls()[0].sender, kFolioEventName);
        EXPECT_EQ(sink->Calls()[0].text, L"raised at the start");
    }
}

// ---- Retries through the proxy's answers ------------------------------------------------------------------

struct ProxyRetryCase {
    const char* label;
    HRESULT answer;
    size_t failures; // sim::kEveryCall: from now on
    size_t tries;
};

void PrintTo(const ProxyRetryCase& c, std::ostream* os) {
    *os << c.label;
}

class ProxyRetry : public ProcessClientTest, public ::testing::WithParamInterface<ProxyRetryCase> {};

TEST_P(ProxyRetry, TriesAClientInAnotherProcessAsItsProxyAnswers) {
    // Fast enough for the pauses, slow enough that the pass's bound (2 s of real time) holds every try on a
    // busy machine.
    sim::SetClockRate(10);
    const ProxyRetryCase& c = GetParam();
    TestSink* local = AddSink();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    sim::FailCallsInto(m_clientId, c.answer, c.failures);
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"x")), S_OK);
    std::vector<sim::ProxyCall> calls = Callbacks();
    ASSERT_EQ(calls.size(), c.tries);
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].tickMs - calls[i - 1].tickMs, Brenlow::kCallbackRetryPauseMs);
        EXPECT_EQ(calls[i].threadId, calls[0].threadId);
    }
    // The client is reached only by a try its proxy let through.
    EXPECT_EQ(m_state.sink->CallCount(), c.failures < c.tries ? 1u : 0u);
    EXPECT_EQ(local->CallCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyRetry,
    ::testing::Values(ProxyRetryCase{"Reached", kDisconnected, 0, 1},
                      ProxyRetryCase{"OneDisconnect", kDisconnected, 1, 2},
                      ProxyRetryCase{"FourDisconnects", kDisconnected, 4, 5},
                      ProxyRetryCase{"FiveDisconnects", kDisconnected, 5, 5},
                      ProxyRetryCase{"AlwaysDisconnected", kDisconnected, sim::kEveryCall, 5},
                      ProxyRetryCase{"ServerGone", kServerUnavailable, sim::kEveryCall, 1},
                      ProxyRetryCase{"RetryLater", RPC_E_SERVERCALL_RETRYLATER, sim::kEveryCall, 1}));

TEST_F(ProcessClientTest, AServerThatIsGoneIsTriedOncePerEventAndServedWhenItIsBack) {
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    sim::FailCallsInto(m_clientId, kServerUnavailable, sim::kEveryCall);
    // An event that comes while the client's thread is still finishing its last call is made by that thread
    // after it, so each try is awaited before the next event.
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"gone")), S_OK);
        WaitUntilDone([&] { return Callbacks().size() >= i; });
        ASSERT_EQ(Callbacks().size(), i);
    }
    sim::FailCallsInto(m_clientId, kServerUnavailable, 0);
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"back")), S_OK);
    ASSERT_TRUE(m_state.sink->WaitForCalls(1));
    EXPECT_EQ(Callbacks().size(), 4u);
    ASSERT_EQ(m_state.sink->CallCount(), 1u);
    EXPECT_EQ(m_state.sink->Calls()[0].text, L"back");
}

// ---- A client whose calls hang -------------------------------------------------------------------------

TEST_F(ProcessClientTest, AHeldClientEndsThePassAtItsBoundAndGetsNoSecondThread) {
    sim::SetClockRate(100);
    TestSink* local = AddSink();
    ASSERT_EQ(Register(kFolioEventName, L"a"), S_OK);
    const size_t threads = sim::RunningThreadCount();
    sim::HoldCallsInto(m_clientId);

    ULONGLONG start = GetTickCount64();
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"first")), S_OK);
    // A pass waits 20 s for its clients.
    EXPECT_GE(GetTickCount64() - start, 20000u);
    EXPECT_EQ(sim::HeldCallsInto(m_clientId), 1u);
    EXPECT_TRUE(local->WaitForCalls(1));
    // The local client's thread has left it (or a busy machine kept it past the bound: then it makes the next
    // call itself).
    WaitUntilDone([&] { return sim::RunningThreadCount() <= threads + 1; });

    // Slow enough that the local client's call fits well inside the bound.
    sim::SetClockRate(5);
    start = GetTickCount64();
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"second")), S_OK);
    EXPECT_LT(GetTickCount64() - start, Brenlow::kCallbackPassTimeoutMs);
    EXPECT_TRUE(local->WaitForCalls(2));
    EXPECT_EQ(Callbacks().size(), 1u);
    EXPECT_EQ(sim::HeldCallsInto(m_clientId), 1u);

    // Released, the held call reaches the client, then its thread makes the call of the event that came
    // meanwhile and ends; the next event reaches it again.
    sim::ReleaseCallsInto(m_clientId);
    ASSERT_TRUE(m_state.sink->WaitForCalls(2));
    WaitUntilDone([&] { return sim::RunningThreadCount() <= threads; });
    ASSERT_EQ(Raise(kFolioEventName, CComVariant(L"third")), S_OK);
    ASSERT_TRUE(m_state.sink->WaitForCalls(3));
    EXPECT_EQ(m_state.sink->Calls()[0].text, L"first");
    EXPECT_EQ(m_state.sink->Calls()[1].text, L"second");
    EXPECT_EQ(m_state.sink->Calls()[2].text, L"third");
}

} // namespace
