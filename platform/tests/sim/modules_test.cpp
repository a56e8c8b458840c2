// Module identities, module files with version resources, modules loaded by their Windows names and the
// machine's Windows version.
#include <qvmodule.h>
#include <sim/captures.h>
#include <sim/files.h>
#include <sim/modules.h>
#include <sim/programs.h>
#include <sim/windows_version.h>
#include <windows.h>

#include <qv_test.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// This declares the program's own module identity: the Windows path that GetModuleFileNameW
// reports and under which a file is placed, plus the version resource served for that file.
// ProgramIdentityNamesTheProgramAndPlacesItsFile checks each of these values.
QV_MODULE_IDENTITY(L"C:\\Program Files\\Qv\\Ondrel\\ModulesTest.exe",
                   {.fileVersion = {1, 2, 3, 4},
                    .productVersion = {1, 2, 0, 0},
                    .fileType = VFT_APP,
                    .strings = {{L"ProductName", L"Ondrel"}, {L"CompanyName", L"Morvane"}}});

namespace {

class Modules : public SimTest {};

// The string is built from the length GetModuleFileNameW returns. A failed call returns 0 and
// yields an empty string.
std::wstring ProgramPath() {
    WCHAR path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

// handle starts at 1, so the expectation that it is 0 proves GetFileVersionInfoSizeW wrote it. A
// size of 0, from a missing resource or a failed call, returns an empty vector without calling
// GetFileVersionInfoW, and callers test for that.
std::vector<BYTE> VersionBlock(const std::wstring& path) {
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> block(size);
    if (size) {
        EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    }
    return block;
}

TEST_F(Modules, ProgramIdentityNamesTheProgramAndPlacesItsFile) {
    EXPECT_EQ(ProgramPath(), L"C:\\Program Files\\Qv\\Ondrel\\ModulesTest.exe");
    // The file lookup ignores case: the same path in lower case is found.
    EXPECT_TRUE(sim::FileExists(L"c:\\program files\\qv\\ondrel\\modulestest.exe"));
    // The base name with its extension resolves to the program's own module, the same handle a
    // null name gives.
    EXPECT_EQ(GetModuleHandleW(L"ModulesTest.exe"), GetModuleHandleW(nullptr));

    auto block = VersionBlock(ProgramPath());
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
    // fileVersion {1, 2, 3, 4} puts the first two parts in the high DWORD and the last two in the
    // low one: 1 << 16 | 2 = 0x00010002 and 3 << 16 | 4 = 0x00030004.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    DWORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<LPVOID*>(&translation), &length));
    // One translation entry is a language WORD plus a code-page WORD, 4 bytes in all. The identity
    // names neither value, so 0x0409 and 0x04B0 come from the resource builder.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(LOWORD(*translation), 0x0409);
    EXPECT_EQ(HIWORD(*translation), 0x04B0);

    WCHAR* text = nullptr;
    // The table key is the language and code page as eight hex digits. The lower-case "b0" here
    // and the upper-case "B0" used later both find the table, so the key is matched without case.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductName",
                               reinterpret_cast<LPVOID*>(&text), &length));
    EXPECT_STREQ(text, L"Ondrel");
    // The length counts wide characters including the terminating zero: six letters plus one is 7.
    EXPECT_EQ(length, 7u);
    // The key is built with a different code page, 04E4 instead of 04B0, so it names a table that
    // does not exist.
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904E4\\ProductName",
                                reinterpret_cast<LPVOID*>(&text), &length));
    // Only the strings the identity lists exist; asking for any other name fails even in the right
    // table.
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                                reinterpret_cast<LPVOID*>(&text), &length));
}

