// The wireless event source the service creates: the device-manager document and the service's device
// events.
#include "WirelessEvent.h"

#include "BrenlowStringSets.h"
#include "VoskPolicy.h"

#include <BrenlowEventNames.h>
#include <BrenlowTrace.h>
#include <atlbase.h>
#include <comdef.h>
#include <qvlog.h>

#include <algorithm>
#include <cwctype>
#include <exception>
#include <optional>

using Qv::Shared::Error;
using Qv::Shared::Verbose;

// Shared by every instance; the constructor builds it once, under s_WirelessEventLock, when it is
// still empty.
CComBSTR WirelessPlusDMEvent::s_bsDeviceNodeXPath;

namespace {

// The name of the registry set of remembered interface names; the constructor loads it, and a name
// is added to it after each match or change.
constexpr const wchar_t* kDeviceDbccSet = L"DeviceDbcc";

// The remembered names live only as long as the machine runs, as the reader's sets do.
constexpr DWORD kDeviceDbccOptions = REG_OPTION_VOLATILE;

// Lower-cases each character on its own, so two names can be compared without regard to case.
std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
    return text;
}

// The interface name of a device-interface block: read only within the block's size, and only when it ends
// inside it.
std::optional<std::wstring> InterfaceName(DEV_BROADCAST_HDR* header) {
    // A block above 64 KiB, or one smaller than its header, is rejected before any of it is read
    // as an interface block.
    constexpr DWORD kMaxBlock = 64 * 1024;
    if (!header || header->dbch_size < sizeof(DEV_BROADCAST_HDR) || header->dbch_size > kMaxBlock ||
        header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return std::nullopt;
    const size_t nameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (header->dbch_size < nameAt + sizeof(wchar_t))
        return std::nullopt;
    auto* block = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    // For example, a block of nameAt + 10 bytes gives room 5; a name with no terminator in those 5
    // characters makes wcsnlen return 5, and the name is refused.
    const size_t room = (header->dbch_size - nameAt) / sizeof(wchar_t);
    const size_t length = wcsnlen(block->dbcc_name, room);
    if (length == room)
        return std::nullopt; // no terminator inside the block
    return std::wstring(block->dbcc_name, length);
}

// Logs only arrival, remove-complete and devnodes-changed events, plus query-remove when the
// policy traps port handle events.
void LogEventType(const char* fn, DWORD eventType, bool trapPorts) {
    switch (eventType) {
    case DBT_DEVICEARRIVAL:
        GetLog()->Write(Verbose, fn, L"Received DBT_DEVICEARRIVAL event.");
        break;
    case DBT_DEVICEREMOVECOMPLETE:
        GetLog()->Write(Verbose, fn, L"Received DBT_DEVICEREMOVECOMPLETE event.");
        break;
    case DBT_DEVNODES_CHANGED:
        GetLog()->Write(Verbose, fn, L"Received DBT_DEVNODES_CHANGED event.");
        break;
    case DBT_DEVICEQUERYREMOVE:
        if (trapPorts)
            GetLog()->Write(Verbose, fn, L"Received DBT_DEVICEQUERYREMOVE event.");
        break;
    default:
        break;
    }
}

} // namespace

