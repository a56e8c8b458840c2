// COM activation of a local server that runs as a service of the machine: the service is started by
// the class's AppID, the class object comes from the server's process, calls run there through a
// proxy, and once the server's process has ended its proxies answer RPC_E_DISCONNECTED.
#include <windows.h>
#include <ole2.h>

#include <qv_test.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/services.h>
#include <sim/threads.h>

#include <atomic>

namespace {

// Checks COM activation of a local server run by a simulated service manager. SetUp binds
// ServerProgram to the image path and writes the registry chain that activation follows, from
// class to AppID to LocalService to service key. Each test then activates the class from the
// test's multithreaded apartment, which starts the service. ServerMain registers Factory, reports
// running, and pumps messages or waits until g_stop is set, then revokes the class and leaves its
// apartment. The flags are shared between the test thread and the service thread, so tests set
// them before activating; SetUp resets them and TearDown releases every wait.
const CLSID kClsidServed = {0x5d0c4a21, 0x1111, 0x4b2c, {0x8a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}};
// Object answers this interface, but across processes QueryInterface for it is expected to fail.
const IID kIidPrivate = {0x5d0c4a21, 0x2222, 0x4b2c, {0x8a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x62}};
// Text form of kClsidServed, used as the key under HKCR\CLSID; it must match the binary value for
// activation to find the AppID.
constexpr const wchar_t* kClsidText = L"{5D0C4A21-1111-4B2C-8A01-102030405061}";
// The AppID the class key names; its LocalService value names the service that activation starts.
constexpr const wchar_t* kAppIdText = L"{5D0C4A21-3333-4B2C-8A01-102030405063}";
// Bound to ServerProgram in SetUp; the service's ImagePath holds this path in quotes.
constexpr const wchar_t* kImage = L"C:\\Program Files\\Qv\\Server.exe";

// Process and thread on which Factory::CreateInstance last ran, so a test can check where the
// object was made.
std::atomic<DWORD> g_createdInProcess{0};
std::atomic<DWORD> g_createdOnThread{0};
// The thread that entered ServerMain's apartment; in the single-threaded case the object must be
// created on it.
std::atomic<DWORD> g_apartmentThread{0};
// Chooses the apartment ServerMain enters, and whether its loop polls the message queue every 5
// ms.
std::atomic<bool> g_singleThreaded{false};
HANDLE g_apartmentEnded = nullptr; // set by the server once its single-threaded apartment has ended
HANDLE g_finish = nullptr;         // lets the server go on to stop after that
// When false no class object is registered and cookie stays 0, so nothing is revoked and
// activation waits for a registration that never comes.
std::atomic<bool> g_registerClass{true};
std::atomic<bool> g_pendWhileStopping{false}; // the server reports STOP_PENDING and waits for g_finish
// Set by ServerMain before its first Report; Report uses it for every status change.
SERVICE_STATUS_HANDLE g_status = nullptr;
// Manual-reset event, set by Handler on a stop control or directly by a test; it ends ServerMain's
// wait loop.
HANDLE g_stop = nullptr;

// Starts with one reference, answers IUnknown and kIidPrivate, and deletes itself when the count
// reaches zero.
class Object final : public IUnknown {
public:
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != kIidPrivate)
            return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    std::atomic<ULONG> refs{1};
};

// Lives on ServerMain's stack: Release never deletes, so it lasts until ServerMain returns, after
// it has been revoked.
class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // The new object starts at one reference, QueryInterface adds one and Release drops the
    // creator's. On success the caller holds the only reference; on E_NOINTERFACE the count
    // reaches zero and the object is deleted.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        g_createdInProcess = GetCurrentProcessId();
        g_createdOnThread = GetCurrentThreadId();
        auto* object = new Object;
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    // Keeps no lock count and always succeeds; the tests use it as a cheap call through the proxy.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    std::atomic<ULONG> refs{1};
};

void Report(DWORD state) {
    // Own-process service accepting stop, with zero exit codes, checkpoint and wait hint.
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

// Only stop is acted on, by setting g_stop; every control is answered NO_ERROR.
DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP)
        SetEvent(g_stop);
    return NO_ERROR;
}

