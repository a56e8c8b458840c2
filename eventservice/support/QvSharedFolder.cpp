// The maker's shared program folder, the WOW64 flag and the file test.
#include "QvSharedFolder.h"

#include <BrenlowErrors.h>
#include <ScopeExit.h>
#include <qvlog.h>

#include <mutex>

using Qv::Shared::Verbose;

namespace Qv::Shared {

std::atomic<bool> g_bIsWow64Process{false};

void InitializeWow64Flag() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    BOOL wow64 = FALSE;
    HMODULE kernel32 = GetModuleHandleW(L"kernel32");
    auto isWow64Process = kernel32 ? reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void (*)()>(
                                         GetProcAddress(kernel32, "IsWow64Process")))
                                   : nullptr;
    if (!isWow64Process || !isWow64Process(GetCurrentProcess(), &wow64))
        wow64 = FALSE;
    g_bIsWow64Process = wow64 != FALSE;
}

namespace {

// The maker's shared folder, computed once per process when it succeeds; filled under its lock by whichever
// thread comes first.
std::mutex s_sharedDirLock;
std::wstring s_sharedDir;

} // namespace

void ResetSharedDirForTests() {
    std::lock_guard guard(s_sharedDirLock);
    s_sharedDir.clear();
}

HRESULT qvqGetQvSharedDir(std::wstring& folder) {
    static const char* const fn = "Qv::Shared::qvqGetQvSharedDir";
    std::lock_guard guard(s_sharedDirLock);
    std::wstring& cache = s_sharedDir;
    HRESULT hr = S_OK;
    if (cache.empty()) {
        WCHAR expanded[260] = {};
        LPCWSTR variable = g_bIsWow64Process ? L"%ProgramFiles(x86)%" : L"%ProgramFiles%";
        DWORD length = ExpandEnvironmentStringsW(variable, expanded, 259);
        if (length == 0) {
            hr = HrFromLastError();
        } else if (length > 259) {
            // The expansion did not fit: a cut folder name would name another folder.
            hr = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        } else if (expanded[0] == L'\0') {
            hr = E_FAIL;
        } else {
            cache = expanded;
            if (cache.back() != L'\\')
                cache += L'\\';
            cache += L"Morvane\\Shared\\";
        }
        if (FAILED(hr))
            GetLog()->Write(Verbose, fn, L"Shared folder not found: 0x%08lX", hr);
    }
    folder = cache;
    return hr;
}

bool FileExists(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CScopeExit close([&] {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    });
    return file != INVALID_HANDLE_VALUE;
}

} // namespace Qv::Shared
