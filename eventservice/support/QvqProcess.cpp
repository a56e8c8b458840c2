// The command runner, the own-process-name test, the wait for a list of threads and the list of a service's
// threads that close their own handles.
#include "QvqProcess.h"

#include "qvqIsUser.h"

#include <BrenlowErrors.h>
#include <BrenlowTrace.h>
#include <process.h>
#include <processthreadsapi.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

using Qv::Shared::CScopedHandle;
using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

// The program file name IsProcess read; the lock guards it and is held while it is read from the command
// line.
std::wstring s_sThisProcName;
std::mutex s_procNameLock;

} // namespace

// Starts the interpreter with no window and waits up to kCmdExecuteWaitMs, then reads the exit
// code up to six times, 100 ms apart. The result is true when the wait saw the process end or a
// read found an exit code other than STILL_ACTIVE. The exit code's value is not checked.
bool QvqCmdExecute(const std::wstring& sAppName, const std::wstring& sParams) {
    static const char* const fn = "QVVOSK::Common::QvqCmdExecute";
    bool bResult = false;
    CBrenlowFunctionTrace trace(
        fn, nullptr, L"sAppName: %s, sParams: %s, pszPath: %s, bUseCmdC: %d, dwProcWaitMs: %d",
        sAppName.c_str(), sParams.c_str(), L"<nullptr>", 1, static_cast<int>(kCmdExecuteWaitMs));
    trace.OnExit([&](const auto& out) { out(L"bResult = %s", bResult ? L"TRUE" : L"FALSE"); });
    GetLog()->Write(Verbose, fn, L"Is Process Elevated? %s",
                    Qv::Shared::CqvqIsUser().IsProcessElevated() ? L"Yes" : L"No");

    // The interpreter by its full path in the system folder, quoted; the program name quoted and free of
    // quotes, so that it cannot end its quoting.
    static const std::wstring s_sQuote = L"\"";
    static const std::wstring s_sBlank = L" ";
    WCHAR system[MAX_PATH] = {};
    // A program name that contains a quote is refused, as is a failure to find the system folder.
    // Both log ERROR_INVALID_PARAMETER and return false.
    bool usable = sAppName.find(L'"') == std::wstring::npos &&
                  SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, 0, system));
    if (!usable) {
        GetLog()->Write(Verbose, fn, L"CreateProcess failed: %d", ERROR_INVALID_PARAMETER);
    } else {
        // For sAppName tool.exe and sParams -x, the line is "<system>\cmd.exe" /C "tool.exe" -x.
        // With an empty name only a blank and sParams follow /C, and sParams is never quoted.
        std::wstring sCommandLine = s_sQuote + system + L"\\cmd.exe" + s_sQuote + L" /C ";
        if (!sAppName.empty())
            sCommandLine += s_sQuote + sAppName + s_sQuote;
        sCommandLine += s_sBlank + sParams;
        GetLog()->Write(Verbose, fn, L"sCommandLine: %s", sCommandLine.c_str());
        // CreateProcessW may write into its command line, so it gets a writable, NUL-terminated
        // copy.
        std::vector<WCHAR> pszCmdLine(sCommandLine.begin(), sCommandLine.end());
        pszCmdLine.push_back(L'\0');
        GetLog()->Write(Verbose, fn, L"pszCmdLine: %s", pszCmdLine.data());

        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        // No handles are inherited, and the interpreter gets this process's environment and
        // current folder.
        BOOL created =
            CreateProcessW(nullptr, pszCmdLine.data(), nullptr, nullptr, FALSE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi);
        GetLog()->Write(Verbose, fn, L"CreateProcess returns: %d, pi.hProcess: %d", created,
                        static_cast<int>(reinterpret_cast<INT_PTR>(pi.hProcess)));
        CScopedHandle process(pi.hProcess), thread(pi.hThread);
        if (!created || !process) {
            GetLog()->Write(Verbose, fn, L"CreateProcess failed: %d", GetLastError());
        } else {
            GetLog()->Write(Verbose, fn, L"Waiting for PID: %d", pi.dwProcessId);
            // WAIT_OBJECT_0 means the process ended within 30 seconds. After a timeout, the reads
            // below give it about 500 ms more.
            DWORD wait = WaitForSingleObject(process.Get(), kCmdExecuteWaitMs);
            GetLog()->Write(Verbose, fn, L"WaitingForsingleObject returns: %d", wait);
            DWORD exitCode = STILL_ACTIVE;
            int nWaits = 0;
            for (;;) {
                if (!GetExitCodeProcess(process.Get(), &exitCode)) {
                    GetLog()->Write(Verbose, fn, L"GetExitCodeProcess failed: %d", GetLastError());
                    break;
                }
                GetLog()->Write(Verbose, fn, L"GetExitCodeProcess returns: %d", exitCode);
                // After the fifth sleep, the next read is the last, whatever it returns.
                if (exitCode != STILL_ACTIVE || nWaits >= 5)
                    break;
                GetLog()->Write(Verbose, fn, L"STILL_ACTIVE so sleep for 100ms");
                ++nWaits;
                Sleep(100);
            }
            GetLog()->Write(Verbose, fn, L"Process exit code: %d, nWaits: %d", exitCode, nWaits);
            // Only an interpreter that has ended counts as run.
            bResult = wait == WAIT_OBJECT_0 || exitCode != STILL_ACTIVE;
        }
    }
    return bResult;
}