void WINAPI ServerMain(DWORD, LPWSTR* argv) {
    // argv[0] is the service name; the status handle must exist before any Report.
    g_status = RegisterServiceCtrlHandlerExW(argv[0], &Handler, nullptr);
    Report(SERVICE_START_PENDING);
    CoInitializeEx(nullptr, g_singleThreaded ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    g_apartmentThread = GetCurrentThreadId();
    Factory factory;
    DWORD cookie = 0;
    if (g_registerClass) {
        // Registered suspended and then resumed, so requests reach the factory only once
        // CoResumeClassObjects has run.
        CoRegisterClassObject(kClsidServed, &factory, CLSCTX_LOCAL_SERVER,
                              REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
        CoResumeClassObjects();
    }
    // RUNNING is reported only after the class is available.
    Report(SERVICE_RUNNING);
    // A single-threaded apartment takes calls through its message loop.
    while (WaitForSingleObject(g_stop, g_singleThreaded ? 5 : INFINITE) != WAIT_OBJECT_0) {
        MSG msg;
        // Runs only when the 5 ms wait times out, which happens only in the single-threaded case;
        // the infinite wait returns only once g_stop is set.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    // Revoked before STOP_PENDING, so while the server is stopping activation finds no class
    // object to wait for.
    if (cookie)
        CoRevokeClassObject(cookie);
    // Signals the test from inside the apartment, then blocks until g_finish so the test can
    // activate during STOP_PENDING.
    if (g_pendWhileStopping) {
        Report(SERVICE_STOP_PENDING);
        SetEvent(g_apartmentEnded);
        WaitForSingleObject(g_finish, INFINITE);
    }
    CoUninitialize();
    // Leaves the thread alive after CoUninitialize, so proxies into the ended apartment are cut
    // off while the process still runs.
    if (g_singleThreaded) {
        // The apartment has ended while the process still runs.
        SetEvent(g_apartmentEnded);
        WaitForSingleObject(g_finish, INFINITE);
    }
    // After STOPPED the dispatcher call in ServerProgram returns and the program ends.
    Report(SERVICE_STOPPED);
}

std::uint32_t ServerProgram() {
    // A mutable array, since SERVICE_TABLE_ENTRYW takes a non-const name.
    wchar_t name[] = L"Server";
    SERVICE_TABLE_ENTRYW table[] = {{name, &ServerMain}, {nullptr, nullptr}};
    // 0 once the dispatcher returns after the service stops, else the dispatcher's error code.
    return StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
}

class LocalServer : public SimTest {
protected:
    void SetUp() override {
        g_registerClass = true;
        g_singleThreaded = false;
        g_pendWhileStopping = false;
        g_apartmentEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        sim::BindProgram(kImage, &ServerProgram);
        // Class to AppID to LocalService, then the service's type, demand start and quoted image
        // path.
        sim::SetRegistryString(std::wstring(L"HKCR\\CLSID\\") + kClsidText, L"AppID", kAppIdText);
        sim::SetRegistryString(std::wstring(L"HKCR\\AppID\\") + kAppIdText, L"LocalService", L"server");
        const std::wstring key = L"HKLM\\SYSTEM\\CurrentControlSet\\services\\Server";
        sim::SetRegistryDword(key, L"Type", SERVICE_WIN32_OWN_PROCESS);
        sim::SetRegistryDword(key, L"Start", SERVICE_DEMAND_START);
        sim::SetRegistryString(key, L"ImagePath", std::wstring(L"\"") + kImage + L"\"");
        // The test thread joins the multithreaded apartment so it can activate and call proxies.
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }
    void TearDown() override {
        // Sets both events ServerMain may wait on, then polls up to 500 × 10 ms for service and
        // other threads to end before closing them.
        CoUninitialize();
        SetEvent(g_stop);
        SetEvent(g_finish);
        for (int i = 0; i < 500 && (sim::ServiceThreadsAlive(L"Server") > 0 || sim::RunningThreadCount() > 0);
             ++i)
            Sleep(10);
        CloseHandle(g_stop);
        CloseHandle(g_apartmentEnded);
        CloseHandle(g_finish);
    }
};

TEST_F(LocalServer, ActivationStartsTheServiceAndCallsRunInItsProcess) {
    IUnknown* object = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(kClsidServed, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&object)));
    // Nonzero and different from the test's own id: the service runs in a process of its own, and
    // the factory ran there.
    const DWORD server = sim::ServiceProcessId(L"Server");
    EXPECT_NE(0u, server);
    EXPECT_NE(GetCurrentProcessId(), server);
    EXPECT_EQ(server, g_createdInProcess.load());
    // An interface without a proxy does not cross processes.
    IUnknown* other = nullptr;
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(kIidPrivate, reinterpret_cast<void**>(&other)));
    // In-process only, the class is not served from another process.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kClsidServed, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                    reinterpret_cast<void**>(&other)));
    object->Release();
    // Two class-object references under different interfaces, both in the server's process, so
    // both must be cut off when it ends.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(kClsidServed, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory)));
    IUnknown* identity = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(kClsidServed, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                                     reinterpret_cast<void**>(&identity)));

    // The server stops: its process ends, and what the client holds is cut off.
    SetEvent(g_stop);
    // Polls up to 5 s for the server's threads to finish.
    for (int i = 0; i < 500 && sim::RunningThreadCount() > 0; ++i)
        Sleep(10);
    EXPECT_EQ(RPC_E_DISCONNECTED, factory->LockServer(TRUE));
    EXPECT_EQ(RPC_E_DISCONNECTED,
              factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&other)));
    EXPECT_EQ(RPC_E_DISCONNECTED,
              identity->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&other)));
    factory->Release();
    identity->Release();
}

