// The file-version reader of Brenlow's shared code: a program file's version resource as text.
#pragma once

#include <windows.h>

#include <string>

namespace Qv::Shared {

// The file version of a program as "%d.%d.%d.%d" (major, minor, build, revision).
HRESULT qvqGetFileVersionEx(const std::wstring& path, std::wstring& version);
// The same with a format that reads four integers.
HRESULT qvqGetFileVersionEx(const std::wstring& path, const std::wstring& format, std::wstring& version);

} // namespace Qv::Shared
