// Who may change what on the machine's drive C:, as Windows' default file security gives it to the account
// of the calling process. Everyone reads everything; the system folder (C:\Windows and below) and the program
// folders (C:\Program Files, C:\Program Files (x86)) are changed only by an elevated administrator or
// LocalSystem; a profile (C:\Users\<name>) by its own user as well.
#pragma once

#include <windows.h>

#include <string>

namespace qvp {

// ERROR_SUCCESS when the calling process's account may change the entry at `windowsPath` (a normalised
// path, as HostPath::windowsPath holds it): create it, open it for writing, delete it, rename it or move
// something onto it, set its attributes. Else ERROR_ACCESS_DENIED.
DWORD CheckFileChange(const std::wstring& windowsPath);

} // namespace qvp
