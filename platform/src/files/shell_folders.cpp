// Shell folders of the current account and folder creation with all levels.
#include "files/paths.h"
#include "process/identity.h"

#include <sim/faults.h>
#include <sim/process.h>

#include <shlobj.h>

#include <sys/stat.h>

using namespace qvp;

namespace {

// Takes a CSIDL with its flag bits already removed. An unknown one gives an empty string, which
// the caller answers with E_INVALIDARG.
std::wstring FolderFor(int csidl) {
    switch (csidl) {
    case CSIDL_APPDATA:
        return sim::CurrentProfileFolder() + L"\\AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA:
        return sim::CurrentProfileFolder() + L"\\AppData\\Local";
    case CSIDL_COMMON_APPDATA:
        return L"C:\\ProgramData";
    case CSIDL_PROGRAM_FILES: // a 32-bit process gets the 32-bit program folder
        return qvp::CurrentProcessIsWow64() ? L"C:\\Program Files (x86)" : L"C:\\Program Files";
    case CSIDL_PROGRAM_FILESX86:
        return L"C:\\Program Files (x86)";
    case CSIDL_SYSTEM:
        return L"C:\\Windows\\system32";
    case CSIDL_WINDOWS:
        return L"C:\\Windows";
    default:
        return {};
    }
}

// True only when the mapping fully succeeded, so a path below a missing folder is never a
// directory.
bool IsDirectory(const HostPath& host) {
    struct stat st {};
    return host.error == ERROR_SUCCESS && ::stat(host.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// The output is cleared first, so every failure leaves an empty string. A missing folder is an
// error unless CSIDL_FLAG_CREATE is set. With that flag, the folder is created level by level, and
// a folder that already exists is accepted.
extern "C" HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
    if (pszPath)
        pszPath[0] = 0;
    if (auto code = sim::detail::Fault("SHGetFolderPathW"))
        return static_cast<HRESULT>(*code);
    std::wstring folder = FolderFor(csidl & ~CSIDL_FLAG_MASK);
    if (folder.empty() || !pszPath)
        return E_INVALIDARG;
    if (!IsDirectory(HostPathFor(folder))) {
        if (!(csidl & CSIDL_FLAG_CREATE))
            return E_FAIL;
        int result = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS)
            return HRESULT_FROM_WIN32(static_cast<unsigned long>(result));
    }
    std::copy(folder.begin(), folder.end(), pszPath);
    pszPath[folder.size()] = 0;
    return S_OK;
}

// Returns the Win32 code and also sets it as the last error. The path must start with a drive
// letter, a colon and a separator. A path that already exists answers ERROR_ALREADY_EXISTS, or
// ERROR_FILE_EXISTS for a file.
extern "C" int WINAPI SHCreateDirectoryExW(HWND, LPCWSTR pszPath, const SECURITY_ATTRIBUTES*) {
    auto answer = [](DWORD code) {
        SetLastError(code);
        return static_cast<int>(code);
    };
    if (auto code = sim::detail::Fault("SHCreateDirectoryExW"))
        return answer(*code);
    if (!pszPath || !(pszPath[0] && pszPath[1] == L':' && (pszPath[2] == L'\\' || pszPath[2] == L'/')))
        return answer(ERROR_BAD_PATHNAME);
    std::wstring path = pszPath;
    if (path.size() >= MAX_PATH)
        return answer(ERROR_FILENAME_EXCED_RANGE);
    HostPath whole = HostPathFor(path);
    if (whole.error != ERROR_SUCCESS && whole.error != ERROR_PATH_NOT_FOUND)
        return answer(whole.error);
    struct stat st {};
    if (whole.error == ERROR_SUCCESS && ::stat(whole.path.c_str(), &st) == 0)
        return answer(S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
    // Create each missing level from the top down.
    for (std::size_t end = path.find_first_of(L"\\/", 3);; end = path.find_first_of(L"\\/", end + 1)) {
        // Each prefix that ends before a separator is one level, starting after the root: "C:\a\b"
        // gives "C:\a" and then "C:\a\b". Prefixes that end in a separator, which doubled
        // separators produce, are skipped.
        std::wstring level = path.substr(0, end);
        if (!level.empty() && level.back() != L'\\' && level.back() != L'/') {
            HostPath host = HostPathFor(level);
            if (host.error != ERROR_SUCCESS)
                return answer(host.error);
            if (::stat(host.path.c_str(), &st) != 0) {
                // A level that another caller created in the meantime is tolerated.
                if (!CreateDirectoryW(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                    return answer(GetLastError());
            } else if (!S_ISDIR(st.st_mode)) {
                // A file standing where a folder level should be stops the whole creation.
                return answer(ERROR_PATH_NOT_FOUND);
            }
        }
        if (end == std::wstring::npos)
            break;
    }
    return answer(ERROR_SUCCESS);
}