TEST_F(Modules, FilesWithoutVersionResourceAnswerResourceTypeNotFound) {
    // Passing std::nullopt places a module file that carries no version resource at all.
    ASSERT_TRUE(sim::PlaceModuleFile(L"C:\\Windows\\system32\\plain.dll", std::nullopt));
    ASSERT_TRUE(sim::WriteFile(L"C:\\temp\\text.txt", "hello"));
    struct Case {
        const wchar_t* path;
        DWORD error;
    } cases[] = {
        {L"C:\\Windows\\system32\\plain.dll", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {L"C:\\temp\\text.txt", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {L"C:\\temp\\missing.dll", ERROR_FILE_NOT_FOUND},
        {L"C:\\nofolder\\missing.dll", ERROR_PATH_NOT_FOUND},
    };
    // Every path answers size 0, and the error code tells the cases apart. An existing file
    // without a block, module or text alike, gives resource-type-not-found. A missing file in an
    // existing folder gives file-not-found, and a missing folder gives path-not-found.
    for (const auto& c : cases) {
        DWORD handle;
        // Clearing the error first keeps a stale value from satisfying the expectation.
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(c.path, &handle), 0u);
        EXPECT_EQ(GetLastError(), c.error) << testing::PrintToString(std::wstring(c.path));
    }
    // The forced failure applies even to the program's own file, which does hold a resource, so
    // the error comes from FailCall alone.
    sim::FailCall("GetFileVersionInfoSizeW", 1, ERROR_ACCESS_DENIED);
    DWORD handle;
    EXPECT_EQ(GetFileVersionInfoSizeW(ProgramPath().c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Modules, AModuleListThatIsAFolderIsReportedAsDamaged) {
    // A folder named modules.txt sits where the machine expects the module list file.
    const auto file = m_machine.Dir() / "modules.txt";
    std::filesystem::create_directory(file);
    // UseMachine rereads the machine folder as a starting program would. The folder is reported as
    // damaged in the debugger output, and the next checks show it is left in place.
    sim::UseMachine(m_machine.Dir()); // a program starting on the machine
    sim::RegisterModule(L"C:\\Program Files\\Qv\\Ondrel\\QvTestModule.dll", QV_TEST_MODULE_PATH);
    auto output = sim::DebuggerOutput();
    EXPECT_TRUE(std::any_of(output.begin(), output.end(), [](const std::wstring& text) {
        return text.find(L"modules.txt\" is damaged") != std::wstring::npos;
    }));
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(Modules, LoadsAHostModuleByItsWindowsName) {
    sim::RegisterModule(L"C:\\Program Files\\Qv\\Ondrel\\QvTestModule.dll", QV_TEST_MODULE_PATH);
    // The module is registered under its Windows path with QV_TEST_MODULE_PATH as the host file
    // behind it. It is then found by its lower-case file name, by its full path and by its base
    // name without extension, all as one handle.
    HMODULE module = LoadLibraryW(L"qvtestmodule.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(LoadLibraryW(L"C:\\Program Files\\Qv\\Ondrel\\QvTestModule.dll"), module);
    EXPECT_EQ(GetModuleHandleW(L"QvTestModule"), module);

    // GetProcAddress returns a FARPROC; the cast goes through void (*)() before the real
    // signature, a common way to avoid cast-function-type warnings.
    auto answer = reinterpret_cast<int (*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "QvTestModuleAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    auto fileName = reinterpret_cast<DWORD (*)(WCHAR*, DWORD)>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "QvTestModuleFileName")));
    ASSERT_NE(fileName, nullptr);
    WCHAR path[MAX_PATH];
    // The module's own export reports the Windows path it was registered under, not the host
    // file's path.
    ASSERT_GT(fileName(path, MAX_PATH), 0u);
    EXPECT_STREQ(path, L"C:\\Program Files\\Qv\\Ondrel\\QvTestModule.dll");
    // A missing export yields null and sets ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(GetProcAddress(module, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    auto block = VersionBlock(path); // its file is on the disk with its version resource
    WCHAR* text = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                               reinterpret_cast<LPVOID*>(&text), &length));
    EXPECT_STREQ(text, L"Ondrel");

    // Two LoadLibraryW calls added two references, while GetModuleHandleW adds none. So two frees
    // are needed before the name stops resolving.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"QvTestModule.dll"), nullptr);
}

// These are the Windows paths under which ModulesOfProcesses registers the test module and binds
// the loader program.
constexpr const wchar_t* kTestModulePath = L"C:\\Program Files\\Qv\\Ondrel\\QvTestModule.dll";
constexpr const wchar_t* kLoaderImage = L"C:\\Program Files\\Qv\\Ondrel\\Loader.exe";

using CountFn = int (*)();

// The tests expect the export's first call on a fresh instance to return 1 and the next to return
// 2. That makes it a probe of whether an instance is new or shared.
CountFn CounterOf(HMODULE module) {
    return reinterpret_cast<CountFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "QvTestModuleCount")));
}

// What a process of the machine saw of the test module: it loads it twice and calls its counter after
// each load.
struct LoaderView {
    // first and second are the handles from the load by base name and the load by full path; the
    // tests expect them to be equal.
    HMODULE first = nullptr;
    HMODULE second = nullptr;
    HMODULE found = nullptr; // GetModuleHandleW
    int countAfterFirst = 0;
    int countAfterSecond = 0;
    std::wstring fileName;
};

struct LoaderRuns {
    std::mutex lock;
    // Each loader process stores its view here under the lock, keyed by its process id. That lets
    // Start pick the view of the process it created even while others still run.
    std::map<DWORD, LoaderView> views; // by process id
    // loaded is auto-reset, so each SetEvent wakes exactly one wait in Start. release is
    // manual-reset, so one SetEvent lets every waiting loader go until EndLoaders resets it.
    HANDLE loaded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~LoaderRuns() {
        CloseHandle(loaded);
        CloseHandle(release);
    }
};
// LoaderProgram takes no parameters, so it reaches the fixture's m_runs through this pointer.
// SetUp sets it before any loader starts.
LoaderRuns* g_runs = nullptr;

// The loader program: loads the module, reports, and waits to be released; with "free" on its command line
// it frees what it loaded before it ends.
std::uint32_t LoaderProgram() {
    LoaderView view;
    view.first = LoadLibraryW(L"QvTestModule.dll");
    // If the load fails or the export is missing, the program returns without storing a view or
    // signalling loaded. Start's wait then times out, and it gets a default view whose null handle
    // fails the callers' checks.
    CountFn count = view.first ? CounterOf(view.first) : nullptr;
    if (!count)
        return GetLastError();
    view.countAfterFirst = count();
    // The second load, by full path, must return the same handle and add a reference. The counter,
    // still read from the same instance, then reads 2.
    view.second = LoadLibraryW(kTestModulePath);
    view.countAfterSecond = count();
    view.found = GetModuleHandleW(L"qvtestmodule");
    WCHAR path[MAX_PATH] = {};
    // path is zeroed first and the string takes exactly the length the call returns, so a failed
    // call leaves an empty name.
    view.fileName.assign(path, GetModuleFileNameW(view.first, path, MAX_PATH));
    {
        std::lock_guard guard(g_runs->lock);
        g_runs->views[GetCurrentProcessId()] = view;
    }
    // The signal comes only after the view is stored, so Start never reads a half-written entry.
    SetEvent(g_runs->loaded);
    WaitForSingleObject(g_runs->release, INFINITE);
    // Without "free" the process ends still holding both references;
    // AProcessStartedAfterOneEndedLoadsAFreshInstance runs both ways.
    if (std::wstring(GetCommandLineW()).find(L"free") != std::wstring::npos) {
        FreeLibrary(view.second);
        FreeLibrary(view.first);
    }
    return 0;
}

// Processes of the machine that load the test module by its Windows name.
class ModulesOfProcesses : public Modules {
protected:
    // The module is registered and the loader image is bound before any test calls Start, so every
    // process of the machine finds them.
    void SetUp() override {
        g_runs = &m_runs;
        sim::RegisterModule(kTestModulePath, QV_TEST_MODULE_PATH);
        sim::BindProgram(kLoaderImage, &LoaderProgram);
    }
    // Releasing and waiting for any loader a test left running keeps every loader from outliving
    // m_runs, which it writes through g_runs.
    void TearDown() override { EndLoaders(); }
    // Starts the loader and answers what it saw once it has loaded the module.
    LoaderView Start(const wchar_t* arguments = L"") {
        // The command line is the image path in quotes, then the arguments; LoaderProgram searches
        // it for "free".
        std::wstring line = std::wstring(L"\"") + kLoaderImage + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        // A failed CreateProcessW leaves hProcess null, and the empty view returned then fails the
        // callers' checks.
        if (!info.hProcess)
            return {};
        CloseHandle(info.hThread);
        m_processes.push_back(info.hProcess);
        // Start waits up to 5000 ms for one loaded signal. If it times out, views[] inserts a
        // default view and returns that.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_runs.loaded, 5000));
        std::lock_guard guard(m_runs.lock);
        return m_runs.views[info.dwProcessId];
    }
    // Lets every loader end and waits until they have.
    void EndLoaders() {
        // Every loader blocked on release passes at once. The event is reset only after all of
        // them have ended, so the next Start's loader waits again.
        SetEvent(m_runs.release);
        for (HANDLE process : m_processes) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 5000));
            CloseHandle(process);
        }
        m_processes.clear();
        ResetEvent(m_runs.release);
    }

    LoaderRuns m_runs;
    std::vector<HANDLE> m_processes;
};

