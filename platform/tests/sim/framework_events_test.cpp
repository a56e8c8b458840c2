// The framework's event service reaching Brenlow's event container through COM: a scripted container
// served as a local server by a second process of the machine stands in for Brenlow. Registrations of the
// event client become registrations with the container, the container's callbacks reach the callers in
// their own process, the last caller of a name unregisters it, and a container whose process ends is
// reached again once its class comes back or a new name is registered.
#include <windows.h>
#include <ocidl.h>
#include <ole2.h>

#include <sim/com.h>
#include <sim/framework.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <vosk/VoskEventClient.h>

#include "qv_test.h"
#include "qv_typelib.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using sim::kVoskEventContainerClsid;
using sim::kVoskEventContainerEventsDiid;
using sim::kVoskEventContainerIid;
constexpr DISPID kCallback = sim::kVoskCallbackDispId, kCallback2 = sim::kVoskCallback2DispId;
constexpr const wchar_t* kWireless = L"Wireless.GlobalChanged.2.0";
constexpr const wchar_t* kServerImage = L"C:\\Program Files\\Qv\\Container.exe";

// The container's interface as Brenlow's type library describes it, kept as the type library of the test's
// program: its proxy between processes is the type-library marshaller's.
constexpr char kContainerLibrary[] =
    "library {A3AF4E63-207B-4EC3-AE13-1A418D83B70D} 1.0 \"Brenlow 1.0 Type Library\"\n"
    "interface {3BC7CF8D-342E-4D94-A705-A762B8921C44} IVoskEventContainer oleautomation : IUnknown\n"
    "method 1 HRESULT IsEventSupported([in] BSTR eventName, [out] LONG* pbSupported)\n"
    "method 2 HRESULT Register([in] BSTR eventName, [in] BSTR WindowsEventName)\n"
    "method 3 HRESULT SupportedEvents([out] VARIANT* pEvents)\n"
    "method 4 HRESULT Unregister([in] BSTR eventName, [in] BSTR WindowsEventName)\n"
    "method 5 HRESULT Notify([in] VARIANT Caller, [in] VARIANT Data)\n"
    "method 6 HRESULT GetData([in] BSTR eventName, [in] BSTR DataValueName, [out] VARIANT* pData)\n"
    "method 7 HRESULT SetData([in] BSTR eventName, [in] BSTR DataValueName, [in] VARIANT DataValue)\n"
    "dispinterface {98AE6A34-855A-4B1B-ADF2-984C8BF9A317} _IVoskEventContainerEvents\n"
    "method 1 VARIANT_BOOL Callback([in] BSTR Sender, [in] BSTR CallbackData)\n"
    "method 2 VARIANT_BOOL Callback2([in] BSTR Sender, [in] VARIANT CallbackData)\n";

// A call the container took: the method, its arguments and the process it ran in.
struct ContainerCall {
    std::string method;
    std::wstring name, id;
    DWORD process;
    bool operator==(const ContainerCall&) const = default;
};

