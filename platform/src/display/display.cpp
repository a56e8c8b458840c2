// Display configuration of the simulated machine: display devices, current settings, mode changes and the
// desktop topology query, reached directly or through user32.dll.
#include "text/casing.h"

#include <qvmodule.h>
#include <sim/display.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/registry.h>
#include <windows.h>
#include <wingdi_display.h>

#include <cstddef>
#include <deque>
#include <mutex>

namespace {

// Device class GUID used in the monitor DeviceID and DeviceKey strings built by
// EnumDisplayDevicesW.
constexpr const wchar_t* kMonitorClass = L"{4d36e96e-e325-11ce-bfc1-08002be10318}";
constexpr const wchar_t* kEnumDisplayKey = L"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\";
// The DEVMODEW fields FillMode reports as valid; they are the ones it fills from the adapter's
// current mode.
constexpr DWORD kCurrentFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS |
                                 DM_DISPLAYFREQUENCY | DM_POSITION | DM_DISPLAYORIENTATION |
                                 DM_DISPLAYFIXEDOUTPUT;

// One machine's display state; every access goes through Locked or takes the lock directly. The
// lock is recursive because Locked may call BuildNotebookDisplays, which reaches SetDisplays and
// locks again.
struct State {
    std::recursive_mutex lock;
    bool built = false; // the displays of this machine exist (built on first use)
    std::vector<sim::DisplayAdapter> adapters;
    // Reported by QueryDisplayConfig with QDC_DATABASE_CURRENT; replaced by SetDisplays and
    // SetDisplayTopology.
    std::uint32_t topology = DISPLAYCONFIG_TOPOLOGY_INTERNAL;
    // Queued answers for ChangeDisplaySettingsExW, one taken per call in order; empty means real
    // mode checking.
    std::deque<std::int32_t> scripted;
    // Log of every ChangeDisplaySettingsExW call with its answer, read by DisplayChangeCalls.
    std::vector<sim::DisplayChangeCall> calls;
};

State& TheState() {
    // Allocated once and never deleted, so it stays usable during static destruction.
    static State* state = new State;
    return *state;
}

void RegisterDisplayConfigFunctions(bool present);

const bool g_hooks = [] {
    // On machine reset the displays, script and log are cleared and built drops to false, so the
    // next Locked rebuilds the default notebook. The display-config exports are registered again
    // in case SetDisplayConfigFunctionsPresent removed them.
    sim::detail::OnMachineReset([] {
        State& s = TheState();
        std::lock_guard guard(s.lock);
        s.built = false;
        s.adapters.clear();
        s.scripted.clear();
        s.calls.clear();
        RegisterDisplayConfigFunctions(true);
    });
    return true;
}();

// The state, with the default notebook built on first use of a machine. Holds the lock.
struct Locked {
    // guard is declared before s, so the lock is taken before the built check and any building.
    Locked() : guard(TheState().lock), s(TheState()) {
        if (!s.built)
            sim::BuildNotebookDisplays();
    }
    std::lock_guard<std::recursive_mutex> guard;
    State& s;
};

std::wstring AdapterName(std::size_t index) {
    // Adapter names count from 1: index 0 is "\\.\DISPLAY1".
    return L"\\\\.\\DISPLAY" + std::to_wstring(index + 1);
}

sim::DisplayAdapter* FindAdapter(State& s, LPCWSTR name) {
    // A null name means the primary adapter; nullptr when no adapter carries the primary flag.
    if (!name) {
        for (auto& a : s.adapters)
            if (a.stateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)
                return &a;
        return nullptr;
    }
    // Names are matched case-insensitively against the generated "\\.\DISPLAYn" names.
    for (std::size_t i = 0; i < s.adapters.size(); ++i)
        if (qvp::CompareNoCase(AdapterName(i), name) == 0)
            return &s.adapters[i];
    return nullptr;
}

void CopyText(WCHAR* to, std::size_t capacity, std::wstring_view text) {
    // Truncates to capacity - 1 characters and always terminates; capacity must be at least 1.
    std::size_t n = std::min(text.size(), capacity - 1);
    std::wmemcpy(to, text.data(), n);
    to[n] = L'\0';
}

bool IsPortrait(std::uint32_t orientation) {
    return orientation == DMDO_90 || orientation == DMDO_270;
}

// Zeroes the whole DEVMODEW first, so fields outside kCurrentFields read as 0.
void FillMode(const sim::DisplayAdapter& a, DEVMODEW* dm) {
    std::memset(dm, 0, sizeof(*dm));
    CopyText(dm->dmDeviceName, CCHDEVICENAME, a.deviceString);
    dm->dmSpecVersion = DM_SPECVERSION;
    dm->dmSize = sizeof(DEVMODEW);
    dm->dmFields = kCurrentFields;
    dm->dmPosition.x = a.mode.x;
    dm->dmPosition.y = a.mode.y;
    dm->dmDisplayOrientation = a.mode.orientation;
    dm->dmBitsPerPel = a.mode.bitsPerPixel;
    dm->dmPelsWidth = a.mode.width;
    dm->dmPelsHeight = a.mode.height;
    dm->dmDisplayFrequency = a.mode.frequency;
}

BOOL ReadSettings(const char* function, LPCWSTR name, DWORD modeNum, DEVMODEW* dm) {
    // The fault check comes before argument checks, so a scripted fault is reported even for a
    // null DEVMODEW.
    if (auto code = sim::detail::Fault(function)) {
        SetLastError(*code);
        return FALSE;
    }
    if (!dm)
        return FALSE;
    Locked l;
    sim::DisplayAdapter* a = FindAdapter(l.s, name);
    // Only the current (and stored) settings of an adapter on the desktop are kept here.
    if (!a || !(a->stateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) ||
        (modeNum != ENUM_CURRENT_SETTINGS && modeNum != ENUM_REGISTRY_SETTINGS))
        return FALSE;
    FillMode(*a, dm);
    return TRUE;
}

LONG ChangeMode(State& s, LPCWSTR name, const DEVMODEW* dm, DWORD flags) {
    // CDS_GLOBAL is accepted only together with CDS_UPDATEREGISTRY.
    if ((flags & CDS_GLOBAL) && !(flags & CDS_UPDATEREGISTRY))
        return DISP_CHANGE_BADFLAGS;
    sim::DisplayAdapter* a = FindAdapter(s, name);
    if (!a)
        return DISP_CHANGE_BADPARAM;
    if (!dm)
        return DISP_CHANGE_SUCCESSFUL; // back to the stored mode: that is the current one here
    // Fields missing from dmFields keep their current values, so a call setting only
    // DM_DISPLAYORIENTATION keeps the old size.
    sim::DisplayMode next = a->mode;
    if (dm->dmFields & DM_PELSWIDTH)
        next.width = dm->dmPelsWidth;
    if (dm->dmFields & DM_PELSHEIGHT)
        next.height = dm->dmPelsHeight;
    if (dm->dmFields & DM_BITSPERPEL)
        next.bitsPerPixel = dm->dmBitsPerPel;
    if (dm->dmFields & DM_DISPLAYFREQUENCY)
        next.frequency = dm->dmDisplayFrequency;
    if (dm->dmFields & DM_DISPLAYORIENTATION)
        next.orientation = dm->dmDisplayOrientation;
    if (dm->dmFields & DM_POSITION) {
        next.x = dm->dmPosition.x;
        next.y = dm->dmPosition.y;
    }
    // The size must equal the native size, swapped for portrait. With a native size of 1920x1080,
    // DMDO_90 needs 1080x1920 and DMDO_DEFAULT needs 1920x1080. Frequency and position are taken
    // without checks.
    bool portrait = IsPortrait(next.orientation);
    std::uint32_t w = portrait ? a->nativeHeight : a->nativeWidth;
    std::uint32_t h = portrait ? a->nativeWidth : a->nativeHeight;
    if (next.orientation > DMDO_270 || next.width != w || next.height != h ||
        (next.bitsPerPixel != 32 && next.bitsPerPixel != 24 && next.bitsPerPixel != 16 &&
         next.bitsPerPixel != 8))
        return DISP_CHANGE_BADMODE;
    // With CDS_TEST the mode is only checked, and the same answer is returned without storing it.
    if (!(flags & CDS_TEST))
        a->mode = next;
    return DISP_CHANGE_SUCCESSFUL;
}

// Paths of the monitors (active ones only unless all are asked for) and the modes of the active ones:
// one source mode per adapter on the desktop, one target mode per active monitor.
struct Config {
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
};

// Mode entries go in adapter order: each desktop adapter's source mode, then a target mode for
// each of its active monitors. Path modeInfoIdx values are positions in this list, so paths and
// modes come from one pass.
Config BuildConfig(const State& s, bool allPaths) {
    Config c;
    // All paths and modes use this one adapter LUID.
    const LUID luid{0x1234, 0};
    for (std::size_t i = 0; i < s.adapters.size(); ++i) {
        const auto& a = s.adapters[i];
        bool onDesktop = (a.stateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0;
        UINT32 sourceIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
        if (onDesktop) {
            DISPLAYCONFIG_MODE_INFO m{};
            m.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
            m.id = static_cast<UINT32>(i);
            m.adapterId = luid;
            m.sourceMode.width = a.mode.width;
            m.sourceMode.height = a.mode.height;
            m.sourceMode.pixelFormat = a.mode.bitsPerPixel >= 32   ? DISPLAYCONFIG_PIXELFORMAT_32BPP
                                       : a.mode.bitsPerPixel >= 24 ? DISPLAYCONFIG_PIXELFORMAT_24BPP
                                       : a.mode.bitsPerPixel >= 16 ? DISPLAYCONFIG_PIXELFORMAT_16BPP
                                                                   : DISPLAYCONFIG_PIXELFORMAT_8BPP;
            m.sourceMode.position = POINTL{a.mode.x, a.mode.y};
            sourceIdx = static_cast<UINT32>(c.modes.size());
            c.modes.push_back(m);
        }
        for (std::size_t j = 0; j < a.monitors.size(); ++j) {
            const auto& mon = a.monitors[j];
            bool active = onDesktop && mon.active;
            // A monitor counts as active only when its adapter is on the desktop. Inactive paths
            // are listed only for QDC_ALL_PATHS and carry no mode indices.
            if (!active && !allPaths)
                continue;
            DISPLAYCONFIG_PATH_INFO p{};
            p.sourceInfo.adapterId = luid;
            p.sourceInfo.id = static_cast<UINT32>(i);
            p.sourceInfo.modeInfoIdx = active ? sourceIdx : DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
            p.sourceInfo.statusFlags = active ? DISPLAYCONFIG_SOURCE_IN_USE : 0;
            p.targetInfo.adapterId = luid;
            // Target ids are 0x100 per adapter plus the monitor index: adapter 1, monitor 0 gives
            // 0x200.
            p.targetInfo.id = static_cast<UINT32>(0x100 * (i + 1) + j);
            p.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
            p.targetInfo.outputTechnology = mon.internal ? DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL
                                                         : DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
            // DMDO orientations 0 to 3 map to DISPLAYCONFIG rotations 1 to 4, so DMDO_DEFAULT
            // becomes DISPLAYCONFIG_ROTATION_IDENTITY.
            p.targetInfo.rotation = static_cast<DISPLAYCONFIG_ROTATION>(a.mode.orientation + 1);
            p.targetInfo.scaling = DISPLAYCONFIG_SCALING_IDENTITY;
            p.targetInfo.refreshRate = DISPLAYCONFIG_RATIONAL{a.mode.frequency, 1};
            p.targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
            p.targetInfo.targetAvailable = TRUE;
            p.targetInfo.statusFlags = active ? DISPLAYCONFIG_TARGET_IN_USE : 0;
            p.flags = active ? DISPLAYCONFIG_PATH_ACTIVE : 0;
            if (active) {
                DISPLAYCONFIG_MODE_INFO m{};
                m.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
                m.id = p.targetInfo.id;
                m.adapterId = luid;
                auto& signal = m.targetMode.targetVideoSignalInfo;
                // The target signal uses the adapter's native size, not the possibly rotated mode
                // size.
                signal.activeSize = DISPLAYCONFIG_2DREGION{a.nativeWidth, a.nativeHeight};
                signal.totalSize = signal.activeSize;
                signal.vSyncFreq = DISPLAYCONFIG_RATIONAL{a.mode.frequency, 1};
                signal.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
                p.targetInfo.modeInfoIdx = static_cast<UINT32>(c.modes.size());
                c.modes.push_back(m);
            }
            c.paths.push_back(p);
        }
    }
    return c;
}

// Exactly one of the query kinds.
bool ValidQueryFlags(UINT32 flags) {
    // Flags are compared for equality, so any combination of two kinds, or an extra bit, is
    // invalid.
    return flags == QDC_ALL_PATHS || flags == QDC_ONLY_ACTIVE_PATHS || flags == QDC_DATABASE_CURRENT;
}

} // namespace

extern "C" {

BOOL WINAPI EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEW lpDisplayDevice,
                                DWORD dwFlags) {
    (void)dwFlags;
    if (auto code = sim::detail::Fault("EnumDisplayDevicesW")) {
        SetLastError(*code);
        return FALSE;
    }
    // cb must cover at least everything before DeviceID; the result is copied back only up to cb,
    // so a shorter structure gets a truncated copy.
    if (!lpDisplayDevice || lpDisplayDevice->cb < offsetof(DISPLAY_DEVICEW, DeviceID))
        return FALSE;
    Locked l;
    DWORD cb = lpDisplayDevice->cb;
    DISPLAY_DEVICEW dd{};
    dd.cb = cb;
    if (!lpDevice) {
        // With no device name, iDevNum indexes adapters, including the trailing one that is not on
        // the desktop.
        if (iDevNum >= l.s.adapters.size())
            return FALSE;
        const auto& a = l.s.adapters[iDevNum];
        CopyText(dd.DeviceName, 32, AdapterName(iDevNum));
        CopyText(dd.DeviceString, 128, a.deviceString);
        dd.StateFlags = a.stateFlags;
        CopyText(dd.DeviceID, 128, L"PCI\\VEN_8086&DEV_0166&SUBSYS_21FA17AA&REV_09");
        CopyText(dd.DeviceKey, 128,
                 L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"
                 L"{6D3E1B1A-3F5C-4C1E-9C4B-2A8E0B6E5D11}\\000" +
                     std::to_wstring(iDevNum));
    } else {
        sim::DisplayAdapter* a = nullptr;
        std::size_t index = 0;
        for (; index < l.s.adapters.size(); ++index)
            if (qvp::CompareNoCase(AdapterName(index), lpDevice) == 0) {
                a = &l.s.adapters[index];
                break;
            }
        // With a device name, iDevNum indexes the monitors of that adapter; an unknown name gives
        // FALSE.
        if (!a || iDevNum >= a->monitors.size())
            return FALSE;
        const auto& m = a->monitors[iDevNum];
        CopyText(dd.DeviceName, 32, AdapterName(index) + L"\\Monitor" + std::to_wstring(iDevNum));
        CopyText(dd.DeviceString, 128, m.internal ? L"Generic PnP Monitor" : L"Generic Non-PnP Monitor");
        bool active = m.active && (a->stateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
        dd.StateFlags = DISPLAY_DEVICE_ATTACHED | (active ? DISPLAY_DEVICE_ACTIVE : 0);
        wchar_t number[8];
        // The instance number is index * 4 + iDevNum + 1 in four digits: adapter 1, monitor 0
        // gives "0005".
        std::swprintf(number, 8, L"%04u", static_cast<unsigned>(index * 4 + iDevNum + 1));
        CopyText(dd.DeviceID, 128, L"MONITOR\\" + m.pnpId + L"\\" + kMonitorClass + L"\\" + number);
        CopyText(dd.DeviceKey, 128,
                 std::wstring(L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\") +
                     kMonitorClass + L"\\" + number);
    }
    std::memcpy(lpDisplayDevice, &dd, std::min<std::size_t>(cb, sizeof(dd)));
    return TRUE;
}

BOOL WINAPI EnumDisplaySettingsW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode) {
    return ReadSettings("EnumDisplaySettingsW", lpszDeviceName, iModeNum, lpDevMode);
}

BOOL WINAPI EnumDisplaySettingsExW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode,
                                   DWORD dwFlags) {
    (void)dwFlags;
    return ReadSettings("EnumDisplaySettingsExW", lpszDeviceName, iModeNum, lpDevMode);
}

LONG WINAPI ChangeDisplaySettingsExW(LPCWSTR lpszDeviceName, DEVMODEW* lpDevMode, HWND hwnd, DWORD dwflags,
                                     LPVOID lParam) {
    (void)hwnd;
    (void)lParam;
    Locked l;
    sim::DisplayChangeCall call;
    call.stamp = sim::detail::StampRecord();
    // The call is logged before it is answered, and it is recorded whatever the answer is; a null
    // name is logged as an empty string.
    call.deviceName = lpszDeviceName ? lpszDeviceName : L"";
    call.flags = dwflags;
    if (lpDevMode) {
        call.hasMode = true;
        call.fields = lpDevMode->dmFields;
        call.width = lpDevMode->dmPelsWidth;
        call.height = lpDevMode->dmPelsHeight;
        call.bitsPerPixel = lpDevMode->dmBitsPerPel;
        call.orientation = lpDevMode->dmDisplayOrientation;
    }
    LONG answer;
    // A scripted answer wins over the real check. Only a scripted DISP_CHANGE_SUCCESSFUL also
    // applies the requested mode; other scripted answers leave the mode unchanged.
    if (!l.s.scripted.empty()) {
        answer = l.s.scripted.front();
        l.s.scripted.pop_front();
        if (answer == DISP_CHANGE_SUCCESSFUL)
            ChangeMode(l.s, lpszDeviceName, lpDevMode, dwflags & ~CDS_TEST);
    } else {
        answer = ChangeMode(l.s, lpszDeviceName, lpDevMode, dwflags);
    }
    call.answer = answer;
    l.s.calls.push_back(call);
    return answer;
}

LONG WINAPI GetDisplayConfigBufferSizes(UINT32 flags, UINT32* numPathArrayElements,
                                        UINT32* numModeInfoArrayElements) {
    // Here a fault code is returned as the result instead of being set as the last error.
    if (auto code = sim::detail::Fault("GetDisplayConfigBufferSizes"))
        return static_cast<LONG>(*code);
    if (!numPathArrayElements || !numModeInfoArrayElements || !ValidQueryFlags(flags))
        return ERROR_INVALID_PARAMETER;
    Locked l;
    // The counts come from the same BuildConfig pass QueryDisplayConfig uses, so for unchanged
    // state and the same flags they match what it fills.
    Config c = BuildConfig(l.s, flags == QDC_ALL_PATHS);
    *numPathArrayElements = static_cast<UINT32>(c.paths.size());
    *numModeInfoArrayElements = static_cast<UINT32>(c.modes.size());
    return ERROR_SUCCESS;
}

LONG WINAPI QueryDisplayConfig(UINT32 flags, UINT32* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                               UINT32* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                               DISPLAYCONFIG_TOPOLOGY_ID* currentTopologyId) {
    if (auto code = sim::detail::Fault("QueryDisplayConfig"))
        return static_cast<LONG>(*code);
    if (!ValidQueryFlags(flags) || !numPathArrayElements || !numModeInfoArrayElements || !pathArray ||
        !modeInfoArray || ((flags == QDC_DATABASE_CURRENT) != (currentTopologyId != nullptr)))
        return ERROR_INVALID_PARAMETER;
    Locked l;
    Config c = BuildConfig(l.s, flags == QDC_ALL_PATHS);
    // Too small a buffer leaves both arrays and both counts untouched; on success the counts are
    // set to what was written.
    if (*numPathArrayElements < c.paths.size() || *numModeInfoArrayElements < c.modes.size())
        return ERROR_INSUFFICIENT_BUFFER;
    std::copy(c.paths.begin(), c.paths.end(), pathArray);
    std::copy(c.modes.begin(), c.modes.end(), modeInfoArray);
    *numPathArrayElements = static_cast<UINT32>(c.paths.size());
    *numModeInfoArrayElements = static_cast<UINT32>(c.modes.size());
    if (currentTopologyId)
        *currentTopologyId = static_cast<DISPLAYCONFIG_TOPOLOGY_ID>(l.s.topology);
    return ERROR_SUCCESS;
}

} // extern "C"

