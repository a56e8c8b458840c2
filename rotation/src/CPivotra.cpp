// The display-configuration object: display enumeration, the internal panel found by its EDID, the desktop
// mode, orientation reads and changes.
#include "CPivotra.h"

#include "PivotraLog.h"

#include <Pivotra.h>
#include <ScopeExit.h>
#include <comdef.h>
#include <objbase.h>
#include <qvqReg.h>
#include <vosk/VoskCommand.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Pivotra {

namespace {

// EdidIsValid compares only these eight bytes, so the zero-filled g_InternalEdid reads as not yet
// obtained until a copy fills it.
constexpr BYTE kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr DWORD kRotationFields = 0x7C0080; // orientation, bits per pixel, width, height, flags, frequency
// The framework key whose value is read as the internal panel's EDID, a one-dimensional byte
// array.
constexpr const wchar_t* kEdidKey = L"EDID.Data";

// The internal panel's EDID, read at most once per process, and the class id of the command object.
std::mutex g_processLock;
// Filled once, under g_processLock, with the first 128 bytes of that value; GetEdidForDevice
// compares each monitor's EDID with it.
BYTE g_InternalEdid[128];
// Stays CLSID_NULL until CLSIDFromProgID succeeds, and is put back to CLSID_NULL after a failed
// lookup, so the next call tries again.
CLSID g_clsidVoskCommand;

// Reads eight bytes from pEdid; each caller passes an array of at least 128.
bool EdidIsValid(const BYTE* pEdid) {
    return std::memcmp(pEdid, kEdidHeader, sizeof(kEdidHeader)) == 0;
}

// A turn between these and DMDO_DEFAULT or DMDO_180 swaps width and height in
// qvqSetDisplayOrientation.
bool IsPortrait(DWORD dwOrientation) {
    return dwOrientation == DMDO_90 || dwOrientation == DMDO_270;
}

// FormatMessageW returns 0 on failure, giving an empty string. The trailing CR and LF it appends
// are stripped, so "Access is denied.\r\n" becomes "Access is denied.".
std::wstring SystemMessage(DWORD dwError) {
    WCHAR szText[512] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                             szText, ARRAYSIZE(szText), nullptr);
    std::wstring text(szText, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    return text;
}

// The current instance. The lock guards the pointer alone: an object is built without it, since building
// calls out to the framework's command object, which may call back into this library on the same thread.
std::mutex g_instanceLock;
std::shared_ptr<CPivotra> g_instance;

// Returns a copy taken under the lock, so the caller keeps the object alive after the lock is
// released.
std::shared_ptr<CPivotra> CurrentInstance() {
    std::lock_guard guard(g_instanceLock);
    return g_instance;
}

// An empty pointer is never fresh; otherwise the object counts as fresh up to kMaxAgeMs
// milliseconds after its creation.
bool Fresh(const std::shared_ptr<CPivotra>& instance) {
    return instance && instance->AgeInMs() <= kMaxAgeMs;
}

} // namespace

// Hands out the current object while it is fresh; otherwise it builds a new one, which gathers
// every display, and installs it unless another fresh one took its place first.
std::shared_ptr<CPivotra> GetInstance() {
    std::shared_ptr<CPivotra> current = CurrentInstance();
    if (Fresh(current))
        return current;
    auto fresh = std::make_shared<CPivotra>();
    std::shared_ptr<CPivotra> replaced;
    {
        std::lock_guard guard(g_instanceLock);
        // Another caller (or a call made while ours was being built) may have put a new object in place
        // meanwhile: while it is still young it stays and ours is dropped.
        if (g_instance != current && Fresh(g_instance))
            return g_instance;
        // The old object is kept in replaced, so its reference is released only when the function
        // returns, after the lock.
        replaced = std::exchange(g_instance, fresh);
    }
    // The replaced object, and ours when it lost, go when their last user lets go, outside the lock.
    return fresh;
}

// Logs 128 bytes as four lines of 32 bytes, each byte two upper-case hex digits, for example 0x0A
// as "0A". Each swprintf_s writes two digits and a terminator, which the next byte overwrites; the
// buffer holds 64 digits and the last terminator.
void qvqTraceLogEdid(const BYTE* pEdid) {
    const char* fn = "Pivotra::qvqTraceLogEdid";
    for (int line = 0; line < 4; ++line) {
        WCHAR szLine[32 * 2 + 1] = {};
        for (int i = 0; i < 32; ++i)
            swprintf_s(szLine + 2 * i, 3, L"%02X", pEdid[32 * line + i]);
        PVLOG(Verbose, fn, L"     %s", szLine);
    }
}