TEST_F(ModulesOfProcesses, EachProcessLoadsItsOwnInstanceAndLoadsItOnceAgainAsTheSameHandle) {
    const LoaderView a = Start();
    const LoaderView b = Start(); // while the first still runs
    for (const LoaderView* view : {&a, &b}) {
        ASSERT_NE(view->first, nullptr);
        EXPECT_EQ(view->second, view->first);
        EXPECT_EQ(view->found, view->first);
        EXPECT_EQ(view->countAfterFirst, 1); // the module's statics are the process's own
        EXPECT_EQ(view->countAfterSecond, 2);
        EXPECT_EQ(view->fileName, kTestModulePath);
    }
    // Two processes holding the module at the same time get different handles, one instance each.
    EXPECT_NE(a.first, b.first);

    // The first process has not loaded the module: it finds none, and cannot free another process's.
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(L"QvTestModule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // A handle from another process is invalid here, and freeing it fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(FreeLibrary(a.first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HMODULE own = LoadLibraryW(kTestModulePath);
    ASSERT_NE(own, nullptr);
    // This process's own load is a third instance, distinct from both loaders', and its counter
    // starts at 1.
    EXPECT_NE(own, a.first);
    EXPECT_NE(own, b.first);
    EXPECT_EQ(CounterOf(own)(), 1);
    EXPECT_TRUE(FreeLibrary(own));
}

TEST_F(ModulesOfProcesses, AProcessStartedAfterOneEndedLoadsAFreshInstance) {
    // With "" the first loader ends still holding its references; with "free" it releases them
    // first. Either way, the next process's instance counts from 1.
    for (const wchar_t* arguments : {L"", L"free"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(arguments)));
        const LoaderView ended = Start(arguments);
        EndLoaders();
        const LoaderView later = Start();
        EXPECT_EQ(later.countAfterFirst, 1);
        EXPECT_EQ(later.countAfterSecond, 2);
        // Different handles are required only when the ended process kept its references; after
        // "free" the handles are not compared.
        if (!*arguments) {
            EXPECT_NE(later.first, ended.first); // the ended process's instance is still mapped
        }
        EndLoaders();
    }
}