namespace {

void RegisterDisplayConfigFunctions(bool present) {
    // When present is false, both names are registered with a null procedure.
    qvp::RegisterBuiltinModule(
        L"user32.dll",
        {qvp::BuiltinExport{"GetDisplayConfigBufferSizes",
                            present ? qvp::Export("", &GetDisplayConfigBufferSizes).proc : nullptr},
         qvp::BuiltinExport{"QueryDisplayConfig",
                            present ? qvp::Export("", &QueryDisplayConfig).proc : nullptr}});
}

// Runs during static initialization, so the exports are registered before any machine code runs.
const bool g_user32 = [] {
    qvp::RegisterBuiltinModule(L"user32.dll",
                               {qvp::Export("EnumDisplayDevicesW", &EnumDisplayDevicesW),
                                qvp::Export("EnumDisplaySettingsW", &EnumDisplaySettingsW),
                                qvp::Export("EnumDisplaySettingsExW", &EnumDisplaySettingsExW),
                                qvp::Export("ChangeDisplaySettingsExW", &ChangeDisplaySettingsExW)});
    RegisterDisplayConfigFunctions(true);
    return true;
}();

// Each monitor with an EDID gets it written to the registry under the display enum key, its pnpId
// and its instance, in Device Parameters.
void WriteEdids(const std::vector<sim::DisplayAdapter>& adapters) {
    for (const auto& a : adapters)
        for (const auto& m : a.monitors)
            if (!m.edid.empty())
                sim::SetRegistryBinary(
                    kEnumDisplayKey + m.pnpId + L"\\" + m.instance + L"\\Device Parameters", L"EDID", m.edid);
}

// The current mode starts at the native size, with other mode fields left at their defaults.
sim::DisplayAdapter Adapter(std::uint32_t flags, std::uint32_t w, std::uint32_t h, std::int32_t x) {
    sim::DisplayAdapter a;
    a.stateFlags = flags;
    a.mode.width = a.nativeWidth = w;
    a.mode.height = a.nativeHeight = h;
    a.mode.x = x;
    return a;
}

} // namespace

