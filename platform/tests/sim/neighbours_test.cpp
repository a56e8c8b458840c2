// The neighbours: the keyboard-hook library, the notification component and the audio driver's pipe.
#include <qv_test.h>

#include <windows.h>
#include <Grapnel.h>
#include <namedpipeapi.h>
#include <ole2.h>
#include <oleauto.h>
#include <qvVoskNotification.h>
#include <sim/neighbours.h>
#include <sim/programs.h>
#include <qvwinmain.h>

#include <sim/faults.h>
#include <sim/host_process.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace {

// ---- Keyboard hook ----

class KeyboardHook : public SimTest {};

// Only a non-null window installs, and the hook holds a single window. Uninstalling with another
// window fails and leaves it installed. After a real uninstall, PressKey reports that nothing was
// delivered.
TEST_F(KeyboardHook, InstallsForOneWindowUntilUninstalled) {
    HWND window = reinterpret_cast<HWND>(0x1234);
    HWND other = reinterpret_cast<HWND>(0x5678);
    EXPECT_FALSE(InstallHook(nullptr));
    EXPECT_EQ(nullptr, sim::KeyboardHookWindow());
    EXPECT_TRUE(InstallHook(window));
    EXPECT_EQ(window, sim::KeyboardHookWindow());
    EXPECT_FALSE(UnInstallHook(other));
    EXPECT_TRUE(UnInstallHook(window));
    EXPECT_EQ(nullptr, sim::KeyboardHookWindow());
    EXPECT_FALSE(sim::PressKey(0x20, 0xAD)); // nobody to deliver to
}

TEST_F(KeyboardHook, InstallationCanBeMadeToFail) {
    HWND window = reinterpret_cast<HWND>(0x1234);
    // Only the first InstallHook fails; the retry at the end of the test succeeds.
    sim::FailCall("InstallHook", 1, 0);
    EXPECT_FALSE(InstallHook(window));
    EXPECT_EQ(nullptr, sim::KeyboardHookWindow());
    EXPECT_FALSE(sim::PressKey(1, 0));
    EXPECT_TRUE(InstallHook(window));
}

TEST_F(KeyboardHook, KeyPressIsPostedAsTheRegisteredMessage) {
    // A message-only window (HWND_MESSAGE) is enough to receive the posted message.
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(InstallHook(window));
    // PressKey posts at once, so a non-blocking PeekMessageW finds the message, its two arguments
    // carried as wParam and lParam.
    EXPECT_TRUE(sim::PressKey(1, 0xFF));
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, window, 0, 0, PM_REMOVE));
    // RegisterWindowMessageW returns the same id for the same string, so the posted id can be
    // compared with one registered here.
    EXPECT_EQ(RegisterWindowMessageW(L"UWM_ZORVA_KEYPRESS_MSG-1064E23B-950F-4ABB-99B4-7B8DBB5D476D"),
              msg.message);
    EXPECT_EQ(1u, msg.wParam);
    EXPECT_EQ(0xFF, msg.lParam);
    UnInstallHook(window);
    DestroyWindow(window);
}

// ---- Notification component ----

class Notification : public SimTest {
protected:
    // Each test initializes COM so CoCreateInstance works; TearDown balances it.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }

    // Creates the component as its clients do: IUnknown, run, then the interface.
    HRESULT Create(IqvVoskNotification** out) {
        IUnknown* unknown = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_qvVoskNotification, nullptr, CLSCTX_ALL, IID_IUnknown,
                                      reinterpret_cast<void**>(&unknown));
        if (FAILED(hr))
            return hr;
        // OleRun must succeed before QueryInterface is asked, and the first failing HRESULT is
        // returned.
        hr = OleRun(unknown);
        if (SUCCEEDED(hr))
            hr = unknown->QueryInterface(IID_IqvVoskNotification, reinterpret_cast<void**>(out));
        // unknown is released on both paths; on success *out holds its own reference from
        // QueryInterface.
        unknown->Release();
        return hr;
    }
};

// Each BSTR lives for its scope and is freed when the Bstr ends.
struct Bstr {
    explicit Bstr(const wchar_t* text) : b(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(b); }
    BSTR b;
};

