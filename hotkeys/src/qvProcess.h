// Finds a running process by its image name.
#pragma once

#include <windows.h>

namespace Qv::Shared {

class CqvProcess {
public:
    CqvProcess() = default;
    virtual ~CqvProcess() = default;

    // The id of the first process whose image name equals pszImageName without regard to case; 0 when none
    // runs. E_POINTER for a null output, E_INVALIDARG (output 0) for an empty name; otherwise S_OK.
    HRESULT FindProcessId(const wchar_t* pszImageName, DWORD* pdwProcessId);
};

} // namespace Qv::Shared