// Reads this process's program name on first use, caches it, and compares it with sProcessName by
// length and A-to-Z case folding. Only name and extension count: C:\x\Svc.EXE matches svc.exe but
// not svc.
HRESULT IsProcess(const std::wstring& sProcessName, bool* pbIsProcess) {
    static const char* const fn = "QVVOSK::Common::IsProcess";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"sProcessName = '%s'", sProcessName.c_str());
    trace.OnExit([&](const auto& out) {
        out(L"hr: 0x%08lX, bIsProcess: %d", hr, pbIsProcess && *pbIsProcess ? 1 : 0);
    });
    if (!pbIsProcess) {
        hr = E_POINTER;
    } else {
        *pbIsProcess = false;
        if (sProcessName.empty())
            hr = E_INVALIDARG;
    }
    if (SUCCEEDED(hr)) {
        // The lock is held across the parse, so concurrent first calls parse the command line once
        // and later calls only read the cached name.
        std::lock_guard guard(s_procNameLock);
        if (s_sThisProcName.empty()) {
            int argc = 0;
            // CommandLineToArgvW returns one block, which the LocalFree below releases.
            LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
            if (!argv) {
                hr = HrFromWin32(GetLastError());
            } else {
                if (argc < 1) {
                    hr = E_UNEXPECTED;
                } else {
                    GetLog()->Write(Verbose, fn, L"argv[0]: %s", argv[0]);
                    // Each part gets a fixed size: drive 2 characters, and directory, name and
                    // extension 255 each, plus their NULs.
                    WCHAR drive[3], dir[256], name[256], ext[256];
                    // A path whose parts do not fit is refused rather than cut.
                    if (_wsplitpath_s(argv[0], drive, 3, dir, 256, name, 256, ext, 256) != 0) {
                        hr = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
                    } else {
                        s_sThisProcName = std::wstring(name) + ext;
                        GetLog()->Write(Verbose, fn, L"s_sThisProcName: %s", s_sThisProcName.c_str());
                    }
                }
                LocalFree(argv);
            }
            // A failed parse leaves the cache empty, so the next call tries again. An argv[0] with
            // neither a name nor an extension gives E_FAIL.
            if (SUCCEEDED(hr) && s_sThisProcName.empty())
                hr = E_FAIL;
        }
        if (SUCCEEDED(hr)) {
            // Only A to Z are folded, so any other letter must match exactly.
            auto lower = [](wchar_t c) {
                return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
            };
            *pbIsProcess = s_sThisProcName.size() == sProcessName.size() &&
                           std::equal(s_sThisProcName.begin(), s_sThisProcName.end(), sProcessName.begin(),
                                      [&](wchar_t a, wchar_t b) { return lower(a) == lower(b); });
        }
    }
    return hr;
}

// Takes the same lock, so a reset cannot interleave with a parse.
void ResetProcessNameForTests() {
    std::lock_guard guard(s_procNameLock);
    s_sThisProcName.clear();
}

} // namespace QVVOSK::Common