// The desktop mode stays 255 until gathering sets it. user32 is loaded for the two
// display-configuration functions, and the gathering at the end needs the critical section and
// these pointers in place.
CPivotra::CPivotra()
    : m_dwDeviceCount(0), m_dwCurDesktopMode(255), m_VidDevCfg{}, m_ftCreated{}, m_hUser32(nullptr),
      m_pfnGetDisplayConfigBufferSizes(nullptr), m_pfnQueryDisplayConfig(nullptr) {
    const char* fn = "Pivotra::CPivotra::CPivotra";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr, CFunctionTrace::Result::hr);
    // The creation time is taken before gathering, so AgeInMs counts from the start of building.
    GetSystemTimeAsFileTime(&m_ftCreated);
    InitializeCriticalSection(&m_cs);

    m_hUser32 = LoadLibraryW(L"user32.dll");
    if (m_hUser32) {
        PVLOG(Verbose, fn, L"Loading of user32.dll: SUCCESS.");
        m_pfnGetDisplayConfigBufferSizes = reinterpret_cast<PFN_GetDisplayConfigBufferSizes>(
            reinterpret_cast<void (*)()>(GetProcAddress(m_hUser32, "GetDisplayConfigBufferSizes")));
        if (!m_pfnGetDisplayConfigBufferSizes)
            PVLOG(Verbose, fn, L"Unable to GetProcAddress for GetDisplayConfigBufferSizes.");
        m_pfnQueryDisplayConfig = reinterpret_cast<PFN_QueryDisplayConfig>(
            reinterpret_cast<void (*)()>(GetProcAddress(m_hUser32, "QueryDisplayConfig")));
        if (!m_pfnQueryDisplayConfig)
            PVLOG(Verbose, fn, L"Unable to GetProcAddress for QueryDisplayConfig.");
        // The two functions are kept only as a pair: when either is missing both are cleared and
        // user32 is freed, so every test of them elsewhere sees both or neither.
        if (!m_pfnGetDisplayConfigBufferSizes || !m_pfnQueryDisplayConfig) {
            FreeLibrary(m_hUser32);
            m_hUser32 = nullptr;
            m_pfnGetDisplayConfigBufferSizes = nullptr;
            m_pfnQueryDisplayConfig = nullptr;
        }
    } else {
        PVLOG(Verbose, fn, L"Loading of user32.dll unsuccessful.");
    }
    // The result only reaches the trace; the object is built either way, with whatever slots could
    // be filled.
    hr = qvqGatherAllDisplayDevicesInfo();
}

CPivotra::~CPivotra() {
    if (m_hUser32)
        FreeLibrary(m_hUser32);
    DeleteCriticalSection(&m_cs);
}

// FILETIME counts 100 ns units, so dividing the difference by 10000 gives milliseconds; for
// example 25,000,000 units make 2500 ms. The log clamps the value to INT_MAX, while the full value
// is returned.
LONGLONG CPivotra::AgeInMs() const {
    const char* fn = "Pivotra::CPivotra::AgeInMs";
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    ULARGE_INTEGER now, created;
    now.LowPart = ftNow.dwLowDateTime;
    now.HighPart = ftNow.dwHighDateTime;
    created.LowPart = m_ftCreated.dwLowDateTime;
    created.HighPart = m_ftCreated.dwHighDateTime;
    // A clock set back makes the object older than any limit: its displays may have changed meanwhile.
    LONGLONG nAgeMs = now.QuadPart >= created.QuadPart
                          ? static_cast<LONGLONG>((now.QuadPart - created.QuadPart) / 10000)
                          : LLONG_MAX;
    PVLOG(Verbose, fn, L"nAgeMs: %d", static_cast<int>(std::min<LONGLONG>(nAgeMs, INT_MAX)));
    return nAgeMs;
}

// A slot counts only when it is in the array, among the enumerated adapters, and has a device
// name; a slot zeroed after a failed enumeration has none.
bool CPivotra::ValidSlot(DWORD dwDisplayIndex) const {
    return dwDisplayIndex < kMaxDisplays && dwDisplayIndex < m_dwDeviceCount &&
           m_VidDevCfg[dwDisplayIndex].DspInfo.DeviceName[0] != L'\0';
}