TEST_F(Notification, ShowsNoticeAndStartsItsProgram) {
    sim::RegisterProgram(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe");
    IqvVoskNotification* component = nullptr;
    ASSERT_EQ(S_OK, Create(&component));
    LONG slot = 0;
    Bstr icon(L"C:\\Temp\\LumoController.ico"), title(L"Qv Smart Adapter"), message(L"Too low"),
        program(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe"), argument(L"TOO_SMALL");
    ASSERT_EQ(S_OK, component->Show(&slot, icon.b, title.b, message.b, program.b, argument.b));
    // Show with a slot of 0 assigns a non-zero slot.
    EXPECT_NE(0, slot);
    LONG again = slot;
    // Only a message is given. The call is recorded as a notice with an empty program and starts
    // nothing, so exactly one program start is listed.
    ASSERT_EQ(S_OK, component->Show(&again, nullptr, nullptr, message.b, nullptr, nullptr));
    EXPECT_EQ(slot, again); // the slot keeps its display

    auto shown = sim::NotificationsShown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ(sim::NotificationShown::Notice, shown[0].kind);
    EXPECT_EQ(L"Qv Smart Adapter", shown[0].title);
    EXPECT_EQ(L"Too low", shown[0].message);
    EXPECT_EQ(L"TOO_SMALL", shown[0].argument);
    EXPECT_EQ(L"", shown[1].program);
    auto starts = sim::StartedPrograms();
    ASSERT_EQ(1u, starts.size()); // a notice without a program starts nothing
    EXPECT_EQ(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe", starts[0].path);
    // The program starts with its quoted path followed by the argument, and CommandLineTail
    // recovers the argument.
    EXPECT_EQ(L"\"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe\" TOO_SMALL", starts[0].commandLine);
    EXPECT_EQ(L"TOO_SMALL", qvp::CommandLineTail(starts[0].commandLine.c_str()));
    component->Release();
}

TEST_F(Notification, ShowsLevelsFromZeroToHundredOnly) {
    IqvVoskNotification* component = nullptr;
    ASSERT_EQ(S_OK, Create(&component));
    LONG slot = 0;
    Bstr low(L"VolumeLow.ico"), high(L"VolumeHigh.ico");
    struct Case {
        LONG level;
        HRESULT hr;
    };
    // Levels 0 and 100 are accepted. -1 and 101 return E_INVALIDARG and are not recorded, so two
    // notifications are shown.
    for (Case c : {Case{0, S_OK}, Case{100, S_OK}, Case{-1, E_INVALIDARG}, Case{101, E_INVALIDARG}})
        EXPECT_EQ(c.hr, component->ShowLevel(&slot, c.level, low.b, high.b)) << c.level;
    // A null slot pointer returns E_POINTER and shows nothing.
    EXPECT_EQ(E_POINTER, component->ShowLevel(nullptr, 50, low.b, high.b));
    auto shown = sim::NotificationsShown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ(sim::NotificationShown::Level, shown[1].kind);
    EXPECT_EQ(100, shown[1].level);
    EXPECT_EQ(L"VolumeLow.ico", shown[1].iconLow);
    EXPECT_EQ(L"VolumeHigh.ico", shown[1].iconHigh);
    component->Release();
}

TEST_F(Notification, AbsentComponentIsNotRegistered) {
    // In Absent mode CoCreateInstance fails with REGDB_E_CLASSNOTREG, and Create returns before
    // OleRun.
    sim::SetNotificationComponent(sim::NotificationComponentMode::Absent);
    IqvVoskNotification* component = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, Create(&component));
}

TEST_F(Notification, FailingComponentShowsNothing) {
    // In Failing mode creation still succeeds, but each call returns the given HRESULT, which the
    // expectations compare with E_ACCESSDENIED, and nothing is recorded.
    sim::SetNotificationComponent(sim::NotificationComponentMode::Failing, 0x80070005);
    IqvVoskNotification* component = nullptr;
    ASSERT_EQ(S_OK, Create(&component));
    LONG slot = 0;
    Bstr message(L"x");
    EXPECT_EQ(E_ACCESSDENIED, component->Show(&slot, nullptr, nullptr, message.b, nullptr, nullptr));
    EXPECT_EQ(E_ACCESSDENIED, component->ShowLevel(&slot, 10, nullptr, nullptr));
    EXPECT_TRUE(sim::NotificationsShown().empty());
    component->Release();
}

// ---- Audio driver pipe ----

class AudioPipe : public SimTest {
protected:
    // One exchange as the controller makes it: the request with its terminating zero.
    BOOL Call(const std::string& request, std::string* reply, DWORD replySize = 128) {
        // The reply is cut to the bytes read even when the call fails, so ERROR_MORE_DATA still
        // leaves the first replySize bytes.
        std::string buffer(replySize, '\0');
        DWORD read = 0;
        // CallNamedPipeA takes a non-const buffer, hence the const_cast; the terminating zero is
        // sent as part of the request.
        BOOL ok = CallNamedPipeA("\\\\.\\pipe\\stacsv", const_cast<char*>(request.c_str()),
                                 static_cast<DWORD>(request.size() + 1), buffer.data(), replySize, &read,
                                 NMPWAIT_WAIT_FOREVER);
        *reply = buffer.substr(0, read);
        return ok;
    }
};

TEST_F(AudioPipe, AnswersGetAndSetOfTheMicrophone) {
    std::string reply;
    ASSERT_TRUE(Call("GETFUNCTION 1", &reply));
    // The second number is the function's value, 0 before the set and 1 after it.
    EXPECT_EQ("GETFUNCTION 0 0", reply);
    ASSERT_TRUE(Call("SETFUNCTION 1 1", &reply));
    EXPECT_EQ("SETFUNCTION 0", reply);
    EXPECT_EQ(1, sim::AudioService().Function(1));
    ASSERT_TRUE(Call("GETFUNCTION 1", &reply));
    EXPECT_EQ("GETFUNCTION 0 1", reply);
    EXPECT_EQ((std::vector<std::string>{"GETFUNCTION 1", "SETFUNCTION 1 1", "GETFUNCTION 1"}),
              sim::AudioService().Requests());
}

TEST_F(AudioPipe, UnknownFunctionsAndCommandsGetInvalidArgument) {
    std::string reply;
    for (const char* request : {"GETFUNCTION 7", "SETFUNCTION 7 1", "SETFUNCTION 1", "RESET 1"}) {
        ASSERT_TRUE(Call(request, &reply)) << request;
        // -2147024809 is E_INVALIDARG, 0x80070057, written as a signed 32-bit decimal.
        EXPECT_NE(std::string::npos, reply.find(" -2147024809")) << request << " -> " << reply;
    }
    // None of the rejected requests changed function 1.
    EXPECT_EQ(0, sim::AudioService().Function(1));
}

TEST_F(AudioPipe, AbsentSilentAndMalformedService) {
    std::string reply;
    sim::AudioService().SetMode(sim::AudioServiceMode::Absent);
    // With no service there is no pipe: the call fails with ERROR_FILE_NOT_FOUND and nothing is
    // recorded.
    EXPECT_FALSE(Call("GETFUNCTION 1", &reply));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_TRUE(sim::AudioService().Requests().empty());

    sim::AudioService().SetMode(sim::AudioServiceMode::Silent);
    // A silent service completes the call with zero bytes.
    EXPECT_TRUE(Call("GETFUNCTION 1", &reply));
    EXPECT_EQ("", reply);

    sim::AudioService().SetMode(sim::AudioServiceMode::Malformed);
    // The malformed reply is 128 'X' bytes, exactly the default buffer. A 100-byte buffer fails
    // with ERROR_MORE_DATA and keeps the first 100 bytes.
    EXPECT_TRUE(Call("GETFUNCTION 1", &reply));
    EXPECT_EQ(std::string(128, 'X'), reply);
    EXPECT_FALSE(Call("GETFUNCTION 1", &reply, 100)); // a reply longer than the buffer
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(100u, reply.size());
}

TEST_F(AudioPipe, PipeNamesCompareWithoutCase) {
    char request[] = "GETFUNCTION 1";
    char reply[128];
    DWORD read = 0;
    // The upper-case prefix and name still reach the service; sizeof(request) includes the
    // terminating zero.
    EXPECT_TRUE(CallNamedPipeA("\\\\.\\PIPE\\STACSV", request, sizeof(request), reply, sizeof(reply), &read,
                               NMPWAIT_WAIT_FOREVER));
    EXPECT_GT(read, 0u);
}

TEST_F(AudioPipe, CallCanBeMadeToFail) {
    sim::FailCall("CallNamedPipeA", 1, ERROR_PIPE_BUSY);
    std::string reply;
    EXPECT_FALSE(Call("GETFUNCTION 1", &reply));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
}

// ---- The pipe's client handle: CreateFileW, message mode, TransactNamedPipe ----

class AudioPipeHandle : public SimTest {
protected:
    void SetUp() override { sim::SetClockRate(1000.0); }
    // The pipe is opened with no sharing and OPEN_EXISTING; flags choose overlapped I/O or a
    // security quality of service.
    static HANDLE Open(DWORD flags) {
        return CreateFileW(L"\\\\.\\pipe\\stacsv", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    }
    // Switches reading to message mode, which TransactNamedPipe needs; in byte mode it fails with
    // ERROR_BAD_PIPE.
    static bool MessageMode(HANDLE pipe) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        return SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) != FALSE;
    }
};

TEST_F(AudioPipeHandle, TransactsInMessageModeWithTheClientsImpersonationLevel) {
    HANDLE plain = Open(0);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    char request[] = "GETFUNCTION 1";
    char reply[128] = {};
    DWORD read = 0;
    EXPECT_FALSE(TransactNamedPipe(plain, request, sizeof(request), reply, sizeof(reply), &read, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PIPE), GetLastError()); // still in byte-read mode
    ASSERT_TRUE(MessageMode(plain));
    ASSERT_TRUE(TransactNamedPipe(plain, request, sizeof(request), reply, sizeof(reply), &read, nullptr));
    EXPECT_EQ("GETFUNCTION 0 0", std::string(reply, read));
    CloseHandle(plain);

    // With SECURITY_SQOS_PRESENT and SECURITY_IDENTIFICATION the service records level 1,
    // SecurityIdentification; the plain open was recorded as 2, SecurityImpersonation.
    HANDLE identify = Open(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    ASSERT_NE(identify, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MessageMode(identify));
    ASSERT_TRUE(TransactNamedPipe(identify, request, sizeof(request), reply, sizeof(reply), &read, nullptr));
    CloseHandle(identify);
    // Without the quality of service the server may impersonate the client.
    EXPECT_EQ((std::vector<int>{2, 1}), sim::AudioService().RequestImpersonationLevels());

    sim::AudioService().SetMode(sim::AudioServiceMode::Absent);
    // With the service absent, CreateFileW fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(AudioPipeHandle, OverlappedTransactionCompletesOrIsCancelled) {
    HANDLE pipe = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MessageMode(pipe));
    char request[] = "GETFUNCTION 1";
    char reply[128] = {};
    DWORD read = 0;
    OVERLAPPED ov{};
    // This is a manual-reset event, not signalled, for the overlapped calls.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A service that answers at once completes the call at once.
    ASSERT_TRUE(TransactNamedPipe(pipe, request, sizeof(request), reply, sizeof(reply), &read, &ov));
    EXPECT_EQ("GETFUNCTION 0 0", std::string(reply, read));
    DWORD transferred = 0;
    // Waiting is not needed: the result is already complete and reports the same byte count.
    EXPECT_TRUE(GetOverlappedResult(pipe, &ov, &transferred, FALSE));
    EXPECT_EQ(read, transferred);

    // A hung service leaves the call pending until it is cancelled.
    sim::AudioService().SetMode(sim::AudioServiceMode::Hung);
    // A hung service returns FALSE with ERROR_IO_PENDING. The event stays unsignalled through the
    // 1000 ms wait, and a non-waiting GetOverlappedResult gives ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(TransactNamedPipe(pipe, request, sizeof(request), reply, sizeof(reply), &read, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(ov.hEvent, 1000));
    EXPECT_FALSE(GetOverlappedResult(pipe, &ov, &transferred, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    // Cancelling completes the call with ERROR_OPERATION_ABORTED and 0 bytes, so the waiting
    // GetOverlappedResult returns at once. A second cancel finds nothing and fails with
    // ERROR_NOT_FOUND.
    EXPECT_TRUE(CancelIoEx(pipe, &ov));
    EXPECT_FALSE(GetOverlappedResult(pipe, &ov, &transferred, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_EQ(0u, transferred);
    EXPECT_FALSE(CancelIoEx(pipe, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
    // The service comes back: the cancelled call's reply reaches nobody.
    sim::AudioService().SetMode(sim::AudioServiceMode::Normal);
    CloseHandle(ov.hEvent);
    CloseHandle(pipe);
}

// A busy pipe: every instance serves another client until the service's mode changes.
TEST_F(AudioPipeHandle, BusyPipeIsOpenedOnceAnInstanceIsFree) {
    constexpr const wchar_t* kName = L"\\\\.\\pipe\\stacsv";
    // While busy, opening fails with ERROR_PIPE_BUSY. WaitNamedPipeW with 2000 ms or with the
    // default wait ends with ERROR_SEM_TIMEOUT.
    sim::AudioService().SetMode(sim::AudioServiceMode::Busy);
    EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
    EXPECT_FALSE(WaitNamedPipeW(kName, 2000)); // two machine seconds
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());
    EXPECT_FALSE(WaitNamedPipeW(kName, NMPWAIT_USE_DEFAULT_WAIT));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());
    char request[] = "GETFUNCTION 1";
    char reply[128] = {};
    DWORD read = 0;
    // NMPWAIT_NOWAIT fails at once with ERROR_PIPE_BUSY, while 2000 waits and then fails with
    // ERROR_SEM_TIMEOUT; neither call delivers a request.
    for (DWORD timeout : {DWORD{NMPWAIT_NOWAIT}, DWORD{2000}}) {
        EXPECT_FALSE(CallNamedPipeA("\\\\.\\pipe\\stacsv", request, sizeof(request), reply, sizeof(reply),
                                    &read, timeout));
        EXPECT_EQ(static_cast<DWORD>(timeout == NMPWAIT_NOWAIT ? ERROR_PIPE_BUSY : ERROR_SEM_TIMEOUT),
                  GetLastError());
    }
    EXPECT_TRUE(sim::AudioService().Requests().empty());

    // A waiter is answered once an instance becomes free: it is held as it sleeps in its wait.
    sim::HoldCall("Sleep", 1);
    auto waiter =
        std::async(std::launch::async, [kName] { return WaitNamedPipeW(kName, NMPWAIT_WAIT_FOREVER); });
    // The mode changes only once the waiter sits in its held Sleep. Releasing that Sleep then lets
    // its next check find a free instance.
    EXPECT_TRUE(sim::WaitForHeldCall("Sleep", std::chrono::seconds(10)));
    sim::AudioService().SetMode(sim::AudioServiceMode::Normal);
    sim::ReleaseHeldCall("Sleep");
    // Both waits are capped at 10 seconds, so a waiter that never returns fails the test instead
    // of hanging it.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    HANDLE pipe = Open(0);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    CloseHandle(pipe);

    // A pipe that nobody serves has no instance to wait for.
    sim::AudioService().SetMode(sim::AudioServiceMode::Absent);
    // With the service absent, even an infinite wait returns at once with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(WaitNamedPipeW(kName, NMPWAIT_WAIT_FOREVER));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

} // namespace

TEST(FrameworkOnANewMachine, IsInstalledWithItsValuesWithoutSetUp) {
    // A program on a machine folder of its own, which no test set up, finds the command object by its
    // ProgID and reads its default values.
    sim::TestMachine machine;
    auto fresh = machine.Dir() / "fresh-machine";
    std::filesystem::create_directories(fresh);
    // The machine-folder variable is switched to the fresh folder only for the probe, then
    // restored to its earlier value.
    std::string previous = std::getenv(sim::kMachineDirVariable);
    ::setenv(sim::kMachineDirVariable, fresh.c_str(), 1);
    // The probe runs as a separate host process on the fresh folder. Wait returns its exit code,
    // and 0 means it found the object and its default values.
    sim::HostProcess probe(QV_FRESH_MACHINE_PROBE, {});
    int code = probe.Wait();
    ::setenv(sim::kMachineDirVariable, previous.c_str(), 1);
    EXPECT_EQ(code, 0);
    // The registry hive file exists only because the probe's own run created it on the fresh
    // folder.
    EXPECT_TRUE(std::filesystem::exists(fresh / "registry" / "hive.db"));
}