// The scripted container: records Register, Unregister and Unadvise, keeps the connected sinks and calls
// them when asked.
class Container final : public sim::IVoskEventContainerPeer,
                        public IConnectionPointContainer,
                        public IConnectionPoint {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == kVoskEventContainerIid)
            *ppv = static_cast<sim::IVoskEventContainerPeer*>(this);
        else if (riid == IID_IConnectionPointContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        else if (riid == IID_IConnectionPoint)
            *ppv = static_cast<IConnectionPoint*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; } // owned by its server's run

    HRESULT STDMETHODCALLTYPE IsEventSupported(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Register(BSTR eventName, BSTR id) override {
        Add({"Register", eventName, id, GetCurrentProcessId()});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SupportedEvents(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unregister(BSTR eventName, BSTR id) override {
        Add({"Unregister", eventName, id, GetCurrentProcessId()});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Notify(VARIANT, VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetData(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetData(BSTR, BSTR, VARIANT) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        *point = nullptr;
        if (riid != kVoskEventContainerEventsDiid)
            return CONNECT_E_NOCONNECTION;
        *point = this;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
        *iid = kVoskEventContainerEventsDiid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override {
        *container = this;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
        std::lock_guard guard(m_lock);
        sink->AddRef();
        m_sinks.push_back(sink);
        *cookie = static_cast<DWORD>(m_sinks.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        Add({"Unadvise", L"", L"", GetCurrentProcessId()});
        IUnknown* sink = nullptr;
        {
            std::lock_guard guard(m_lock);
            if (cookie == 0 || cookie > m_sinks.size() || !m_sinks[cookie - 1])
                return CONNECT_E_NOCONNECTION;
            std::swap(sink, m_sinks[cookie - 1]);
        }
        sink->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // Calls every connected sink as the container's fire method does: (sender, data) in reverse order.
    HRESULT Fire(DISPID dispid, const std::wstring& sender, const _variant_t& data) {
        std::vector<IUnknown*> sinks;
        {
            std::lock_guard guard(m_lock);
            for (IUnknown* sink : m_sinks)
                if (sink) {
                    sink->AddRef();
                    sinks.push_back(sink);
                }
        }
        HRESULT hr = sinks.empty() ? E_FAIL : S_OK;
        for (IUnknown* sink : sinks) {
            IDispatch* dispatch = nullptr;
            hr = sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
            if (SUCCEEDED(hr)) {
                VARIANT args[2];
                VariantInit(&args[0]);
                VariantInit(&args[1]);
                VariantCopy(&args[0], &data);
                args[1].vt = VT_BSTR;
                args[1].bstrVal = SysAllocString(sender.c_str());
                DISPPARAMS params{args, nullptr, 2, 0};
                hr = dispatch->Invoke(dispid, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr, nullptr,
                                      nullptr);
                VariantClear(&args[0]);
                VariantClear(&args[1]);
                dispatch->Release();
            }
            sink->Release();
        }
        return hr;
    }
    void ReleaseSinks() {
        std::vector<IUnknown*> sinks;
        {
            std::lock_guard guard(m_lock);
            sinks.swap(m_sinks);
        }
        for (IUnknown* sink : sinks)
            if (sink)
                sink->Release();
    }
    std::size_t Sinks() {
        std::lock_guard guard(m_lock);
        std::size_t count = 0;
        for (IUnknown* sink : m_sinks)
            count += sink != nullptr;
        return count;
    }
    std::vector<ContainerCall> Calls() {
        std::lock_guard guard(m_lock);
        return m_calls;
    }

private:
    void Add(ContainerCall call) {
        std::lock_guard guard(m_lock);
        m_calls.push_back(std::move(call));
    }

    std::atomic<ULONG> m_refs{1};
    std::mutex m_lock;
    std::vector<IUnknown*> m_sinks;
    std::vector<ContainerCall> m_calls;
};

// The singleton class object of a server's run: every creation answers the one container.
class Factory final : public IClassFactory {
public:
    explicit Factory(Container* container) : m_container(container) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        return m_container->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Container* m_container;
};

// One run of the container's server program: a process of the machine that serves the class until told to
// stop, and calls its sinks on its own thread when asked.
struct ServerRun {
    Container container;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE fire = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE fired = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::function<HRESULT()> job;
    HRESULT jobResult = E_FAIL;
    HANDLE process = nullptr;
    DWORD processId = 0;
    ~ServerRun() {
        for (HANDLE h : {ready, stop, fire, fired, process})
            if (h)
                CloseHandle(h);
    }
};
ServerRun* g_starting = nullptr;

std::uint32_t ServerProgram() {
    ServerRun* run = g_starting;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Factory factory(&run->container);
    DWORD cookie = 0;
    CoRegisterClassObject(kVoskEventContainerClsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                          &cookie);
    SetEvent(run->ready);
    HANDLE waits[] = {run->stop, run->fire};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        run->jobResult = run->job();
        SetEvent(run->fired);
    }
    CoRevokeClassObject(cookie);
    run->container.ReleaseSinks();
    CoUninitialize();
    return 0;
}

// What a caller's callback was called with, and in which process.
struct Delivery {
    std::wstring sender;
    _variant_t data;
    DWORD process;
};
std::mutex g_lock;
std::vector<Delivery> g_deliveries;

LONG WINAPI Record(BSTR sender, VARIANT* data) {
    std::lock_guard guard(g_lock);
    g_deliveries.push_back({sender ? sender : L"", _variant_t(*data), GetCurrentProcessId()});
    return 0;
}

class FrameworkEvents : public SimTest {
protected:
    void SetUp() override {
        {
            std::lock_guard guard(g_lock);
            g_deliveries.clear();
        }
        sim::BindProgram(kServerImage, &ServerProgram);
        RegisterTestTypeLibrary(kContainerLibrary);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        for (auto& client : m_clients)
            client = nullptr;
        sim::WaitFrameworkEventService();
        for (auto& run : m_runs)
            StopServer(*run);
        sim::WaitFrameworkCallbacks();
        CoUninitialize();
    }

    // Starts a server of the container (a Brenlow) and waits until its class object is there.
    ServerRun& StartServer() {
        m_runs.push_back(std::make_unique<ServerRun>());
        ServerRun& run = *m_runs.back();
        g_starting = &run;
        std::wstring line = std::wstring(L"\"") + kServerImage + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        CloseHandle(info.hThread);
        run.process = info.hProcess;
        run.processId = info.dwProcessId;
        EXPECT_EQ(WaitForSingleObject(run.ready, 10000), WAIT_OBJECT_0);
        return run;
    }
    static void StopServer(ServerRun& run) {
        SetEvent(run.stop);
        WaitForSingleObject(run.process, 10000);
    }
    // The server's container calls its sinks, on the server's thread.
    static HRESULT Fire(ServerRun& run, DISPID dispid, const std::wstring& sender, const _variant_t& data) {
        run.job = [&run, dispid, sender, data] { return run.container.Fire(dispid, sender, data); };
        SetEvent(run.fire);
        EXPECT_EQ(WaitForSingleObject(run.fired, 10000), WAIT_OBJECT_0);
        sim::WaitFrameworkCallbacks();
        return run.jobResult;
    }

    IVoskEventClient* NewClient() {
        m_clients.emplace_back();
        EXPECT_EQ(m_clients.back().CreateInstance(CLSID_VoskEventClient, nullptr, CLSCTX_ALL), S_OK);
        return m_clients.back();
    }
    static void Register(IVoskEventClient* client, const wchar_t* name) {
        EXPECT_EQ(client->raw_Register(_bstr_t(name), nullptr, Record), S_OK);
        sim::WaitFrameworkEventService();
    }
    static void Unregister(IVoskEventClient* client, const wchar_t* name) {
        EXPECT_EQ(client->raw_Unregister(_bstr_t(name)), S_OK);
        sim::WaitFrameworkEventService();
    }
    static std::vector<Delivery> Deliveries() {
        std::lock_guard guard(g_lock);
        return g_deliveries;
    }
    // The service's calls to the container, as "method name: result".
    static std::vector<std::string> ServiceCalls() {
        std::vector<std::string> calls;
        for (const auto& call : sim::FrameworkContainerCalls()) {
            char result[16];
            std::snprintf(result, sizeof result, "0x%08X", static_cast<unsigned>(call.result));
            calls.push_back(call.method + " " + std::string(call.name.begin(), call.name.end()) + ": " +
                            result);
        }
        return calls;
    }

    std::vector<std::unique_ptr<ServerRun>> m_runs;
    std::vector<IVoskEventClientPtr> m_clients;
};

TEST_F(FrameworkEvents, ARegistrationRegistersWithTheContainerAndItsCallbacksReachTheCaller) {
    ServerRun& server = StartServer();
    IVoskEventClient* client = NewClient();
    Register(client, kWireless);
    const DWORD service = sim::FrameworkEventServiceProcess();
    ASSERT_NE(service, 0u);
    EXPECT_NE(service, GetCurrentProcessId());
    EXPECT_NE(service, server.processId);
    EXPECT_EQ(server.container.Calls(),
              (std::vector<ContainerCall>{{"Register", kWireless, L"VoskEventService", server.processId}}));
    EXPECT_EQ(server.container.Sinks(), 1u);
    // The calls came from the service's process, through the proxy into the server's.
    bool fromService = false;
    for (const auto& call : sim::CallsInto(server.processId))
        fromService = fromService ||
                      (call.method == "IVoskEventContainer::Register" && call.callerProcessId == service);
    EXPECT_TRUE(fromService);
    // A second caller of the same name (another spelling) adds no registration at the container.
    Register(NewClient(), L"WIRELESS.GLOBALCHANGED.2.0");
    EXPECT_EQ(server.container.Calls().size(), 1u);

    // Callback with text reaches both callers in their own process; the service keeps the data.
    EXPECT_EQ(Fire(server, kCallback, kWireless, _variant_t(L"<doc/>")), S_OK);
    auto deliveries = Deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    for (const auto& d : deliveries) {
        EXPECT_EQ(d.sender, kWireless);
        EXPECT_EQ(d.data.vt, VT_BSTR);
        EXPECT_EQ(std::wstring(d.data.bstrVal), L"<doc/>");
        EXPECT_EQ(d.process, GetCurrentProcessId());
    }
    EXPECT_EQ(std::wstring(_bstr_t(sim::FrameworkEventData(L"wireless.globalchanged.2.0"))), L"<doc/>");

    // The container calls every connected sink whatever names it registered: another name reaches nobody.
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 4);
    _variant_t folio;
    folio.vt = VT_ARRAY | VT_UI1;
    folio.parray = bytes;
    EXPECT_EQ(Fire(server, kCallback2, L"Folio.Changed", folio), S_OK);
    EXPECT_EQ(Deliveries().size(), 2u);
    EXPECT_EQ(sim::FrameworkEventData(L"Folio.Changed").vt, VT_ARRAY | VT_UI1);
}

TEST_F(FrameworkEvents, TheLastCallerOfANameUnregistersItAndTheServiceEnds) {
    ServerRun& server = StartServer();
    IVoskEventClient* first = NewClient();
    IVoskEventClient* second = NewClient();
    Register(first, kWireless);
    Register(second, kWireless);
    Register(second, L"Folio.Changed");
    const DWORD service = sim::FrameworkEventServiceProcess();
    Unregister(first, kWireless);
    EXPECT_EQ(server.container.Calls().size(), 2u);
    Unregister(second, kWireless);
    auto calls = server.container.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], (ContainerCall{"Unregister", kWireless, L"VoskEventService", server.processId}));
    EXPECT_EQ(sim::FrameworkEventServiceProcess(), service);

    // A released client's registrations end too: the last name goes, the sink is disconnected and the
    // service's process ends.
    m_clients.clear();
    sim::WaitFrameworkEventService();
    calls = server.container.Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3],
              (ContainerCall{"Unregister", L"Folio.Changed", L"VoskEventService", server.processId}));
    EXPECT_EQ(calls[4].method, "Unadvise");
    EXPECT_EQ(server.container.Sinks(), 0u);
    EXPECT_EQ(sim::FrameworkEventServiceProcess(), 0u);
    for (int i = 0; i < 1000 && !sim::ProcessExitCode(service); ++i)
        Sleep(1);
    EXPECT_EQ(sim::ProcessExitCode(service), std::optional<std::uint32_t>(0));
    EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"Register Wireless.GlobalChanged.2.0: 0x00000000",
                                                        "Register Folio.Changed: 0x00000000",
                                                        "Unregister Wireless.GlobalChanged.2.0: 0x00000000",
                                                        "Unregister Folio.Changed: 0x00000000"}));
}