// Holds m_cs for the whole gathering. The internal EDID is read first because GetEdidForDevice
// compares each monitor against it. Adapters are enumerated until the first failure, and the
// desktop mode is worked out at the end.
HRESULT CPivotra::qvqGatherAllDisplayDevicesInfo() {
    const char* fn = "Pivotra::CPivotra::qvqGatherAllDisplayDevicesInfo";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr, CFunctionTrace::Result::hr);
    EnterCriticalSection(&m_cs);
    CScopeExit unlock([this] { LeaveCriticalSection(&m_cs); });

    // The function's result is this EDID read alone; enumeration failures are only logged.
    hr = GetInternalDisplayEdid();
    DWORD dwMode = DESKTOP_CFG_SINGLE;
    DWORD dwAttached = 0;
    for (DWORD i = 0; i < kMaxDisplays; ++i) {
        VideoDeviceConfig& slot = m_VidDevCfg[i];
        slot.DspInfo.cb = sizeof(slot.DspInfo);
        // A failing index ends the enumeration, and its slot is zeroed so its empty name fails
        // ValidSlot.
        if (!EnumDisplayDevicesW(nullptr, i, &slot.DspInfo, 0)) {
            PVLOG(Verbose, fn, L"EnumDisplayDevices(%d) failed. Error code = 0x%08X", static_cast<int>(i),
                  GetLastError());
            std::memset(&slot.DspInfo, 0, sizeof(slot.DspInfo));
            break;
        }
        // Every enumerated adapter keeps its slot and is counted, so that slot i stays adapter i for the
        // lookups, whether or not its settings could be read.
        ++m_dwDeviceCount;
        DWORD flags = slot.DspInfo.StateFlags;
        if (flags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)
            ++dwAttached;
        // A primary adapter on the desktop with pruned modes marks duplicate mode.
        if ((flags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) && (flags & DISPLAY_DEVICE_PRIMARY_DEVICE) &&
            (flags & DISPLAY_DEVICE_MODESPRUNED)) {
            PVLOG(Verbose, fn, L"Desktop is configured in dual Mode (DESKTOP_CFG_DUPLICATE)");
            dwMode = DESKTOP_CFG_DUPLICATE;
        }
        slot.DevMode.dmSize = sizeof(slot.DevMode);
        if (EnumDisplaySettingsW(slot.DspInfo.DeviceName, ENUM_CURRENT_SETTINGS, &slot.DevMode)) {
            PVLOG(Verbose, fn, L"%s added to display devices total: %d", slot.DspInfo.DeviceName,
                  static_cast<int>(m_dwDeviceCount));
            GetEdidForDevice(slot);
        } else {
            PVLOG(Verbose, fn, L"EnumDisplaySettings(%s) failed. Error code = 0x%08X",
                  slot.DspInfo.DeviceName, GetLastError());
        }
    }
    // More than one attached adapter means extend, even when duplicate mode was marked; duplicate
    // therefore stands only with a single attached adapter.
    if (dwAttached > 1 && (dwMode == DESKTOP_CFG_SINGLE || dwMode == DESKTOP_CFG_DUPLICATE)) {
        PVLOG(Verbose, fn, L"Setting m_dwCurDesktopMode to DESKTOP_CFG_EXTEND");
        dwMode = DESKTOP_CFG_EXTEND;
    }
    // When both display-configuration functions exist, their topology replaces the flag-based
    // guess. The call re-enters m_cs, which this thread already holds; a critical section allows
    // that.
    if (m_pfnGetDisplayConfigBufferSizes && m_pfnQueryDisplayConfig)
        dwMode = qvqGetDesktopDisplayMode();
    m_dwCurDesktopMode = dwMode;
    return hr;
}

// Returns S_OK at once when an earlier call already stored a valid EDID. The framework read runs
// outside the lock, and only the copy into g_InternalEdid takes it.
HRESULT CPivotra::GetInternalDisplayEdid() {
    const char* fn = "Pivotra::CPivotra::GetInternalDisplayEdid";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr, CFunctionTrace::Result::hr);
    {
        std::lock_guard guard(g_processLock);
        if (EdidIsValid(g_InternalEdid)) {
            PVLOG(Verbose, fn, L"EDID already obtained");
            return hr;
        }
    }
    try {
        _variant_t value;
        hr = deDezuvGetCmd(kEdidKey, &value);
        if (FAILED(hr)) {
            PVLOG(Error, fn, L"deDezuvGetCmd failed.  hr: 0x%08X", hr);
        } else if (value.vt == (VT_ARRAY | VT_UI1) && value.parray && SafeArrayGetDim(value.parray) == 1) {
            // If the bound calls fail, lUpper stays -1 and lLower 0, so lCount is 0 and the block
            // is treated as short. Bounds 0 to 255 give 256 bytes.
            LONG lLower = 0, lUpper = -1;
            SafeArrayGetLBound(value.parray, 1, &lLower);
            SafeArrayGetUBound(value.parray, 1, &lUpper);
            LONG lCount = lUpper - lLower + 1;
            PVLOG(Verbose, fn, L"EDID.Data returned %d bytes", static_cast<int>(lCount));
            BYTE* pData = nullptr;
            if (lCount < static_cast<LONG>(sizeof(g_InternalEdid))) {
                // A short block is no EDID: nothing is compared against it.
                hr = E_FAIL;
            } else if (SUCCEEDED(hr = SafeArrayAccessData(value.parray, reinterpret_cast<void**>(&pData)))) {
                std::lock_guard guard(g_processLock);
                std::memcpy(g_InternalEdid, pData, sizeof(g_InternalEdid));
                SafeArrayUnaccessData(value.parray);
                qvqTraceLogEdid(g_InternalEdid);
            }
        } else {
            PVLOG(Error, fn, L"Wrong variant data type");
            hr = DISP_E_TYPEMISMATCH;
        }
    } catch (const _com_error& e) {
        hr = e.Error();
        PVLOG(Error, fn, L"Caught COM exception: 0x%08X", hr);
    }
    return hr;
}

