// The maker's shared program folder (under the 32-bit program folder when the process runs under WOW64), the
// process's WOW64 flag it depends on, and the file test.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

namespace Qv::Shared {

// Whether the process runs as a 32-bit program on 64-bit Windows; set by the host's start-up.
extern std::atomic<bool> g_bIsWow64Process;
// Sets g_bIsWow64Process from IsWow64Process of the current process, looked up by name in "kernel32"
// (false when the function is missing or fails).
void InitializeWow64Flag();

// The maker's shared program folder, with a trailing backslash; found once per process when it succeeds.
HRESULT qvqGetQvSharedDir(std::wstring& folder);
// Whether a file can be opened (no access asked, no sharing).
bool FileExists(const std::wstring& path);

// For tests only: forgets the shared folder, so that the next call looks at the machine again.
void ResetSharedDirForTests();

} // namespace Qv::Shared
