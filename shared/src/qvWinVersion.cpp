/*
 * Compares the running Windows version with a given major, minor and service-pack level, using one
 * comparison condition.
 */
#include "qvWinVersion.h"

#include <winver.h>

namespace Qv::Shared {

bool CompareWindowsVersion(DWORD major, DWORD minor, WORD servicePackMajor, BYTE condition) {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    version.dwMajorVersion = major;
    version.dwMinorVersion = minor;
    version.wServicePackMajor = servicePackMajor;
    ULONGLONG mask = 0;
    // All three fields get the same condition, so passing VER_GREATER_EQUAL asks whether the
    // system is at least that version and service pack.
    VER_SET_CONDITION(mask, VER_MAJORVERSION, condition);
    VER_SET_CONDITION(mask, VER_MINORVERSION, condition);
    VER_SET_CONDITION(mask, VER_SERVICEPACKMAJOR, condition);
    return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) !=
           FALSE;
}

} // namespace Qv::Shared