// COM is joined as single-threaded. RPC_E_CHANGED_MODE means the thread is already in another
// apartment, and the call goes on there. Only a succeeding CoInitializeEx, S_OK or S_FALSE, is
// balanced by CoUninitialize when the function returns.
HRESULT CPivotra::deDezuvGetCmd(const wchar_t* pszKey, VARIANT* pValue) {
    const char* fn = "Pivotra::CPivotra::deDezuvGetCmd";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr, CFunctionTrace::Result::hr);
    HRESULT hrInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    hr = (SUCCEEDED(hrInit) || hrInit == RPC_E_CHANGED_MODE) ? S_OK : hrInit;
    CScopeExit uninit([hrInit] {
        if (SUCCEEDED(hrInit))
            CoUninitialize();
    });
    if (SUCCEEDED(hr)) {
        std::lock_guard guard(g_processLock);
        // The ProgID is looked up only while no class id is cached; the lookup and the caching
        // happen under one lock.
        if (g_clsidVoskCommand == CLSID_NULL)
            hr = CLSIDFromProgID(kVoskCommandProgID, &g_clsidVoskCommand);
        if (FAILED(hr)) {
            g_clsidVoskCommand = CLSID_NULL;
            PVLOG(Error, fn, L"CLSIDFromProgID failed.  hr: 0x%08X", hr);
        }
    }
    if (SUCCEEDED(hr)) {
        try {
            IVoskCommandPtr command;
            CLSID clsid;
            {
                std::lock_guard guard(g_processLock);
                clsid = g_clsidVoskCommand;
            }
            // The class id is copied under the lock, while the object is created outside it.
            hr = command.CreateInstance(clsid, nullptr, CLSCTX_ALL);
            if (FAILED(hr)) {
                PVLOG(Error, fn, L"CoCreateInstance failed.  hr: 0x%08X", hr);
            } else {
                // The result of Get is detached into *pValue, so the caller owns it and must clear
                // it. A failing Get raises a _com_error, caught below.
                _variant_t value = command->Get(_bstr_t(pszKey));
                *pValue = value.Detach();
            }
        } catch (const _com_error& e) {
            hr = e.Error();
            PVLOG(Error, fn, L"COM error for Get %s: 0x%08X", pszKey, hr);
        }
    }
    return hr;
}