// Sets the event name, root element and data mode, builds the shared device XPath, and seeds
// m_setDeviceDbcc from the volatile registry set.
WirelessPlusDMEvent::WirelessPlusDMEvent(SERVICE_STATUS_HANDLE hServiceStatus)
    : WirelessEvent(hServiceStatus) {
    static const char* const fn = "WirelessPlusDMEvent::WirelessPlusDMEvent";
    m_csEventName = kWirelessEventName;
    m_csRootElement = L"WirelessGlobalDeviceInfoOutput2";
    m_dwDataMode = 1;
    CriticalSectionLockHolder hold(s_WirelessEventLock);
    if (s_bsDeviceNodeXPath.Length() == 0) {
        CStringW path;
        // With the root "WirelessGlobalDeviceInfoOutput2" this gives
        // "/WirelessGlobalDeviceInfoOutput2/Output/Data/Devices/Device".
        path.Format(L"/%s/Output/Data/Devices/Device", m_csRootElement.GetString());
        s_bsDeviceNodeXPath = path.GetString();
    }
    m_setDevInstPaths.clear();
    m_setDeviceDbcc.clear();
    CRegKey key;
    HRESULT hr = Brenlow::OpenCachedRegistryKey(&key, kDeviceDbccOptions, kDeviceDbccSet);
    if (FAILED(hr)) {
        GetLog()->Write(Error, fn, L"RegHelper::CreateRegistryKey failed, hr: 0x%08lX", hr);
    } else {
        std::set<std::wstring> members;
        hr = Brenlow::CopyRegToSetI(key, members);
        if (FAILED(hr))
            GetLog()->Write(Error, fn, L"CopyRegToSetI failed, hr: 0x%08lX", hr);
        // The copied members are added even after CopyRegToSetI reports a failure, which is only
        // logged.
        m_setDeviceDbcc.insert(members.begin(), members.end());
        key.Close();
    }
}

WirelessPlusDMEvent::~WirelessPlusDMEvent() noexcept(false) {
    // No forcing thread and no feed of the keeper may reach this object's operations once it is being torn
    // down: they are ended (a radio notice in flight returned) while the object is still whole.
    EndSourceThreads();
    // The sets are cleared under the shared lock, as the event handlers use them under it too.
    CriticalSectionLockHolder hold(s_WirelessEventLock);
    m_setDevInstPaths.clear();
    m_setDeviceDbcc.clear();
}

// Returns the static string's own BSTR through CComBSTR's conversion; the caller does not own it
// and must not free it.
BSTR WirelessPlusDMEvent::GetDeviceNodeXPath() {
    return s_bsDeviceNodeXPath;
}

// Turns any exception from the base raise into an HRESULT: a _com_error gives its own code,
// anything else gives E_UNEXPECTED.
HRESULT WirelessPlusDMEvent::InvokeOnEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "WirelessPlusDMEvent::InvokeOnEvent";
    try {
        return WirelessEvent::InvokeOnEvent(eventId, eventName);
    } catch (const _com_error& e) {
        GetLog()->Write(Error, fn, L"Caught _com_error!");
        return e.Error();
    } catch (const std::exception& e) {
        GetLog()->Write(Error, fn, L"Caught '%hs' Exception!  Returning E_UNEXPECTED", e.what());
    } catch (...) {
        GetLog()->Write(Error, fn, L"Caught '%s' Exception!  Returning E_UNEXPECTED", L"...");
    }
    return E_UNEXPECTED;
}

