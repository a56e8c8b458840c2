// Calls through the proxy into another process of the machine: IDispatch, connection points and a sink
// handed the other way, dispinterfaces by their registration, and the machine's controls of those calls
// (failures for the next calls or from now on, held calls, the record of each call).
#include <windows.h>
#include <ocidl.h>
#include <ole2.h>
#include <oleauto.h>
#include <atlbase.h>

#include <qv_test.h>
#include <sim/clock.h>
#include <sim/com.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/threads.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Checks the simulated proxy between processes by starting Client.exe, bound to ClientProgram, as
// a second process that registers Factory for kClsidServer. SetUp waits for the registration,
// Connect activates the class, and each Server made in that process records its calls into the
// fixture's m_serverSeen through g_serverSeen. The test reads Seen and sim::CallsInto to see where
// each call ran and what the proxy recorded. Server also fires advised sinks, sending calls back
// into the test's process, and TextProxy serves as the proxy for IText. TearDown releases the
// proxy, stops the client and waits for it.
const CLSID kClsidServer = {0x6e1d5b32, 0x1111, 0x4c3d, {0x9b, 0x12, 0x21, 0x31, 0x41, 0x51, 0x61, 0x71}};
// The connection point's dispinterface; Server answers it in QueryInterface only when made with
// answersEvents, and it crosses only once its ProxyStubClsid32 is registered.
const IID kDiidEvents = {0x6e1d5b32, 0x2222, 0x4c3d, {0x9b, 0x12, 0x21, 0x31, 0x41, 0x51, 0x61, 0x72}};
// Text form of kDiidEvents, used as the key under HKCR\Interface.
constexpr const wchar_t* kDiidText = L"{6E1D5B32-2222-4C3D-9B12-213141516172}";
constexpr const wchar_t* kImage = L"C:\\Program Files\\Qv\\Client.exe";
// IID of IText; it crosses only after RegisterInterfaceMarshaller supplies TextProxy.
const IID kIidText = {0x6e1d5b32, 0x3333, 0x4c3d, {0x9b, 0x12, 0x21, 0x31, 0x41, 0x51, 0x61, 0x73}};
constexpr DISPID kDispIdRecord = 1;
constexpr DISPID kDispIdFire = 9; // the server calls its connected sinks
// The failure the tests set for every call from now on.
constexpr HRESULT kServerUnavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

// What an object saw of the calls it took: the process and thread each ran on, its text, and what the callee
// learned of its caller (CoGetCallerTID's answer and the caller's thread).
struct Seen {
    // Guards all five vectors in Add and Count; tests read the vectors directly once the calls
    // that fill them have returned.
    std::mutex lock;
    std::vector<DWORD> processes;
    std::vector<DWORD> threads;
    std::vector<std::wstring> texts;
    std::vector<HRESULT> callers;
    std::vector<DWORD> callerThreads;
    // CoGetCallerTID is asked on the callee's thread during the call, before the lock. Every
    // vector grows by one, so index i is the same call in all five.
    void Add(DWORD process, std::wstring text) {
        DWORD callerThread = 0;
        const HRESULT caller = CoGetCallerTID(&callerThread);
        std::lock_guard guard(lock);
        processes.push_back(process);
        threads.push_back(GetCurrentThreadId());
        texts.push_back(std::move(text));
        callers.push_back(caller);
        callerThreads.push_back(callerThread);
    }
    size_t Count() {
        std::lock_guard guard(lock);
        return texts.size();
    }
};

// A program's own interface, which crosses only with a marshaller the test supplies.
struct IText : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetText(BSTR text) = 0;
};