// Walks the adapter's monitors that are attached to the desktop and reads each one's EDID from the
// registry, stopping at the first one read. It copies 128 bytes into the slot and marks the slot
// internal when they equal the stored internal EDID.
BOOL CPivotra::GetEdidForDevice(VideoDeviceConfig& slot) {
    const char* fn = "Pivotra::CPivotra::GetEdidForDevice";
    BOOL bFound = FALSE;
    CFunctionTrace trace(fn);
    trace.ExitWithValue(bFound);
    DISPLAY_DEVICEW monitor{};
    monitor.cb = sizeof(monitor);
    for (DWORD m = 0; !bFound && EnumDisplayDevicesW(slot.DspInfo.DeviceName, m, &monitor, 0); ++m) {
        if (!(monitor.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
            continue;
        std::wstring id(monitor.DeviceID);
        size_t first = id.find_first_not_of(L'\\');
        size_t last = id.find_last_not_of(L'\\');
        // Leading and trailing backslashes are cut; an ID made only of backslashes becomes empty
        // and is skipped below.
        id = first == std::wstring::npos ? std::wstring() : id.substr(first, last - first + 1);
        size_t slash = id.find(L'\\');
        if (slash == std::wstring::npos) {
            PVLOG(Verbose, fn, L"No '\\' character found!");
            continue;
        }
        // The segment between the first and the second backslash, for example "ABC1234" from
        // "MONITOR\ABC1234\{x}\0001"; with no second backslash the rest of the ID is taken.
        std::wstring pnpId = id.substr(slash + 1, id.find(L'\\', slash + 1) - (slash + 1));
        wcsncpy_s(slot.szPnpId, ARRAYSIZE(slot.szPnpId), pnpId.c_str(), _TRUNCATE);

        std::wstring enumPath = L"SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\" + pnpId;
        HKEY hEnum = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, enumPath.c_str(), 0, KEY_READ, &hEnum) != ERROR_SUCCESS)
            continue;
        CScopeExit closeEnum([hEnum] { RegCloseKey(hEnum); });
        Qv::Shared::CqvqReg reg;
        // Each instance key under the monitor's enum key is tried until one EDID value is read or
        // the keys run out.
        for (DWORD k = 0; !bFound; ++k) {
            WCHAR szInstance[256] = {};
            DWORD cchInstance = ARRAYSIZE(szInstance);
            if (RegEnumKeyExW(hEnum, k, szInstance, &cchInstance, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            std::wstring valuePath = enumPath + L"\\" + szInstance + L"\\Device Parameters";
            // Most EDIDs fit 256 bytes (the base block and one extension); a longer one is read again
            // with the size the registry reports. Only its first 128 bytes are kept.
            std::vector<BYTE> edid(256);
            DWORD dwType = 0;
            DWORD cbEdid = static_cast<DWORD>(edid.size());
            LONG lRead = reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, valuePath.c_str(), L"EDID", &dwType,
                                            edid.data(), &cbEdid, 0);
            // A larger value is read again with the size the registry reported, for example 384
            // bytes, at most twice in all.
            for (int retry = 0; lRead == ERROR_MORE_DATA && cbEdid > edid.size() && retry < 2; ++retry) {
                edid.assign(cbEdid, 0);
                lRead = reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, valuePath.c_str(), L"EDID", &dwType,
                                           edid.data(), &cbEdid, 0);
            }
            if (lRead != ERROR_SUCCESS)
                continue;
            bFound = TRUE;
            // The buffer is padded to at least 128 bytes, so the copy below stays inside it even
            // for a short value.
            edid.resize(std::max<size_t>(edid.size(), sizeof(slot.Edid)), 0);
            std::memcpy(slot.Edid, edid.data(), sizeof(slot.Edid));
            wcsncpy_s(slot.szMonitorName, ARRAYSIZE(slot.szMonitorName), monitor.DeviceName, _TRUNCATE);
            bool bMatch = false;
            {
                std::lock_guard guard(g_processLock);
                // A match needs a valid stored EDID and a read of at least 128 bytes; padding
                // zeros never match.
                bMatch = EdidIsValid(g_InternalEdid) && cbEdid >= sizeof(slot.Edid) &&
                         std::memcmp(slot.Edid, g_InternalEdid, sizeof(slot.Edid)) == 0;
            }
            if (bMatch) {
                slot.bEdidMatchesInternal = TRUE;
                PVLOG(Verbose, fn, L"bEdidMatchesInternal set TRUE");
                qvqTraceLogEdid(slot.Edid);
            } else {
                PVLOG(Verbose, fn, L"device EDID does not match internal display edid");
            }
        }
    }
    return bFound;
}

