// The process finder: a walk over a Toolhelp snapshot of all processes.
#include "qvProcess.h"

#include <ScopeExit.h>
#include <shlwapi.h>
#include <tlhelp32.h>

namespace Qv::Shared {

HRESULT CqvProcess::FindProcessId(const wchar_t* pszImageName, DWORD* pdwProcessId) {
    if (!pdwProcessId)
        return E_POINTER;
    *pdwProcessId = 0;
    if (!pszImageName || !*pszImageName)
        return E_INVALIDARG;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A last error of 0 becomes E_FAIL, so a failed snapshot never answers success.
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    // Closes the snapshot on every return path.
    CScopeExit closeSnapshot([snapshot] { CloseHandle(snapshot); });
    PROCESSENTRY32W entry{};
    // The size must be set before Process32FirstW reads the entry.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (StrCmpIW(entry.szExeFile, pszImageName) == 0) {
            *pdwProcessId = entry.th32ProcessID;
            break;
        }
    }
    // S_OK also when nothing matched; the output of 0 tells the caller so.
    return S_OK;
}

} // namespace Qv::Shared