// An object that takes Invoke calls (dispid 1 records its first argument; dispid 9 calls the connected
// sinks with dispid 1 and the same arguments) and serves one connection point of the test dispinterface.
class Server final : public IDispatch,
                     public IConnectionPointContainer,
                     public IConnectionPoint,
                     public IText {
public:
    // Seen is not owned and must outlive the object; answersEvents decides whether kDiidEvents is
    // answered.
    explicit Server(Seen* seen, bool answersEvents = false) : m_seen(seen), m_answersEvents(answersEvents) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // kDiidEvents is answered with the IDispatch pointer, since a dispinterface is IDispatch.
        if (riid == IID_IUnknown || riid == IID_IDispatch || (m_answersEvents && riid == kDiidEvents))
            *ppv = static_cast<IDispatch*>(this);
        else if (riid == IID_IConnectionPointContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        else if (riid == IID_IConnectionPoint)
            *ppv = static_cast<IConnectionPoint*>(this);
        else if (riid == kIidText)
            *ppv = static_cast<IText*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Only "Record" maps to dispid 1, every other name to DISPID_UNKNOWN; the return value
    // reflects the first name alone.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        for (UINT i = 0; i < count; ++i)
            ids[i] = std::wstring(names[i]) == L"Record" ? kDispIdRecord : DISPID_UNKNOWN;
        return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        if (dispid == kDispIdFire) {
            // Live sinks are copied and AddRef'd under the lock, then called outside it. Each
            // stays alive through its call and the lock is never held across a call into another
            // process. The result is the last sink's, or S_OK with none connected.
            std::vector<IUnknown*> sinks;
            {
                std::lock_guard guard(m_lock);
                for (IUnknown* sink : m_sinks)
                    if (sink) {
                        sink->AddRef();
                        sinks.push_back(sink);
                    }
            }
            HRESULT hr = S_OK;
            for (IUnknown* sink : sinks) {
                IDispatch* dispatch = nullptr;
                if (SUCCEEDED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
                    hr = dispatch->Invoke(kDispIdRecord, IID_NULL, 0, DISPATCH_METHOD, params, nullptr,
                                          nullptr, nullptr);
                    dispatch->Release();
                }
                sink->Release();
            }
            return hr;
        }
        if (dispid != kDispIdRecord)
            return DISP_E_MEMBERNOTFOUND;
        std::wstring text;
        // rgvarg holds arguments in reverse, so the first is at cArgs - 1. Record passes {7,
        // text}, giving cArgs 2 with text at index 1. A first argument that is not a BSTR is
        // recorded as empty text.
        if (params->cArgs && params->rgvarg[params->cArgs - 1].vt == VT_BSTR)
            text = params->rgvarg[params->cArgs - 1].bstrVal;
        m_seen->Add(GetCurrentProcessId(), text);
        if (result) {
            result->vt = VT_I4;
            // The argument count: 2 for Record, as the first test expects.
            result->lVal = static_cast<LONG>(params->cArgs);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    // Only kDiidEvents has a point, and the object is its own point.
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        *point = nullptr;
        if (riid != kDiidEvents)
            return CONNECT_E_NOCONNECTION;
        *point = this;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
        *iid = kDiidEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override {
        *container = this;
        AddRef();
        return S_OK;
    }
    // The cookie is the sink's 1-based slot, and slots are never reused: the first Advise gives 1,
    // the second 2. A sink from another process arrives here as a proxy.
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
        sink->AddRef();
        std::lock_guard guard(m_lock);
        m_sinks.push_back(sink);
        *cookie = static_cast<DWORD>(m_sinks.size());
        return S_OK;
    }
    // Rejects 0, out-of-range and already-cleared cookies. The slot is nulled under the lock and
    // the sink is released after the lock goes.
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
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
    HRESULT STDMETHODCALLTYPE SetText(BSTR text) override {
        // A null BSTR is recorded as empty text.
        m_seen->Add(GetCurrentProcessId(), text ? text : L"");
        return S_OK;
    }

private:
    // Private, so only Release can delete.
    ~Server() = default;
    std::atomic<ULONG> m_refs{1};
    Seen* m_seen;
    bool m_answersEvents;
    std::mutex m_lock;
    std::vector<IUnknown*> m_sinks;
};

// Lives on ClientProgram's stack: AddRef and Release keep no count, and QueryInterface adds none.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// Points at the current fixture's m_serverSeen and is set in SetUp before the client starts, since
// each Server copies it when made.
Seen* g_serverSeen = nullptr;
HANDLE g_ready = nullptr;
HANDLE g_stop = nullptr;
// Read as each Server is made, so a test sets it before Connect.
std::atomic<bool> g_answersEvents{false};
// The last Server made; the held-call test drops its reference by hand.
std::atomic<Server*> g_lastServer{nullptr};

HRESULT Factory::CreateInstance(IUnknown*, REFIID riid, void** ppv) {
    // Starts at one reference; QueryInterface adds the caller's and Release drops the creator's.
    auto* server = new Server(g_serverSeen, g_answersEvents);
    g_lastServer = server;
    HRESULT hr = server->QueryInterface(riid, ppv);
    server->Release();
    return hr;
}

// The client program: serves the class from its own process until it is told to stop.
std::uint32_t ClientProgram() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Factory factory;
    DWORD cookie = 0;
    // Registered before g_ready is set, so once SetUp's wait returns activation can succeed.
    CoRegisterClassObject(kClsidServer, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    SetEvent(g_ready);
    // Serves until TearDown, or a test, sets g_stop; the process then ends.
    WaitForSingleObject(g_stop, INFINITE);
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

// The test's own sink, connected to the server in the client's process.
class Sink final : public IDispatch {
public:
    // Seen is not owned and must outlive the sink.
    explicit Sink(Seen* seen) : m_seen(seen) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch)
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Never deletes, since the sink lives on a test's stack; the test reads refs to see a
    // reference taken by Advise and returned by Unadvise.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        // Records the first argument, taken as a BSTR, or empty text if there is none.
        m_seen->Add(GetCurrentProcessId(), params->cArgs ? params->rgvarg[params->cArgs - 1].bstrVal : L"");
        return S_OK;
    }
    std::atomic<ULONG> refs{1};

private:
    Seen* m_seen;
};

