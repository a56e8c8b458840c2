// Pivotra and Pivotra64 each keep their own log, apart from the log of the program that loads them, and
// export their seven functions only.
#include <Pivotra.h>
#include <qv_test.h>
#include <qvlog.h>
#include <sim/captures.h>
#include <sim/modules.h>
#include <wingdi.h>

#include <string>

// The program's own log, built on the first call from TraceIn and EVENT. The loaded Pivotra must
// not export a function of this name, and its lines must never land in this log.
Qv::Shared::CqvLog* GetLog() {
    static Qv::Shared::CqvStaticLog s_log(Qv::Shared::TraceIn, Qv::Shared::EVENT);
    return s_log.Get();
}

namespace {

#if PIVOTRA_BOTH_BUILDS
// The 64-bit build links Pivotra64 and loads Pivotra beside it; the 32-bit build has Pivotra only.
using SetOrientationFn = LONG (*)(DWORD, DWORD);

// Scans every event-log entry recorded so far, not just the ones from the current step. It is true
// when any string of an entry from `source` contains `text`.
bool SourceLogged(const std::wstring& source, const std::wstring& text) {
    for (const auto& e : sim::EventLogEntries())
        for (const auto& s : e.strings)
            if (e.source == source && s.find(text) != std::wstring::npos)
                return true;
    return false;
}

TEST(PivotraLog, LoadedLibrariesAndTheProgramKeepSeparateLogs) {
    const wchar_t* path = L"C:\\Program Files\\Morvane\\Ondrel\\Pivotra.dll";
    sim::RegisterModule(path, PIVOTRA_PATH);
    // The path is mapped to the built library by RegisterModule first. This gives the loaded
    // Pivotra its own statics and its own log, apart from the linked Pivotra64.
    HMODULE pivotra = LoadLibraryW(path);
    ASSERT_NE(nullptr, pivotra);
    auto setOrientation = reinterpret_cast<SetOrientationFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(pivotra, "qvqSetDisplayOrientation")));
    ASSERT_NE(nullptr, setOrientation);
    // Only the library's exports are visible: neither the log accessor nor the mangled instance
    // getter may be exported.
    EXPECT_EQ(nullptr, GetProcAddress(pivotra, "GetLog"));
    EXPECT_EQ(nullptr, GetProcAddress(pivotra, "_ZN7Pivotra11GetInstanceEv"));

    GetLog()->Write(Qv::Shared::Error, "ProgramMain", L"the program's own line");
    // Each call fails with a different text, so each text should appear under one source only.
    // Orientation 4 is out of range here, and index 6 is an unknown unit there.
    EXPECT_EQ(E_INVALIDARG, setOrientation(0, 4));                   // Pivotra
    EXPECT_EQ(ERROR_BAD_UNIT, qvqSetDisplayOrientation(6, DMDO_90)); // Pivotra64, linked

    const std::wstring invalid = L"Input orientation mode is invalid";
    const std::wstring badUnit = L"Problem with display device index";
    EXPECT_TRUE(SourceLogged(L"Pivotra", invalid));
    EXPECT_FALSE(SourceLogged(L"Pivotra", badUnit));
    EXPECT_TRUE(SourceLogged(L"Pivotra64", badUnit));
    EXPECT_FALSE(SourceLogged(L"Pivotra64", invalid));
    // The program logs from TraceIn on; none of the libraries' lines reached its log.
    std::wstring program;
    // Finds which event source the program's own line went to. If several entries match, the last
    // one wins.
    for (const auto& e : sim::EventLogEntries())
        for (const auto& s : e.strings)
            if (s.find(L"the program's own line") != std::wstring::npos)
                program = e.source;
    ASSERT_FALSE(program.empty());
    EXPECT_NE(L"Pivotra", program);
    EXPECT_NE(L"Pivotra64", program);
    EXPECT_FALSE(SourceLogged(program, L"Pivotra::CPivotra"));
    EXPECT_FALSE(SourceLogged(program, invalid));
    // Balances the LoadLibraryW above.
    EXPECT_TRUE(FreeLibrary(pivotra));
}
#endif

TEST(PivotraLog, EachBuildHasItsOwnModuleIdentity) {
    WCHAR name[MAX_PATH] = {};
    HMODULE module = nullptr;
    // The module is found from the address of the linked qvqRotateDisplay. UNCHANGED_REFCOUNT
    // takes no reference, so no FreeLibrary is needed.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&qvqRotateDisplay), &module));
    ASSERT_NE(0u, GetModuleFileNameW(module, name, MAX_PATH));
    EXPECT_EQ(std::wstring(L"C:\\Program Files\\Morvane\\Ondrel\\") + PIVOTRA_LINKED_NAME + L".dll", name);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(name, &handle);
    ASSERT_NE(0u, size);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(name, 0, size, block.data()));
    LPVOID text = nullptr;
    UINT length = 0;
    // 040904B0 is the US English, Unicode string table of the version resource, where the module's
    // ProductName is set.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductName", &text, &length));
    EXPECT_EQ(std::wstring(L"Ondrel"), static_cast<const wchar_t*>(text));
}

} // namespace