TEST_F(ModulesOfProcesses, TheLastFreeUnloadsAndTheNextLoadStartsAfresh) {
    HMODULE module = LoadLibraryW(kTestModulePath);
    ASSERT_NE(module, nullptr);
    // The base name in upper case without its extension finds the same module and adds a second
    // reference.
    EXPECT_EQ(LoadLibraryW(L"QVTESTMODULE"), module);
    EXPECT_EQ(CounterOf(module)(), 1);
    EXPECT_TRUE(FreeLibrary(module));
    // Two loads minus one free leave one reference. The instance is the same, so its counter goes
    // on to 2.
    EXPECT_EQ(GetModuleHandleW(L"QvTestModule.dll"), module); // one reference left
    EXPECT_EQ(CounterOf(module)(), 2);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"QvTestModule.dll"), nullptr);

    // After the last free the instance is gone, and the new load's counter starts at 1 again.
    module = LoadLibraryW(kTestModulePath);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(CounterOf(module)(), 1);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModulesOfProcesses, ThreadsLoadingAtOnceGetOneInstance) {
    constexpr int kThreads = 6;
    std::vector<HMODULE> modules(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each thread counts itself down, then spins until all six have done so, so the loads
            // start together. All six must get one handle and one instance, whose first counter
            // call returns 1.
            for (--waiting; waiting > 0;)
                std::this_thread::yield();
            modules[i] = LoadLibraryW(kTestModulePath);
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_NE(modules[0], nullptr);
    EXPECT_EQ(std::count(modules.begin(), modules.end(), modules[0]), kThreads);
    EXPECT_EQ(CounterOf(modules[0])(), 1);
    // Each of the six loads added a reference, so six frees leave the name unresolved.
    for (HMODULE module : modules)
        EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"QvTestModule.dll"), nullptr);
}