TEST_F(LocalServer, ASingleThreadedServerTakesCallsThroughItsMessageLoop) {
    g_singleThreaded = true;
    IUnknown* object = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(kClsidServed, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&object)));
    // The object was made on the thread that entered the apartment, so the call came through its
    // message loop.
    EXPECT_EQ(g_apartmentThread.load(), g_createdOnThread.load());
    EXPECT_EQ(sim::ServiceProcessId(L"Server"), g_createdInProcess.load());
    object->Release();
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(kClsidServed, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory)));
    // Calls succeed while the apartment runs, before the contrast below.
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    // The apartment ends, its process still runs: calls into it are cut off.
    SetEvent(g_stop);
    // Waits up to 5 s for the apartment to end; the thread then blocks on g_finish until TearDown.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_apartmentEnded, 5000));
    EXPECT_EQ(RPC_E_DISCONNECTED, factory->LockServer(TRUE));
    EXPECT_NE(0u, sim::ServiceProcessId(L"Server"));
    factory->Release();
}

TEST_F(LocalServer, FailedStartsAndServersThatNeverRegister) {
    IUnknown* object = nullptr;
    // A disabled service fails activation with the service manager's error wrapped as an HRESULT.
    sim::SetRegistryDword(L"HKLM\\SYSTEM\\CurrentControlSet\\services\\Server", L"Start", SERVICE_DISABLED);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED),
              CoCreateInstance(kClsidServed, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)));
    sim::SetRegistryDword(L"HKLM\\SYSTEM\\CurrentControlSet\\services\\Server", L"Start",
                          SERVICE_DEMAND_START);

    // A server that runs but never registers the class: the wait for it ends after 30 s.
    g_registerClass = false;
    // The service is started directly through the service manager, under the elevated
    // administrator account.
    sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE server = OpenServiceW(scm, L"Server", SERVICE_START);
    ASSERT_TRUE(StartServiceW(server, 0, nullptr));
    CloseServiceHandle(server);
    CloseServiceHandle(scm);
    // The clock rate is raised for the 30 s wait and set back to 1 after it.
    sim::SetClockRate(2000);
    EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(kClsidServed, nullptr, CLSCTX_LOCAL_SERVER,
                                                         IID_IUnknown, reinterpret_cast<void**>(&object)));
    sim::SetClockRate(1);

    // Without LocalService the AppID names no server, so the class counts as unregistered.
    sim::DeleteRegistryValue(std::wstring(L"HKCR\\AppID\\") + kAppIdText, L"LocalService");
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kClsidServed, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                                    reinterpret_cast<void**>(&object)));
}

// A server that is stopping has revoked its class objects: activating its class is answered at once, not
// after the 30 s wait for a registration, so the server's own clean-up (which may create its classes) ends.
TEST_F(LocalServer, AServerThatIsStoppingIsNotWaitedFor) {
    // The server will stop in STOP_PENDING with its class revoked and wait for g_finish.
    g_pendWhileStopping = true;
    IUnknown* object = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(kClsidServed, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&object)));
    object->Release();
    // Stopping through the service manager delivers SERVICE_CONTROL_STOP to Handler.
    sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE server = OpenServiceW(scm, L"Server", SERVICE_STOP);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(server, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(server);
    CloseServiceHandle(scm);
    // Once set, the class is revoked and the service reports STOP_PENDING.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_apartmentEnded, 5000));

    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(CO_E_SERVER_STOPPING, CoCreateInstance(kClsidServed, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                                     reinterpret_cast<void**>(&object)));
    // Well under the 30 s registration wait.
    EXPECT_LT(GetTickCount64() - before, 1000u);
}

} // namespace
