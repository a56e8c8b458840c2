// Comparison of the running Windows version with a given version.
#pragma once

#include <windows.h>

namespace Qv::Shared {

// Compares the running Windows version with major.minor and the service pack through VerifyVersionInfoW,
// all three under the one condition (VER_GREATER_EQUAL, VER_EQUAL ...).
bool CompareWindowsVersion(DWORD major, DWORD minor, WORD servicePackMajor, BYTE condition);

} // namespace Qv::Shared