// This function is served as the export "Answer" of the builtin module registered below.
int BuiltinAnswer() {
    return 5;
}

TEST_F(Modules, BuiltinAndAbsentModules) {
    // The builtin module comes from a function table, not a file. It is found by its upper-case
    // base name, and its file name reports under C:\Windows\system32.
    qvp::RegisterBuiltinModule(L"qvbuiltin.dll", {qvp::Export("Answer", &BuiltinAnswer)});
    HMODULE builtin = LoadLibraryW(L"QVBUILTIN");
    ASSERT_NE(builtin, nullptr);
    EXPECT_NE(GetProcAddress(builtin, "Answer"), nullptr);
    WCHAR path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(builtin, path, MAX_PATH), 0u);
    EXPECT_STREQ(path, L"C:\\Windows\\system32\\qvbuiltin.dll");

    // After SetModuleAbsent the same name no longer loads, even though it was registered and
    // loaded just before.
    sim::SetModuleAbsent(L"qvbuiltin.dll");
    EXPECT_EQ(LoadLibraryW(L"qvbuiltin.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // The forced failure hits a load of kernel32.dll too, returning null with the given error.
    sim::FailCall("LoadLibraryW", 1, ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(LoadLibraryW(L"kernel32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
}

TEST_F(Modules, WindowsVersionIsTheMachinesAndCappedForProgramsWithoutManifest) {
    // Setting the size of the EX structure lets GetVersionExW also fill the service-pack fields.
    auto version = [] {
        OSVERSIONINFOEXW v{};
        v.dwOSVersionInfoSize = sizeof v;
        EXPECT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
        return v;
    };
    // The check asks VerifyVersionInfoW whether major, minor and service-pack major are at least
    // 6, 2 and 0. It is therefore true exactly for version 6.2 or later.
    auto isWin8OrNewer = [] {
        OSVERSIONINFOEXW wanted{};
        wanted.dwOSVersionInfoSize = sizeof wanted;
        wanted.dwMajorVersion = 6;
        wanted.dwMinorVersion = 2;
        ULONGLONG mask = 0;
        VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
        VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
        VER_SET_CONDITION(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
        return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                                  mask) != FALSE;
    };
    auto v = version();
    // The machine's default version is 6.1 build 7601 with service pack 1, so the 6.2 check fails.
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    EXPECT_EQ(v.dwBuildNumber, 7601u);
    EXPECT_EQ(v.wServicePackMajor, 1);
    EXPECT_STREQ(v.szCSDVersion, L"Service Pack 1");
    EXPECT_FALSE(isWin8OrNewer());

    // The machine is set to 10.0 build 19045. This program sees 6.2 build 9200, and
    // VerifyVersionInfoW compares against the same capped numbers.
    sim::SetWindowsVersion(10, 0, 0, 19045);
    v = version();
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 2u);
    EXPECT_EQ(v.dwBuildNumber, 9200u);
    EXPECT_TRUE(isWin8OrNewer());

    // The machine itself keeps the uncapped version: after UseMachine, MachineWindowsVersion reads
    // major 10.
    sim::UseMachine(m_machine.Dir()); // a program started on this machine sees the same version
    EXPECT_EQ(sim::MachineWindowsVersion().major, 10u);
}

} // namespace

TEST_F(Modules, VersionQueriesReadNoFurtherThanTheBlockTheFileHolds) {
    const std::wstring path = L"C:\\Windows\\system32\\cut.dll";
    ASSERT_TRUE(sim::PlaceModuleFile(path, qvp::VersionResource{.fileVersion = {1, 0, 0, 0},
                                                                .productVersion = {1, 0, 0, 0},
                                                                .fileType = VFT_DLL,
                                                                .strings = {{L"ProductName", L"Ondrel"}}}));
    // ReadFile returns an optional, and the dereference relies on the file placed just above.
    const std::string whole = *sim::ReadFile(path);
    // The file's block is cut before its string table; the size inside the block still tells the whole.
    constexpr std::size_t kHeader = 12 + 2 * sizeof(DWORD);
    // kHeader is 12 + 2 × 4 = 20 bytes in front of the block in the file, and wholeSize counts
    // every byte after it.
    const DWORD wholeSize = static_cast<DWORD>(whole.size() - kHeader);
    // The cut keeps 8 + 52 + 8 = 68 bytes of the block, since VS_FIXEDFILEINFO is 13 DWORDs.
    const DWORD cutSize = 8 + sizeof(VS_FIXEDFILEINFO) + 2 * sizeof(DWORD);
    std::string cut = whole.substr(0, kHeader + cutSize);
    // The header's last DWORD, bytes 16 to 19, is rewritten to 68, making the file 20 + 68 = 88
    // bytes.
    std::memcpy(cut.data() + kHeader - sizeof(DWORD), &cutSize, sizeof cutSize);
    ASSERT_TRUE(sim::WriteFile(path, cut));

    DWORD handle = 0;
    // The size is taken from the header's field, 68, not from the size stored inside the block.
    ASSERT_EQ(GetFileVersionInfoSizeW(path.c_str(), &handle), cutSize);
    // The caller's buffer is larger and holds, after the block, what looks like the rest of it.
    std::vector<BYTE> buffer(whole.begin() + kHeader, whole.end());
    ASSERT_EQ(buffer.size(), wholeSize);
    // Only the first 68 bytes of the larger buffer are overwritten; the rest still holds the tail
    // of the whole block.
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(buffer.size()), buffer.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    WCHAR* text = nullptr;
    // ProductName lies past byte 68, so it is not found, although the size inside the block and
    // the buffer's remaining bytes would lead there.
    EXPECT_FALSE(VerQueryValueW(buffer.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                                reinterpret_cast<LPVOID*>(&text), &length));

    // A block as the caller wrote it is read as far as the size written in it.
    std::vector<BYTE> exact(cutSize);
    // This copies the first 68 bytes of the block and writes 68 at byte 4. The query then stops
    // there, so the translation within those bytes is found while the string table is not.
    std::memcpy(exact.data(), whole.data() + kHeader, cutSize);
    std::memcpy(exact.data() + 4, &cutSize, sizeof cutSize);
    EXPECT_FALSE(VerQueryValueW(exact.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                                reinterpret_cast<LPVOID*>(&text), &length));
    EXPECT_TRUE(VerQueryValueW(exact.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&text),
                               &length));
}

namespace {

// name becomes the instance's suffix; damaged says whether reading must report the file and fall
// back to 6.1 build 7601.
struct VersionFile {
    const char* name;
    const char* content; // null: a folder in the file's place
    bool damaged;
};

// PrintTo lets gtest show a case by its name in failure messages.
void PrintTo(const VersionFile& file, std::ostream* os) {
    *os << file.name;
}

class MachineVersionFile : public Modules, public ::testing::WithParamInterface<VersionFile> {};

} // namespace

// The version is cached on first read. A write to the file changes nothing until
// ReloadWindowsVersion, and with no file at all the default build is 7601.
TEST_F(Modules, VersionFileIsReadOnceAndAgainOnReload) {
    const auto file = m_machine.Dir() / "windows_version.txt";
    EXPECT_EQ(sim::MachineWindowsVersion().build, 7601u);
    std::ofstream(file, std::ios::binary) << "10 0 0 19045\n";
    EXPECT_EQ(sim::MachineWindowsVersion().build, 7601u) << "read once by a program";
    sim::ReloadWindowsVersion();
    EXPECT_EQ(sim::MachineWindowsVersion().major, 10u);
    EXPECT_EQ(sim::MachineWindowsVersion().build, 19045u);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "6 3 0 9600\n";
    sim::ReloadWindowsVersion();
    EXPECT_EQ(sim::MachineWindowsVersion().build, 9600u);
}

TEST_P(MachineVersionFile, IsReadOrReportedAsDamaged) {
    const auto& c = GetParam();
    const auto file = m_machine.Dir() / "windows_version.txt";
    // A null content puts a folder at the file's path instead of writing text.
    if (c.content)
        std::ofstream(file, std::ios::binary) << c.content;
    else
        std::filesystem::create_directory(file);
    // UseMachine reads the file as a starting program would, and damage shows up as a debugger
    // message naming the file.
    sim::UseMachine(m_machine.Dir()); // a program starting on the machine
    const auto version = sim::MachineWindowsVersion();
    auto output = sim::DebuggerOutput();
    const bool reported = std::any_of(output.begin(), output.end(), [&](const std::wstring& text) {
        return text.find(L"windows_version.txt\" is damaged") != std::wstring::npos;
    });
    EXPECT_EQ(reported, c.damaged);
    // A damaged file leaves the default 6.1 build 7601 in effect, and the file or folder stays
    // exactly as it was.
    if (c.damaged) {
        EXPECT_EQ(version.major, 6u);
        EXPECT_EQ(version.minor, 1u);
        EXPECT_EQ(version.build, 7601u);
        if (c.content) {
            std::ifstream in(file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content); // left as it is
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(file));
        }
    } else {
        EXPECT_EQ(version.major, 10u);
        EXPECT_EQ(version.build, 19045u);
    }
}

// Only four non-negative numbers separated by spaces, with at most one "\n" after them, are
// accepted. "\r\n", extra text, three numbers, a letter, a minus sign, an empty file or a folder
// each count as damaged. So does 99999999999, which is above 4294967295, the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(Files, MachineVersionFile,
                         ::testing::Values(VersionFile{"Whole", "10 0 0 19045\n", false},
                                           VersionFile{"WithoutLineEnd", "10 0 0 19045", false},
                                           VersionFile{"Empty", "", true},
                                           VersionFile{"ThreeNumbers", "6 1 1\n", true},
                                           VersionFile{"Garbled", "6 1 x 7601\n", true},
                                           VersionFile{"TrailingText", "10 0 0 19045 extra\n", true},
                                           VersionFile{"CrLf", "10 0 0 19045\r\n", true},
                                           VersionFile{"Negative", "-10 0 0 19045\n", true},
                                           VersionFile{"TooLarge", "10 0 0 99999999999\n", true},
                                           VersionFile{"AFolder", nullptr, true}),
                         [](const ::testing::TestParamInfo<VersionFile>& info) {
                             return std::string(info.param.name);
                         });
