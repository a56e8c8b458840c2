// The process user test: elevation and membership of a built-in group.
#include "qvqIsUser.h"

#include <qvUniqueHandle.h>
#include <securitybaseapi.h>

#include <memory>
#include <new>

namespace Qv::Shared {

// Before major version 6 there is no elevation type, so Administrators membership decides; if
// GetVersionExW fails, the token path is taken.
bool CqvqIsUser::IsProcessElevated() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (GetVersionExW(&info) && info.dwMajorVersion < 6)
        return IsMemberOfBuiltinGroup(DOMAIN_ALIAS_RID_ADMINS);
    CScopedHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()))
        return false;
    TOKEN_ELEVATION_TYPE type{};
    DWORD length = 0;
    if (!GetTokenInformation(token.Get(), TokenElevationType, &type, sizeof(type), &length))
        return false;
    // Default means no split token, so membership decides; Full is elevated; Limited and any other
    // value give false.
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
    CScopedHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()))
        return false;
    DWORD length = 0;
    // The sizing call must fail with ERROR_INSUFFICIENT_BUFFER to learn the length; any other
    // outcome gives false.
    if (GetTokenInformation(token.Get(), TokenGroups, nullptr, 0, &length) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[length]);
    if (!buffer || !GetTokenInformation(token.Get(), TokenGroups, buffer.get(), length, &length))
        return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID group = nullptr;
    // Builds S-1-5-32-relativeId; DOMAIN_ALIAS_RID_ADMINS gives S-1-5-32-544.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, relativeId, 0, 0, 0, 0, 0, 0, &group))
        return false;
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.get());
    bool member = false;
    // The loop stops at the first matching group.
    for (DWORD i = 0; i < groups->GroupCount && !member; ++i)
        member = EqualSid(groups->Groups[i].Sid, group) != FALSE;
    FreeSid(group);
    return member;
}

} // namespace Qv::Shared
