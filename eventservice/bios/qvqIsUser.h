// The process user test and the file-version reader of Brenlow's shared code.
#pragma once

#include <windows.h>

#include <string>

namespace Qv::Shared {

class CqvqIsUser {
public:
    virtual ~CqvqIsUser() = default;
    // Whether the process runs with a full (elevated) token; fails closed.
    bool IsProcessElevated();
    // Whether the process token holds the built-in group S-1-5-32-relativeId, whatever its attributes.
    bool IsMemberOfBuiltinGroup(DWORD relativeId);
};

// The file version of a program as "%d.%d.%d.%d" (major, minor, build, revision).
HRESULT qvqGetFileVersionEx(const std::wstring& path, std::wstring& version);
// The same with a format that reads four integers.
HRESULT qvqGetFileVersionEx(const std::wstring& path, const std::wstring& format, std::wstring& version);

} // namespace Qv::Shared