TEST_F(FrameworkEvents, WithoutAContainerTheCallersStillRegisterAndTheServiceWaitsForItsClass) {
    IVoskEventClient* client = NewClient();
    Register(client, kWireless);
    EXPECT_EQ(ServiceCalls(), std::vector<std::string>{"connect : 0x80040154"}); // REGDB_E_CLASSNOTREG
    // Events raised directly still reach the caller.
    EXPECT_EQ(sim::RaiseFrameworkEvent(kWireless, L"Direct", _variant_t(L"x")), 1u);
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(Deliveries().size(), 1u);

    // The container's class comes: the service registers the name with it.
    ServerRun& server = StartServer();
    sim::WaitFrameworkEventService();
    EXPECT_EQ(server.container.Calls(),
              (std::vector<ContainerCall>{{"Register", kWireless, L"VoskEventService", server.processId}}));
    EXPECT_EQ(Fire(server, kCallback, kWireless, _variant_t(L"<doc/>")), S_OK);
    EXPECT_EQ(Deliveries().size(), 2u);
}

TEST_F(FrameworkEvents, AContainerWhoseProcessEndedIsReachedAgain) {
    ServerRun& first = StartServer();
    IVoskEventClient* client = NewClient();
    Register(client, kWireless);
    StopServer(first);
    sim::WaitFrameworkEventService();

    // A new name finds the container gone (nothing to undo there) and tries to reach it anew: nothing serves
    // the class now.
    Register(client, L"Folio.Changed");
    EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"Register Wireless.GlobalChanged.2.0: 0x00000000",
                                                        "connect : 0x80040154"}));
    EXPECT_EQ(first.container.Calls().size(), 1u);

    // The container is served again (a Brenlow started anew): every name is registered with it, and its
    // callbacks reach the caller.
    ServerRun& second = StartServer();
    sim::WaitFrameworkEventService();
    EXPECT_EQ(
        second.container.Calls(),
        (std::vector<ContainerCall>{{"Register", kWireless, L"VoskEventService", second.processId},
                                    {"Register", L"Folio.Changed", L"VoskEventService", second.processId}}));
    EXPECT_EQ(second.container.Sinks(), 1u);
    EXPECT_EQ(Fire(second, kCallback, kWireless, _variant_t(L"<again/>")), S_OK);
    auto deliveries = Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(std::wstring(deliveries[0].data.bstrVal), L"<again/>");

    // Its end while the names are registered holds nothing up: the callers unregister, the service ends.
    StopServer(second);
    Unregister(client, kWireless);
    Unregister(client, L"Folio.Changed");
    EXPECT_EQ(sim::FrameworkEventServiceProcess(), 0u);
}

TEST_F(FrameworkEvents, ACallThatFindsTheContainerDisconnectedIsTriedOnceMore) {
    ServerRun& server = StartServer();
    IVoskEventClient* client = NewClient();
    Register(client, kWireless);
    sim::FailCallsInto(server.processId, static_cast<std::int32_t>(RPC_E_DISCONNECTED), 1);
    // The pass's first call into the container's process (creating the container) answers as disconnected.
    Register(client, L"Folio.Changed");
    EXPECT_EQ(ServiceCalls(),
              (std::vector<std::string>{"Register Wireless.GlobalChanged.2.0: 0x00000000",
                                        "connect : 0x80010108", "Register Folio.Changed: 0x00000000"}));
    // The container still serves: the sink stays connected once.
    EXPECT_EQ(server.container.Calls().size(), 2u);
    EXPECT_EQ(server.container.Sinks(), 1u);
}

} // namespace