// First looks for a device this source already knows: the interface name is checked against the
// remembered names, then against the keeper's instance paths. A match raises the event at once.
// Otherwise, or when that raise fails, the event goes to OnEventNotify2, unless the reading failed
// or a devnodes-changed event was filtered out.
HRESULT WirelessPlusDMEvent::OnEventNotify(DWORD eventType, DEV_BROADCAST_HDR* eventData) {
    static const char* const fn = "WirelessPlusDMEvent::OnEventNotify";
    // The device event is always answered S_OK; hr is the result of its handling, which is only logged.
    HRESULT answer = S_OK;
    CBrenlowFunctionTrace trace(fn, &answer);
    const bool trapPorts = SPolicy::TrapComPortHandleEvents() != FALSE;
    LogEventType(fn, eventType, trapPorts);
    auto keeper = Keeper();
    // Without a keeper nothing is examined, and the event is still answered S_OK.
    if (!keeper)
        return answer;
    HRESULT hr = S_OK;
    try {
        bool examine = true; // go on to the keeper's examination
        bool found = false;
        std::wstring name;
        {
            CriticalSectionLockHolder hold(s_WirelessEventLock);
            std::set<std::wstring> paths;
            // The instance paths are refreshed from the reader on each event; if they cannot be
            // read, the event is neither matched nor examined.
            hr = keeper->Reader().CopyTypeToSet(0, &paths);
            if (FAILED(hr)) {
                GetLog()->Write(Error, fn, L"CopyTypeToSet failed, hr: 0x%08lX", hr);
                examine = false;
            } else {
                m_setDevInstPaths.clear();
                m_setDevInstPaths.insert(paths.begin(), paths.end());
                std::optional<std::wstring> dbcc;
                if (eventType == DBT_DEVICEARRIVAL || eventType == DBT_DEVICEREMOVECOMPLETE ||
                    eventType == DBT_DEVNODES_CHANGED)
                    dbcc = InterfaceName(eventData);
                if (dbcc) {
                    name = *dbcc;
                    GetLog()->Write(Verbose, fn, L"DbccName: %s", name.c_str());
                    bool go = true;
                    // A devnodes-changed event goes on only when the policy allows it and its name
                    // is the VORE 1 interface or contains the VORE 1 pseudo PNP id.
                    if (eventType == DBT_DEVNODES_CHANGED) {
                        if (!SPolicy::FireOn_DBT_DEVNODES_CHANGED()) {
                            GetLog()->Write(Verbose, fn, L"Ignoring DBT_DEVNODES_CHANGED event");
                            go = examine = false;
                        } else if (_wcsicmp(name.c_str(), WIRELESSDEVICEDATA_VORE_1_DBCC) == 0) {
                            GetLog()->Write(Verbose, fn, L"Found WIRELESSDEVICEDATA_VORE_1_DBCC");
                        } else if (name.find(WIRELESSDEVICEDATA_VORE_1_PSEUDO_PNPID) != std::wstring::npos) {
                            GetLog()->Write(Verbose, fn, L"Found WIRELESSDEVICEDATA_VORE_1_PSEUDO_PNPID");
                        } else {
                            GetLog()->Write(Verbose, fn, L"DBT_DEVNODES_CHANGED for non-VORE 1");
                            go = examine = false;
                        }
                    }
                    if (go) {
                        GetLog()->Write(Verbose, fn, L"Preparing to examine remembered devices");
                        if (m_setDeviceDbcc.count(name)) {
                            GetLog()->Write(Verbose, fn, L"Found a remembered device, %s", name.c_str());
                            found = true;
                        } else {
                            GetLog()->Write(Verbose, fn, L"Did NOT find a remembered device");
                            std::replace(name.begin(), name.end(), L'#', L'\\');
                            // Instance paths are kept lower-cased, the system reports them in upper case.
                            const std::wstring lowered = Lower(name);
                            for (const std::wstring& path : m_setDevInstPaths) {
                                // Empty paths are skipped, since an empty string would be found in
                                // every name.
                                if (!path.empty() && lowered.find(Lower(path)) != std::wstring::npos) {
                                    GetLog()->Write(Verbose, fn, L"Found DevInstPath '%s' for DbccName '%s'",
                                                    path.c_str(), name.c_str());
                                    found = true;
                                    break;
                                }
                            }
                            if (!found)
                                GetLog()->Write(Verbose, fn, L"Failed to find a device match at all.");
                        }
                    }
                }
            }
        }
        if (found) {
            GetLog()->Write(Verbose, fn, L"bFound YES: %s", name.c_str());
            // The name is added here only to the registry set, not to m_setDeviceDbcc;
            // OnEventNotify2 adds it to both.
            Brenlow::AddCachedRegistryEntry(kDeviceDbccSet, kDeviceDbccOptions, name);
            // The keeper does not examine this event, but follows it before the raise: the document then
            // tells the radio state read afresh, and a port let go of is watched again.
            keeper->FollowDeviceEvent(eventType);
            // The keeper reference is dropped before the raise; OnEventNotify2 takes its own
            // reference.
            keeper.reset();
            hr = InvokeOnEvent(0, CComBSTR(m_csEventName.GetString()));
            GetLog()->Write(Verbose, fn, L"InvokeOnEvent result. hr: 0x%08lX", hr);
            // A matched device is examined further only when its raise failed.
            examine = FAILED(hr);
        }
        keeper.reset();
        if (examine)
            hr = OnEventNotify2(eventType, eventData);
    } catch (const _com_error& e) {
        hr = e.Error();
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    GetLog()->Write(Verbose, fn, L"HRESULT after try block: hr:%08lX", hr);
    return answer;
}

// Hands the port release to the keeper when there is one; with no keeper it does nothing.
void WirelessPlusDMEvent::LetGoOfComPort(DWORD eventType, const DEV_BROADCAST_HDR* eventData) {
    if (auto keeper = Keeper())
        keeper->LetGoOfComPort(eventType, eventData);
}

// Has the keeper examine the event, then decides from the keeper's change map, or else from a
// changed COM port, whether to raise the event. Returns E_FAIL when no keeper exists or nothing
// changed, and otherwise the result of the raise.
HRESULT WirelessPlusDMEvent::OnEventNotify2(DWORD eventType, DEV_BROADCAST_HDR* eventData) {
    static const char* const fn = "WirelessPlusDMEvent::OnEventNotify2";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    const bool trapPorts = SPolicy::TrapComPortHandleEvents() != FALSE;
    LogEventType(fn, eventType, trapPorts);
    auto keeper = Keeper();
    if (!keeper)
        return hr = E_FAIL;
    // Empty when the block has no valid interface name; such an event can still be raised, but no
    // name is remembered.
    const std::wstring name = InterfaceName(eventData).value_or(L"");
    {
        CriticalSectionLockHolder hold(s_WirelessEventLock);
        // A port left from an earlier event is cleared first, so the raise below never reports it
        // again.
        m_csComPortRequestingRemoval.Empty();
        m_dwComPortEventThread = 0;
    }
    // The keeper examines the event outside the source's lock; it refills its change map.
    keeper->OnDeviceChange(eventType, eventData);
    bool changed = false;
    bool portRemoval = false;
    // A copy is taken, so the map is read after the keeper reference is released.
    const Brenlow::WirelessChangeMap map = keeper->ChangeMap();
    // A changed COM port is checked only when the keeper recorded no radio change, and only while
    // the policy traps port handle events.
    if (map.empty()) {
        if (trapPorts) {
            CStringW port;
            keeper->GetComPortChanged(&port);
            if (!port.IsEmpty()) {
                changed = portRemoval = true;
                CriticalSectionLockHolder hold(s_WirelessEventLock);
                m_csComPortRequestingRemoval = port;
                // The port and the id of the thread reporting it are stored together under the
                // lock.
                m_dwComPortEventThread = GetCurrentThreadId();
            }
        }
    } else {
        for (const auto& [tech, records] : map)
            for (const auto& [id, record] : records)
                changed = changed || record.USBDeviceNotice || record.NetworkDeviceNotice ||
                          record.ComPortDeviceNotice;
    }
    keeper.reset();
    // Stays E_FAIL when nothing changed, since no event is raised then.
    hr = E_FAIL;
    if (changed) {
        if (!name.empty()) {
            {
                CriticalSectionLockHolder hold(s_WirelessEventLock);
                m_setDeviceDbcc.insert(name);
            }
            Brenlow::AddCachedRegistryEntry(kDeviceDbccSet, kDeviceDbccOptions, name);
        }
        // A port removal is raised with the COM-port removal event id, and every other change with
        // id 0.
        hr = InvokeOnEvent(portRemoval ? WIRELESS_COMPORT_REMOVAL_EVENT_ID : 0,
                           CComBSTR(m_csEventName.GetString()));
        GetLog()->Write(Verbose, fn, L"InvokeOnEvent result. hr: 0x%08lX", hr);
    }
    if (portRemoval) {
        // The port was reported with the event that named it; later events do not name it again.
        CriticalSectionLockHolder hold(s_WirelessEventLock);
        m_csComPortRequestingRemoval.Empty();
        m_dwComPortEventThread = 0;
    }
    return hr;
}