// The proxy of IText that a proxy/stub library would supply.
class TextProxy final : public IText {
public:
    // Holds the machine's handle to the target in the other process.
    explicit TextProxy(std::shared_ptr<sim::RemoteObject> object) : m_object(std::move(object)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // IIDs other than its own are passed to the remote object, so the object's other
        // interfaces stay reachable.
        if (riid != IID_IUnknown && riid != kIidText)
            return m_object->QueryInterface(riid, ppv);
        *ppv = static_cast<IText*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE SetText(BSTR text) override {
        // The BSTR is copied into a CComBSTR shared with the lambda, so the lambda owns its text
        // apart from the caller's string. Call records the method name and runs the lambda against
        // the target.
        auto copy = std::make_shared<CComBSTR>(text);
        return m_object->Call("IText::SetText", [copy](IUnknown* object) {
            return static_cast<IText*>(object)->SetText(*copy);
        });
    }

private:
    std::atomic<ULONG> m_refs{1};
    std::shared_ptr<sim::RemoteObject> m_object;
};

class ComProxy : public SimTest {
protected:
    void SetUp() override {
        // Must precede starting the client, whose Servers copy the pointer.
        g_serverSeen = &m_serverSeen;
        g_answersEvents = false;
        g_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        sim::BindProgram(kImage, &ClientProgram);
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // Mutable, since CreateProcessW may write into the command line.
        wchar_t line[] = L"\"C:\\Program Files\\Qv\\Client.exe\"";
        ASSERT_TRUE(
            CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_info));
        // Up to 5 s for the client to register its class.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_ready, 5000));
        m_client = m_info.dwProcessId;
    }
    void TearDown() override {
        // The proxy is released while the client still runs; then the client is stopped and its
        // process and remaining threads are awaited before leaving the apartment.
        m_server.Release();
        SetEvent(g_stop);
        WaitForSingleObject(m_info.hProcess, 5000);
        CloseHandle(m_info.hProcess);
        CloseHandle(m_info.hThread);
        for (int i = 0; i < 500 && sim::RunningThreadCount() > 0; ++i)
            Sleep(10);
        CoUninitialize();
        CloseHandle(g_ready);
        CloseHandle(g_stop);
    }
    void Connect() {
        ASSERT_EQ(S_OK, CoCreateInstance(kClsidServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                         reinterpret_cast<void**>(&m_server)));
    }
    HRESULT Record(const wchar_t* text, VARIANT* result = nullptr, IDispatch* target = nullptr) {
        // Stored in reverse, as rgvarg expects: text is the first argument and 7 the second.
        CComVariant args[2] = {CComVariant(7), CComVariant(text)};
        DISPPARAMS params{args, nullptr, 2, 0};
        return (target ? target : m_server.p)
            ->Invoke(kDispIdRecord, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    }

    Seen m_serverSeen;
    PROCESS_INFORMATION m_info{};
    DWORD m_client = 0;
    CComPtr<IDispatch> m_server;
};

TEST_F(ComProxy, InvokeRunsInTheCalleesProcessWithItsArgumentsAndIsRecorded) {
    Connect();
    CComVariant result;
    ASSERT_EQ(S_OK, Record(L"first", &result));
    EXPECT_EQ(VT_I4, result.vt);
    // The argument count Server returns, carried back through the proxy.
    EXPECT_EQ(2, result.lVal);
    ASSERT_EQ(1u, m_serverSeen.Count());
    EXPECT_EQ(m_client, m_serverSeen.processes[0]);
    EXPECT_EQ(L"first", m_serverSeen.texts[0]);

    // The machine's record of calls into the client's process, in order; the last is the Invoke
    // just made.
    std::vector<sim::ProxyCall> calls = sim::CallsInto(m_client);
    ASSERT_FALSE(calls.empty());
    const sim::ProxyCall& call = calls.back();
    EXPECT_EQ("IDispatch::Invoke", call.method);
    EXPECT_EQ(kDispIdRecord, call.dispid);
    EXPECT_EQ(GetCurrentThreadId(), call.threadId);
    EXPECT_EQ(GetCurrentProcessId(), call.callerProcessId);
    ASSERT_EQ(2u, call.arguments.size());
    // Arguments are recorded in call order, first argument first, with 7 held as the text "7".
    EXPECT_EQ((sim::ProxyArgument{VT_BSTR, L"first", {}}), call.arguments[0]);
    EXPECT_EQ((sim::ProxyArgument{VT_I4, L"7", {}}), call.arguments[1]);

    OLECHAR name[] = L"Record";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(S_OK, m_server->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    EXPECT_EQ(kDispIdRecord, id);
    // No call went into the test's own process.
    EXPECT_TRUE(sim::CallsInto(GetCurrentProcessId()).empty());
}

// The callee learns who calls it: through the proxy of another process S_OK and the caller's thread; through
// a proxy of its own process (another apartment) S_FALSE, on another thread; directly, no call context.
TEST_F(ComProxy, TheCalleeKnowsWhetherItsCallerIsOfAnotherProcess) {
    Connect();
    ASSERT_EQ(S_OK, Record(L"from another process"));
    Seen local;
    // A Server in the test's own process, recording into local, starting at one reference.
    auto* server = new Server(&local);
    // A direct call has no call context, so CoGetCallerTID answers RPC_E_NO_CONTEXT.
    ASSERT_EQ(S_OK, Record(L"direct", nullptr, server));
    CComPtr<IDispatch> proxy;
    ASSERT_EQ(S_OK, sim::MakeInProcessProxy(static_cast<IDispatch*>(server), IID_IDispatch,
                                            reinterpret_cast<void**>(&proxy)));
    ASSERT_EQ(S_OK, Record(L"through an in-process proxy", nullptr, proxy));
    proxy.Release();
    server->Release();

    ASSERT_EQ(1u, m_serverSeen.Count());
    EXPECT_EQ(S_OK, m_serverSeen.callers[0]);
    EXPECT_EQ(GetCurrentThreadId(), m_serverSeen.callerThreads[0]);
    ASSERT_EQ(2u, local.Count());
    // Direct first, then the in-process proxy.
    EXPECT_EQ((std::vector<HRESULT>{RPC_E_NO_CONTEXT, S_FALSE}), local.callers);
    EXPECT_EQ((std::vector<DWORD>{GetCurrentProcessId(), GetCurrentProcessId()}), local.processes);
    EXPECT_EQ(GetCurrentThreadId(), local.threads[0]);
    EXPECT_NE(GetCurrentThreadId(), local.threads[1]);
    EXPECT_EQ(GetCurrentThreadId(), local.callerThreads[1]);
    // The in-process call is recorded as a call into the test's own process, from it.
    std::vector<sim::ProxyCall> calls = sim::CallsInto(GetCurrentProcessId());
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("IDispatch::Invoke", calls[0].method);
    EXPECT_EQ(GetCurrentProcessId(), calls[0].callerProcessId);

    DWORD thread = 0;
    // The test thread is not inside a call, so it has no caller.
    EXPECT_EQ(RPC_E_NO_CONTEXT, CoGetCallerTID(&thread));
    EXPECT_EQ(E_INVALIDARG, CoGetCallerTID(nullptr));
    IUnknown* none = nullptr;
    // A null object is refused with E_POINTER.
    EXPECT_EQ(E_POINTER, sim::MakeInProcessProxy(nullptr, IID_IDispatch, reinterpret_cast<void**>(&none)));
}

// A program the machine starts as its count of process ids comes to this program's own id gets another id.
// With the first process's id it would be this process to COM: its class object handed out directly, each
// call made on the caller's thread, never recorded or failed as a call into another process.
class ComProxyAtTheHostsId : public ComProxy {
protected:
    void SetUp() override {
        // Set before ComProxy::SetUp starts the client, so the client is started as the ids reach
        // this process's own.
        sim::SetNextProcessId(GetCurrentProcessId());
        ComProxy::SetUp();
    }
};

TEST_F(ComProxyAtTheHostsId, AProgramStartedAsTheIdsComeToTheFirstProcesssIsAnotherProcess) {
    EXPECT_NE(GetCurrentProcessId(), m_client);
    Connect();
    // Only a call made through the proxy can be failed, so this shows the call crosses.
    sim::FailCallsInto(m_client, RPC_E_DISCONNECTED, 1);
    EXPECT_EQ(RPC_E_DISCONNECTED, Record(L"failed"));
    ASSERT_EQ(S_OK, Record(L"across"));
    ASSERT_EQ(1u, m_serverSeen.Count());
    EXPECT_EQ(m_client, m_serverSeen.processes[0]);
    EXPECT_EQ(S_OK, m_serverSeen.callers[0]);
    EXPECT_NE(GetCurrentThreadId(), m_serverSeen.threads[0]);
    size_t invokes = 0;
    for (const sim::ProxyCall& call : sim::CallsInto(m_client))
        invokes += call.method == "IDispatch::Invoke" ? 1 : 0;
    // The failed call and the successful one are both recorded.
    EXPECT_EQ(2u, invokes);
}

TEST_F(ComProxy, FailuresForTheNextCallsOrFromNowOnNeverReachTheCallee) {
    Connect();
    // Two calls fail and one passes. kEveryCall then fails three more, until count 0 clears it.
    // The five failed and two successful calls make seven recorded invokes, of which only c and e
    // reach the callee.
    sim::FailCallsInto(m_client, RPC_E_DISCONNECTED, 2);
    EXPECT_EQ(RPC_E_DISCONNECTED, Record(L"a"));
    EXPECT_EQ(RPC_E_DISCONNECTED, Record(L"b"));
    EXPECT_EQ(S_OK, Record(L"c"));
    sim::FailCallsInto(m_client, kServerUnavailable, sim::kEveryCall);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kServerUnavailable, Record(L"d"));
    sim::FailCallsInto(m_client, kServerUnavailable, 0);
    EXPECT_EQ(S_OK, Record(L"e"));
    ASSERT_EQ(2u, m_serverSeen.Count());
    EXPECT_EQ((std::vector<std::wstring>{L"c", L"e"}), m_serverSeen.texts);
    // Every try is recorded, failed or not.
    size_t invokes = 0;
    for (const sim::ProxyCall& call : sim::CallsInto(m_client))
        invokes += call.method == "IDispatch::Invoke";
    EXPECT_EQ(7u, invokes);
}

TEST_F(ComProxy, HeldCallsWaitForTheirReleaseOrTheCalleesEnd) {
    Connect();
    sim::HoldCallsInto(m_client);
    HRESULT first = E_FAIL;
    // A thread of its own, in the multithreaded apartment, since the held call blocks.
    std::thread caller([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        first = Record(L"held");
        CoUninitialize();
    });
    // Polls up to 500 × 5 ms for the call to be held.
    for (int i = 0; i < 500 && sim::HeldCallsInto(m_client) == 0; ++i)
        Sleep(5);
    EXPECT_EQ(1u, sim::HeldCallsInto(m_client));
    EXPECT_EQ(0u, m_serverSeen.Count());
    // Released, the held call goes on to the callee and returns S_OK.
    sim::ReleaseCallsInto(m_client);
    caller.join();
    EXPECT_EQ(S_OK, first);
    EXPECT_EQ(0u, sim::HeldCallsInto(m_client));
    EXPECT_EQ(1u, m_serverSeen.Count());

    // Held again, the callee's process ends: the call answers as disconnected.
    sim::HoldCallsInto(m_client);
    HRESULT second = E_FAIL;
    std::thread late([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        second = Record(L"late");
        CoUninitialize();
    });
    for (int i = 0; i < 500 && sim::HeldCallsInto(m_client) == 0; ++i)
        Sleep(5);
    // The client is ended while the call is held.
    SetEvent(g_stop);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_info.hProcess, 5000));
    late.join();
    EXPECT_EQ(RPC_E_DISCONNECTED, second);
    EXPECT_EQ(1u, m_serverSeen.Count());
    // Clears the hold, which would otherwise remain in effect for the client's id.
    sim::ReleaseCallsInto(m_client);
    // The proxy no longer touches its target; the reference it held goes as the process's memory would.
    m_server.p->Release();
    m_server.p = nullptr;
    // The Server made by Connect, whose reference the client's process would have dropped as it
    // ended.
    g_lastServer.load()->Release();
}

