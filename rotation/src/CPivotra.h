// The display-configuration object behind Pivotra's exports: one process-wide instance, rebuilt when it is
// older than 500 ms.
#pragma once

#include <windows.h>
#include <wingdi.h>

#include <memory>

namespace Pivotra {

constexpr DWORD kMaxDisplays = 6;
constexpr LONGLONG kMaxAgeMs = 500;

struct VideoDeviceConfig {
    DISPLAY_DEVICEW DspInfo;
    DEVMODEW DevMode;
    WCHAR szMonitorName[32];
    BYTE Edid[128];
    WCHAR szPnpId[32];
    BOOL bEdidMatchesInternal;
};

class CPivotra {
public:
    CPivotra();
    ~CPivotra();
    CPivotra(const CPivotra&) = delete;
    CPivotra& operator=(const CPivotra&) = delete;

    LONGLONG AgeInMs() const;

    DWORD qvqGetDesktopDisplayMode();
    LONG qvqGetDisplayOrientation(DWORD dwDisplayIndex, DWORD* pdwCurrentOrientation);
    LONG qvqGetInternalDisplayDev(DWORD* pDspFound);
    LONG qvqGetPrimaryDisplayDev(DWORD* pDspFound);
    LONG qvqGetSecondaryDisplayDev(DWORD* pDspFound);
    LONG qvqRotateDisplay(DWORD dwTopology, DWORD dwOrientation);
    LONG qvqSetDisplayOrientation(DWORD dwDisplayIndex, DWORD dwOrientation);

private:
    HRESULT qvqGatherAllDisplayDevicesInfo();
    BOOL GetEdidForDevice(VideoDeviceConfig& slot);
    HRESULT GetInternalDisplayEdid();
    HRESULT deDezuvGetCmd(const wchar_t* pszKey, VARIANT* pValue);
    bool ValidSlot(DWORD dwDisplayIndex) const;

    CRITICAL_SECTION m_cs;
    DWORD m_dwDeviceCount;
    DWORD m_dwCurDesktopMode;
    VideoDeviceConfig m_VidDevCfg[kMaxDisplays];
    FILETIME m_ftCreated;
    HMODULE m_hUser32;
    PFN_GetDisplayConfigBufferSizes m_pfnGetDisplayConfigBufferSizes;
    PFN_QueryDisplayConfig m_pfnQueryDisplayConfig;
};

// The current instance, built anew when there is none or it is too old. The caller holds its share for the
// whole call, so that a rebuild by another caller cannot free it underneath.
std::shared_ptr<CPivotra> GetInstance();

// Logs the 128 bytes of an EDID at Verbose, 32 bytes a line.
void qvqTraceLogEdid(const BYTE* pEdid);

} // namespace Pivotra