namespace sim {

void SetDisplays(std::vector<DisplayAdapter> adapters, std::uint32_t topologyId) {
    for (auto& a : adapters) {
        // A missing native size is taken from the mode, swapped for portrait: a DMDO_90 mode of
        // 1080x1920 gives a native size of 1920x1080.
        if (!a.nativeWidth || !a.nativeHeight) {
            bool portrait = IsPortrait(a.mode.orientation);
            a.nativeWidth = portrait ? a.mode.height : a.mode.width;
            a.nativeHeight = portrait ? a.mode.width : a.mode.height;
        }
    }
    State& s = TheState();
    std::lock_guard guard(s.lock);
    WriteEdids(adapters);
    s.adapters = std::move(adapters);
    s.topology = topologyId;
    // Marking the state built stops Locked from replacing these adapters with the default
    // notebook.
    s.built = true;
}

std::vector<DisplayAdapter> Displays() {
    Locked l;
    return l.s.adapters;
}

void SetDisplayTopology(std::uint32_t topologyId) {
    Locked l;
    l.s.topology = topologyId;
}

// Any layout other than Duplicate and Extend with at least one external monitor takes the last
// branch. Every layout ends with a trailing adapter that has no flags and zero size.
void BuildNotebookDisplays(unsigned externalMonitors, DesktopLayout layout) {
    constexpr std::uint32_t kOn = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    DisplayMonitor panel{L"QVP1402", L"4&2c4f8e1&0&UID265988", MakeEdid(L"QVP", 0x1402, 0), true, true};
    std::vector<DisplayMonitor> externals;
    for (unsigned i = 0; i < externalMonitors; ++i)
        externals.push_back(DisplayMonitor{
            L"DEL40" + std::to_wstring(10 + i), L"5&1b7f3a2&0&UID" + std::to_wstring(1048848 + i),
            MakeEdid(L"DEL", static_cast<std::uint16_t>(0x4010 + i), 7000 + i), true, false});
    std::vector<DisplayAdapter> adapters;
    std::uint32_t topology = DISPLAYCONFIG_TOPOLOGY_INTERNAL;
    if (externals.empty()) {
        adapters.push_back(Adapter(kOn | DISPLAY_DEVICE_PRIMARY_DEVICE, 1920, 1080, 0));
        adapters.back().monitors.push_back(panel);
    } else if (layout == DesktopLayout::Duplicate) {
        adapters.push_back(
            Adapter(kOn | DISPLAY_DEVICE_PRIMARY_DEVICE | DISPLAY_DEVICE_MODESPRUNED, 1920, 1080, 0));
        adapters.back().monitors.push_back(panel);
        for (auto& e : externals)
            adapters.back().monitors.push_back(e);
        topology = DISPLAYCONFIG_TOPOLOGY_CLONE;
    } else if (layout == DesktopLayout::Extend) {
        adapters.push_back(Adapter(kOn | DISPLAY_DEVICE_PRIMARY_DEVICE, 1920, 1080, 0));
        adapters.back().monitors.push_back(panel);
        // Extend places externals right of the panel: with two externals they sit at x = 1920 and
        // x = 3600.
        std::int32_t x = 1920;
        for (auto& e : externals) {
            adapters.push_back(Adapter(kOn, 1680, 1050, x));
            adapters.back().monitors.push_back(e);
            x += 1680;
        }
        topology = DISPLAYCONFIG_TOPOLOGY_EXTEND;
    } else {
        // The panel stays on an adapter off the desktop, and the first external becomes primary at
        // x = 0.
        panel.active = false;
        adapters.push_back(Adapter(0, 1920, 1080, 0));
        adapters.back().monitors.push_back(panel);
        std::uint32_t flags = kOn | DISPLAY_DEVICE_PRIMARY_DEVICE;
        std::int32_t x = 0;
        for (auto& e : externals) {
            adapters.push_back(Adapter(flags, 1680, 1050, x));
            adapters.back().monitors.push_back(e);
            flags = kOn;
            x += 1680;
        }
        topology = DISPLAYCONFIG_TOPOLOGY_EXTERNAL;
    }
    adapters.push_back(Adapter(0, 0, 0, 0));
    SetDisplays(std::move(adapters), topology);
}

// Builds a 128-byte EDID block with the fixed header, packed vendor letters, little-endian product
// and serial, and fixed fields.
std::vector<std::uint8_t> MakeEdid(std::wstring_view vendor, std::uint16_t product, std::uint32_t serial) {
    std::vector<std::uint8_t> e(128, 0);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(e.data(), header, 8);
    auto letter = [&](std::size_t i) -> unsigned {
        return i < vendor.size() ? (vendor[i] - L'A' + 1) & 0x1F : 0;
    };
    // Each letter takes 5 bits counted from 'A' = 1, and missing letters give 0: "ABC" gives 1091
    // (0x0443), stored as 0x04 then 0x43.
    unsigned id = (letter(0) << 10) | (letter(1) << 5) | letter(2);
    e[8] = static_cast<std::uint8_t>(id >> 8);
    e[9] = static_cast<std::uint8_t>(id);
    e[10] = static_cast<std::uint8_t>(product);
    e[11] = static_cast<std::uint8_t>(product >> 8);
    for (int i = 0; i < 4; ++i)
        e[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    e[16] = 12;          // week of manufacture
    e[17] = 2013 - 1990; // year of manufacture
    e[18] = 1;           // EDID 1.4
    e[19] = 4;
    e[20] = 0xA5; // digital input, 8 bits per colour, DisplayPort
    e[21] = 34;   // 34 x 19 cm
    e[22] = 19;
    e[23] = 120; // gamma 2.2
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i)
        sum += e[i];
    // The last byte makes all 128 bytes sum to 0 modulo 256: a sum of 0x2F3 over the first 127
    // bytes gives 256 - 0xF3 = 0x0D.
    e[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    return e;
}

// The EDID of the first internal monitor in adapter order; empty when there is none.
std::vector<std::uint8_t> InternalPanelEdid() {
    Locked l;
    for (const auto& a : l.s.adapters)
        for (const auto& m : a.monitors)
            if (m.internal)
                return m.edid;
    return {};
}

void SetDisplayConfigFunctionsPresent(bool present) {
    RegisterDisplayConfigFunctions(present);
}

void ScriptDisplayChangeAnswers(std::vector<std::int32_t> answers) {
    Locked l;
    // Replaces any answers still queued.
    l.s.scripted.assign(answers.begin(), answers.end());
}

std::vector<DisplayChangeCall> DisplayChangeCalls() {
    Locked l;
    // Returns a copy, so the caller can keep it while calls go on.
    return l.s.calls;
}

} // namespace sim