TEST_F(ComProxy, ADispinterfaceCrossesAsIDispatchWhenItsRegistrationNamesTheDispatchProxy) {
    g_answersEvents = true;
    Connect();
    CComPtr<IDispatch> events;
    // Before the registration the dispinterface does not cross.
    EXPECT_EQ(E_NOINTERFACE, m_server->QueryInterface(kDiidEvents, reinterpret_cast<void**>(&events)));
    sim::SetRegistryString(std::wstring(L"HKCR\\Interface\\") + kDiidText + L"\\ProxyStubClsid32", L"",
                           L"{00020420-0000-0000-c000-000000000046}");
    ASSERT_EQ(S_OK, m_server->QueryInterface(kDiidEvents, reinterpret_cast<void**>(&events)));
    CComPtr<IDispatch> again;
    // The dispinterface proxy answers its own IID.
    EXPECT_EQ(S_OK, events->QueryInterface(kDiidEvents, reinterpret_cast<void**>(&again)));
    EXPECT_EQ(S_OK, Record(L"through the dispinterface", nullptr, events));
    ASSERT_EQ(1u, m_serverSeen.Count());
    EXPECT_EQ(m_client, m_serverSeen.processes[0]);
}

TEST_F(ComProxy, ASinkAdvisedAcrossIsCalledInItsOwnProcess) {
    Connect();
    CComPtr<IConnectionPointContainer> points;
    ASSERT_EQ(S_OK,
              m_server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points)));
    CComPtr<IConnectionPoint> point;
    // IID_IDispatch names no connection point here.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, points->FindConnectionPoint(IID_IDispatch, &point));
    ASSERT_EQ(S_OK, points->FindConnectionPoint(kDiidEvents, &point));
    IID iid{};
    EXPECT_EQ(S_OK, point->GetConnectionInterface(&iid));
    EXPECT_EQ(kDiidEvents, iid);
    CComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(S_OK, point->GetConnectionPointContainer(&back));

    Seen sinkSeen;
    Sink sink(&sinkSeen);
    DWORD cookie = 0;
    // The sink crosses as a proxy; the count above 1 shows a reference was taken on the test's
    // side.
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
    EXPECT_GT(sink.refs.load(), 1u);
    CComVariant args[1] = {CComVariant(L"event")};
    DISPPARAMS params{args, nullptr, 1, 0};
    // dispid 9 makes the server call the sink back with dispid 1.
    ASSERT_EQ(S_OK, m_server->Invoke(kDispIdFire, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                                     nullptr));
    ASSERT_EQ(1u, sinkSeen.Count());
    EXPECT_EQ(GetCurrentProcessId(), sinkSeen.processes[0]);
    EXPECT_EQ(L"event", sinkSeen.texts[0]);
    // The call back into this process went through the proxy, from a thread of the client's process.
    std::vector<sim::ProxyCall> calls = sim::CallsInto(GetCurrentProcessId());
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(m_client, calls[0].callerProcessId);
    EXPECT_EQ(kDispIdRecord, calls[0].dispid);

    // Calls into this process can be failed as well.
    sim::FailCallsInto(GetCurrentProcessId(), RPC_E_DISCONNECTED, 1);
    // Failing calls into this process makes the callback fail, and Server returns that result
    // through its own call.
    EXPECT_EQ(RPC_E_DISCONNECTED, m_server->Invoke(kDispIdFire, IID_NULL, 0, DISPATCH_METHOD, &params,
                                                   nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, sinkSeen.Count());

    EXPECT_EQ(S_OK, point->Unadvise(cookie));
    // Unadvise releases the reference taken for the remote side, leaving only the sink's own.
    EXPECT_EQ(1u, sink.refs.load());
}

