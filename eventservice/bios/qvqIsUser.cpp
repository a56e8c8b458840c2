/*
 * Answers two questions about the current process's token (whether it runs elevated, and whether
 * it belongs to a given built-in group) and reads a file's fixed version resource into text. Each
 * token query opens its own handle, which TokenHandle closes on every return. Failures of the
 * token tests give false, and the version readers turn the last Win32 error into an HRESULT.
 */
#include "qvqIsUser.h"

#include <securitybaseapi.h>
#include <winver.h>

#include <memory>
#include <new>
#include <vector>

namespace Qv::Shared {

namespace {

// Closes a token handle on every way out.
struct TokenHandle {
    HANDLE handle = nullptr;
    ~TokenHandle() {
        if (handle)
            CloseHandle(handle);
    }
};

// HRESULT_FROM_WIN32(0) is S_OK, so a Win32 call that failed without setting an error code would
// otherwise look like success; E_FAIL is used instead.
HRESULT LastErrorHr() {
    DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

} // namespace

bool CqvqIsUser::IsProcessElevated() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    // Versions before 6 have no token elevation type, so membership in the built-in Administrators
    // group decides. If GetVersionExW fails, the token path is taken.
    if (GetVersionExW(&info) && info.dwMajorVersion < 6)
        return IsMemberOfBuiltinGroup(DOMAIN_ALIAS_RID_ADMINS);
    TokenHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle))
        return false;
    TOKEN_ELEVATION_TYPE type{};
    DWORD length = 0;
    if (!GetTokenInformation(token.handle, TokenElevationType, &type, sizeof(type), &length))
        return false;
    // Default means the token is not split, so group membership decides. Full is the elevated
    // token. Limited and any other value count as not elevated.
    switch (type) {
    case TokenElevationTypeDefault:
        return IsMemberOfBuiltinGroup(DOMAIN_ALIAS_RID_ADMINS);
    case TokenElevationTypeFull:
        return true;
    default:
        return false;
    }
}

bool CqvqIsUser::IsMemberOfBuiltinGroup(DWORD relativeId) {
    TokenHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle))
        return false;
    DWORD length = 0;
    // This first call has no buffer and only learns the size. Any result other than a failure with
    // ERROR_INSUFFICIENT_BUFFER ends the test as false.
    if (GetTokenInformation(token.handle, TokenGroups, nullptr, 0, &length) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[length]);
    if (!buffer || !GetTokenInformation(token.handle, TokenGroups, buffer.get(), length, &length))
        return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID group = nullptr;
    // Builds S-1-5-32-relativeId; DOMAIN_ALIAS_RID_ADMINS (544) gives S-1-5-32-544. Every return
    // after this point passes through FreeSid.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, relativeId, 0, 0, 0, 0, 0, 0, &group))
        return false;
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.get());
    bool member = false;
    for (DWORD i = 0; i < groups->GroupCount && !member; ++i)
        member = EqualSid(groups->Groups[i].Sid, group) != FALSE;
    FreeSid(group);
    return member;
}

HRESULT qvqGetFileVersionEx(const std::wstring& path, std::wstring& version) {
    static const std::wstring s_sFormat = L"%d.%d.%d.%d";
    return qvqGetFileVersionEx(path, s_sFormat, version);
}

HRESULT qvqGetFileVersionEx(const std::wstring& path, const std::wstring& format, std::wstring& version) {
    version.clear();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0)
        return LastErrorHr();
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (!buffer)
        return E_OUTOFMEMORY;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.get()))
        return LastErrorHr();
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root block "\\" yields the fixed-size VS_FIXEDFILEINFO. A shorter block is refused
    // before any field is read.
    if (!VerQueryValueW(buffer.get(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO))
        return E_FAIL;
    WCHAR text[MAX_PATH] = {};
    // Version 10.0.19041.1 is stored as dwFileVersionMS 0x000A0000 and dwFileVersionLS 0x4A610001,
    // so the default format gives "10.0.19041.1". Longer text is cut at MAX_PATH.
    _snwprintf_s(text, MAX_PATH, _TRUNCATE, format.c_str(), HIWORD(info->dwFileVersionMS),
                 LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    version = text;
    return S_OK;
}

} // namespace Qv::Shared
