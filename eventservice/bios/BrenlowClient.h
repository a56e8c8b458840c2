// The client side of Brenlow's BIOS-call COM class: one BIOS call per new instance of the class.
#pragma once

#include <windows.h>

namespace Qv::Shared {

// Size in characters, terminator included, of both path buffers; it is also the comparison limit
// in IsInstalled.
inline constexpr DWORD kClientPathChars = 260;
inline constexpr const wchar_t* kBrenlowServiceName = L"brenlow";
inline constexpr const wchar_t* kBrenlowProgramName = L"brenlow.exe";

// Construction reports problems only through GetConstructionResult; qvqExecMethodEx does not
// consult it.
class CBrenlowClient {
public:
    CBrenlowClient();
    virtual ~CBrenlowClient();
    CBrenlowClient(const CBrenlowClient&) = delete;
    CBrenlowClient& operator=(const CBrenlowClient&) = delete;

    HRESULT qvqExecMethodEx(DWORD command, DWORD commandType, DWORD inputSize, DWORD outputSize,
                            DWORD* biosReturnCode, BYTE* input, BYTE* output);
    bool IsInstalled(LPCWSTR serviceName);
    bool GetRegImagePath(ULONG byteCount, LPWSTR imagePath);
    HRESULT GetConstructionResult() const { return m_hrConstruction; }
    LPCWSTR GetProgramPath() const { return m_szProgramPath; }

private:
    // Empty when construction failed before the path was built.
    WCHAR m_szProgramPath[kClientPathChars];
    WCHAR m_szFileVersion[kClientPathChars];
    HRESULT m_hrConstruction;
};

} // namespace Qv::Shared