TEST_F(ComProxy, AProgramsOwnInterfaceCrossesThroughTheMarshallerTheTestSupplies) {
    Connect();
    CComPtr<IText> text;
    // Before a marshaller is registered the program's interface does not cross.
    EXPECT_EQ(E_NOINTERFACE, m_server->QueryInterface(kIidText, reinterpret_cast<void**>(&text)));
    sim::RegisterInterfaceMarshaller(kIidText, [](std::shared_ptr<sim::RemoteObject> object) {
        // Called with the machine's handle to the target whenever IText crosses; returns the proxy
        // given to the caller.
        return static_cast<IUnknown*>(new TextProxy(std::move(object)));
    });
    ASSERT_EQ(S_OK, m_server->QueryInterface(kIidText, reinterpret_cast<void**>(&text)));
    EXPECT_EQ(S_OK, text->SetText(CComBSTR(L"crossed")));
    // The marshalled method can be failed like any other call into the client.
    sim::FailCallsInto(m_client, RPC_E_SERVERCALL_RETRYLATER, 1);
    EXPECT_EQ(RPC_E_SERVERCALL_RETRYLATER, text->SetText(CComBSTR(L"refused")));
    ASSERT_EQ(1u, m_serverSeen.Count());
    EXPECT_EQ(m_client, m_serverSeen.processes[0]);
    EXPECT_EQ(L"crossed", m_serverSeen.texts[0]);
    // The refused call is recorded under the name TextProxy gave it.
    EXPECT_EQ("IText::SetText", sim::CallsInto(m_client).back().method);
    // Through the proxy, the object's other interfaces are reached as well.
    CComPtr<IDispatch> dispatch;
    EXPECT_EQ(S_OK, text->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
}

} // namespace