// The default is single mode, and it stays so when either display-configuration call fails or the
// topology is not known. An external-only topology is reported as duplicate.
DWORD CPivotra::qvqGetDesktopDisplayMode() {
    const char* fn = "Pivotra::CPivotra::qvqGetDesktopDisplayMode";
    DWORD dwMode = DESKTOP_CFG_SINGLE;
    CFunctionTrace trace(fn);
    trace.ExitWithValue(dwMode);
    EnterCriticalSection(&m_cs);
    CScopeExit unlock([this] { LeaveCriticalSection(&m_cs); });
    if (m_pfnGetDisplayConfigBufferSizes && m_pfnQueryDisplayConfig) {
        UINT32 nPaths = 0, nModes = 0;
        LONG rc = m_pfnGetDisplayConfigBufferSizes(QDC_DATABASE_CURRENT, &nPaths, &nModes);
        if (rc == ERROR_SUCCESS) {
            std::vector<DISPLAYCONFIG_PATH_INFO> paths(nPaths);
            std::vector<DISPLAYCONFIG_MODE_INFO> modes(nModes);
            DISPLAYCONFIG_TOPOLOGY_ID topology{};
            rc = m_pfnQueryDisplayConfig(QDC_DATABASE_CURRENT, &nPaths, paths.data(), &nModes, modes.data(),
                                         &topology);
            if (rc == ERROR_SUCCESS) {
                switch (topology) {
                case DISPLAYCONFIG_TOPOLOGY_INTERNAL:
                    dwMode = DESKTOP_CFG_SINGLE;
                    break;
                case DISPLAYCONFIG_TOPOLOGY_CLONE:
                case DISPLAYCONFIG_TOPOLOGY_EXTERNAL:
                    dwMode = DESKTOP_CFG_DUPLICATE;
                    break;
                case DISPLAYCONFIG_TOPOLOGY_EXTEND:
                    dwMode = DESKTOP_CFG_EXTEND;
                    break;
                default:
                    PVLOG(Verbose, fn, L"Unrecognized display mode returned.");
                    break;
                }
            }
        }
    } else {
        // Without the functions, the mode is worked out from the slots' flags as during gathering:
        // two or more attached adapters always give extend.
        PVLOG(Verbose, fn, L"Current version is earlier version than Windows 7");
        DWORD dwAttached = 0;
        for (DWORD i = 0; i < m_dwDeviceCount && i < kMaxDisplays; ++i) {
            DWORD flags = m_VidDevCfg[i].DspInfo.StateFlags;
            if (!(flags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
                continue;
            ++dwAttached;
            if ((flags & DISPLAY_DEVICE_PRIMARY_DEVICE) && (flags & DISPLAY_DEVICE_MODESPRUNED))
                dwMode = DESKTOP_CFG_DUPLICATE;
        }
        if (dwAttached >= 2 && (dwMode == DESKTOP_CFG_SINGLE || dwMode == DESKTOP_CFG_DUPLICATE)) {
            PVLOG(Verbose, fn, L"Setting DESKTOP_CFG_EXTEND");
            dwMode = DESKTOP_CFG_EXTEND;
        }
    }
    return dwMode;
}

// *pDspFound is set to 0 first, so a caller that ignores ERROR_BAD_UNIT reads slot 0. The first
// slot flagged primary is taken.
LONG CPivotra::qvqGetPrimaryDisplayDev(DWORD* pDspFound) {
    const char* fn = "Pivotra::CPivotra::qvqGetPrimaryDisplayDev";
    LONG lResult = ERROR_BAD_UNIT;
    CFunctionTrace trace(fn, &lResult);
    EnterCriticalSection(&m_cs);
    CScopeExit unlock([this] { LeaveCriticalSection(&m_cs); });
    *pDspFound = 0;
    for (DWORD i = 0; i < m_dwDeviceCount && i < kMaxDisplays; ++i) {
        if (m_VidDevCfg[i].DspInfo.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) {
            PVLOG(Verbose, fn, L"Primary Device Found. Device Name = %s", m_VidDevCfg[i].DspInfo.DeviceName);
            *pDspFound = i;
            lResult = ERROR_SUCCESS;
            break;
        }
    }
    return lResult;
}

// The first slot attached to the desktop and not primary; 0 with ERROR_BAD_UNIT when there is
// none.
LONG CPivotra::qvqGetSecondaryDisplayDev(DWORD* pDspFound) {
    const char* fn = "Pivotra::CPivotra::qvqGetSecondaryDisplayDev";
    LONG lResult = ERROR_BAD_UNIT;
    CFunctionTrace trace(fn, &lResult);
    EnterCriticalSection(&m_cs);
    CScopeExit unlock([this] { LeaveCriticalSection(&m_cs); });
    *pDspFound = 0;
    for (DWORD i = 0; i < m_dwDeviceCount && i < kMaxDisplays; ++i) {
        DWORD flags = m_VidDevCfg[i].DspInfo.StateFlags;
        if ((flags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) && !(flags & DISPLAY_DEVICE_PRIMARY_DEVICE)) {
            *pDspFound = i;
            lResult = ERROR_SUCCESS;
            break;
        }
    }
    return lResult;
}

// The first slot whose EDID matched the internal panel. When there is none, *pDspFound is left as
// it was and E_FAIL is returned.
LONG CPivotra::qvqGetInternalDisplayDev(DWORD* pDspFound) {
    const char* fn = "Pivotra::CPivotra::qvqGetInternalDisplayDev";
    LONG lResult = E_FAIL;
    CFunctionTrace trace(fn, &lResult);
    EnterCriticalSection(&m_cs);
    CScopeExit unlock([this] { LeaveCriticalSection(&m_cs); });
    for (DWORD i = 0; i < m_dwDeviceCount && i < kMaxDisplays; ++i) {
        if (m_VidDevCfg[i].bEdidMatchesInternal) {
            PVLOG(Verbose, fn, L"found internal at index: %d", static_cast<int>(i));
            *pDspFound = i;
            lResult = ERROR_SUCCESS;
            break;
        }
    }
    return lResult;
}

// Besides answering, this refreshes the slot's DevMode with the current settings, which
// qvqSetDisplayOrientation then changes and applies. The DevMode is zeroed and sized before the
// read.
LONG CPivotra::qvqGetDisplayOrientation(DWORD dwDisplayIndex, DWORD* pdwCurrentOrientation) {
    const char* fn = "Pivotra::CPivotra::qvqGetDisplayOrientation";
    LONG lResult = ERROR_SUCCESS;
    CFunctionTrace trace(fn, &lResult);
    EnterCriticalSection(&m_cs);
    CScopeExit unlock([this] { LeaveCriticalSection(&m_cs); });
    if (!ValidSlot(dwDisplayIndex)) {
        PVLOG(Error, fn, L"Problem with display device index or name.  Setting result to ERROR_BAD_UNIT");
        lResult = ERROR_BAD_UNIT;
    } else {
        VideoDeviceConfig& slot = m_VidDevCfg[dwDisplayIndex];
        std::memset(&slot.DevMode, 0, sizeof(slot.DevMode));
        slot.DevMode.dmSize = sizeof(slot.DevMode);
        if (EnumDisplaySettingsExW(slot.DspInfo.DeviceName, ENUM_CURRENT_SETTINGS, &slot.DevMode, 0)) {
            *pdwCurrentOrientation = slot.DevMode.dmDisplayOrientation;
            PVLOG(Verbose, fn, L"EnumDisplaySettingsEx succeeded.  dwCurrentOrientation = %ld",
                  static_cast<LONG>(*pdwCurrentOrientation));
        } else {
            DWORD dwError = GetLastError();
            // A failure without an error code still is a failure.
            lResult = dwError != ERROR_SUCCESS ? static_cast<LONG>(dwError) : static_cast<LONG>(E_FAIL);
            PVLOG(Error, fn, L"EnumDisplaySettingsEx Failed: %ld, %s", lResult,
                  SystemMessage(static_cast<DWORD>(lResult)).c_str());
        }
    }
    return lResult;
}

// Checks run in order: the orientation is within DMDO_DEFAULT to DMDO_270, the slot is valid, the
// slot is the internal panel, and the current orientation can be read. Equal orientations succeed
// without a change.
LONG CPivotra::qvqSetDisplayOrientation(DWORD dwDisplayIndex, DWORD dwOrientation) {
    const char* fn = "Pivotra::CPivotra::qvqSetDisplayOrientation";
    LONG lResult = ERROR_SUCCESS;
    CFunctionTrace trace(fn, &lResult);
    EnterCriticalSection(&m_cs);
    CScopeExit unlock([this] { LeaveCriticalSection(&m_cs); });
    DWORD dwCurrent = 0;
    LONG lRead = ERROR_SUCCESS;
    if (dwOrientation > DMDO_270) {
        PVLOG(Error, fn, L"Input orientation mode is invalid. Returning E_INVALIDARG");
        lResult = E_INVALIDARG;
    } else if (!ValidSlot(dwDisplayIndex)) {
        PVLOG(Error, fn, L"Problem with display device index or name.  Setting result to ERROR_BAD_UNIT");
        lResult = ERROR_BAD_UNIT;
    } else if (!m_VidDevCfg[dwDisplayIndex].bEdidMatchesInternal) {
        // Only the notebook's own panel is turned.
        PVLOG(Error, fn,
              L"Display # %d ('%s') EDID does not match internal display.  Setting return to "
              L"ERROR_INVALID_NAME.",
              static_cast<int>(dwDisplayIndex), m_VidDevCfg[dwDisplayIndex].DspInfo.DeviceName);
        lResult = ERROR_INVALID_NAME;
    } else if ((lRead = qvqGetDisplayOrientation(dwDisplayIndex, &dwCurrent)) != ERROR_SUCCESS) {
        PVLOG(Error, fn, L"Display # %d does not support rotation (err = %ld).",
              static_cast<int>(dwDisplayIndex), lRead);
        lResult = DISP_CHANGE_NOTUPDATED;
    } else if (dwCurrent == dwOrientation) {
        PVLOG(Verbose, fn, L"No Display Orientation Change is required. Exiting. lResult: %d", lResult);
    } else {
        VideoDeviceConfig& slot = m_VidDevCfg[dwDisplayIndex];
        DEVMODEW& dm = slot.DevMode;
        // Only the fields in kRotationFields are passed on, from the DevMode just refreshed by the
        // orientation read.
        dm.dmFields &= kRotationFields;
        dm.dmDisplayOrientation = dwOrientation;
        // For example 1920x1080 at DMDO_DEFAULT turned to DMDO_90 becomes 1080x1920; a turn from
        // DMDO_90 to DMDO_270 keeps the size.
        if (IsPortrait(dwCurrent) != IsPortrait(dwOrientation)) {
            PVLOG(Verbose, fn, L"Swapping width (%d) and height (%d)", static_cast<int>(dm.dmPelsWidth),
                  static_cast<int>(dm.dmPelsHeight));
            std::swap(dm.dmPelsWidth, dm.dmPelsHeight);
        }
        // At most three attempts, with 25 ms before each retry. A bad mode at 32 bits per pixel
        // retries at 24, then at 16; below 24 it gives up. FAILED and NOTUPDATED are retried as
        // they are.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0)
                Sleep(25);
            LONG lChange = ChangeDisplaySettingsExW(slot.DspInfo.DeviceName, &dm, nullptr,
                                                    CDS_UPDATEREGISTRY | CDS_GLOBAL, nullptr);
            // Until one attempt succeeds, the answer is the last failure.
            lResult = lChange;
            bool bRetry = false;
            switch (lChange) {
            case DISP_CHANGE_SUCCESSFUL:
                PVLOG(Verbose, fn, L"ChangeDisplaySettingsEx succeeded.");
                break;
            case DISP_CHANGE_RESTART:
                PVLOG(Warning, fn, L"The computer must be restarted for the graphics mode to work.");
                break;
            case DISP_CHANGE_BADPARAM:
            case DISP_CHANGE_BADFLAGS:
                PVLOG(Error, fn, L"ChangeDisplaySettings returned %d", lChange);
                break;
            case DISP_CHANGE_BADMODE:
                if (dm.dmBitsPerPel < 24) {
                    PVLOG(Error, fn, L"The graphics mode is not supported.");
                } else {
                    PVLOG(Verbose, fn, L"Reducing color depth from %d to %d",
                          static_cast<int>(dm.dmBitsPerPel), static_cast<int>(dm.dmBitsPerPel - 8));
                    dm.dmBitsPerPel -= 8;
                    bRetry = true;
                }
                break;
            case DISP_CHANGE_FAILED:
            case DISP_CHANGE_NOTUPDATED:
                PVLOG(Error, fn, L"ChangeDisplaySettings failed: %d", lChange);
                bRetry = true;
                break;
            default:
                PVLOG(Error, fn, L"ChangeDisplaySettings returned unknown result: %d", lChange);
                // An answer outside the known results is reported as DISP_CHANGE_BADFLAGS and not
                // retried.
                lResult = DISP_CHANGE_BADFLAGS;
                break;
            }
            if (!bRetry)
                break;
        }
    }
    return lResult;
}

// Topology 1 turns the primary display, or slot 0 when none is primary. Topology 2 does the same,
// but only in duplicate mode. Topology 3 turns the internal panel in any mode, and 4 only in
// extend mode. The helpers called re-enter m_cs on this thread.
LONG CPivotra::qvqRotateDisplay(DWORD dwTopology, DWORD dwOrientation) {
    const char* fn = "Pivotra::CPivotra::qvqRotateDisplay";
    LONG lResult = ERROR_SUCCESS;
    CFunctionTrace trace(fn, &lResult);
    EnterCriticalSection(&m_cs);
    CScopeExit unlock([this] { LeaveCriticalSection(&m_cs); });
    DWORD dwDesktopMode = qvqGetDesktopDisplayMode();
    DWORD dwDisplayToRotate = 0;
    bool bChosen = false;
    switch (dwTopology) {
    case 1:
        lResult = qvqGetPrimaryDisplayDev(&dwDisplayToRotate);
        if (lResult == ERROR_BAD_UNIT) {
            PVLOG(Verbose, fn, L"qvqGetPrimaryDisplayDev() error. Setting dwDisplayToRotate = 0");
            dwDisplayToRotate = 0;
            lResult = ERROR_SUCCESS;
        }
        bChosen = lResult == ERROR_SUCCESS;
        break;
    case 2:
        if (dwDesktopMode == DESKTOP_CFG_DUPLICATE) {
            lResult = qvqGetPrimaryDisplayDev(&dwDisplayToRotate);
            if (lResult == ERROR_BAD_UNIT) {
                dwDisplayToRotate = 0;
                lResult = ERROR_SUCCESS;
            }
            bChosen = lResult == ERROR_SUCCESS;
        } else {
            PVLOG(Verbose, fn,
                  L"dwDesktopMode is not DESKTOP_CFG_DUPLICATE. Setting lResult to DISP_CHANGE_BADMODE");
            lResult = DISP_CHANGE_BADMODE;
        }
        break;
    case 3:
    case 4:
        if (dwTopology == 4 && dwDesktopMode != DESKTOP_CFG_EXTEND) {
            PVLOG(Verbose, fn,
                  L"dwDesktopMode is not DESKTOP_CFG_EXTEND. Setting lResult to DISP_CHANGE_BADMODE");
            lResult = DISP_CHANGE_BADMODE;
            break;
        }
        lResult = qvqGetInternalDisplayDev(&dwDisplayToRotate);
        if (lResult != ERROR_SUCCESS)
            PVLOG(Error, fn, L"qvqGetInternalDisplayDev() error: %ld", lResult);
        bChosen = lResult == ERROR_SUCCESS;
        break;
    default:
        lResult = ERROR_INVALID_PARAMETER;
        break;
    }
    // Only a chosen slot reaches the orientation change; the checks there can still refuse it.
    if (bChosen)
        lResult = qvqSetDisplayOrientation(dwDisplayToRotate, dwOrientation);
    PVLOG(Verbose, fn, L"lResult: 0x%X", lResult);
    return lResult;
}

} // namespace Pivotra
