// The wireless state keeper: the BIOS wireless reader, the Native Wi-Fi watcher and what the device manager
// says of each radio (installed, disabled, ids, names, driver key), with the change map of the last event
// and the two event entries that call the owner back.
#pragma once

#include "BIOSWireless2.h"
#include "CriticalSectionLock.h"
#include "Event.h"
#include "NativeWiFiState.h"

#include <atlstr.h>
#include <dbt.h>
#include <qvUniqueHandle.h>
#include <qvlocks.h>
#include <setupapi.h>
#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace Brenlow {

// What the device manager says of one radio.
struct TechnologyBlock {
    BOOL bSWInstalled = FALSE;
    BOOL bHWDisabled = FALSE;
    BYTE BusTypeCode = 0;
    CStringW PNPID;
    CStringW DevName;
    CStringW PortName;
    CStringW DeviceObjKey;
};

struct WirelessFindData {
    BYTE found[4] = {};
    BYTE wanted[4] = {};
    BYTE handled[4] = {};
};

// The GPS radio as the event source keeps it from the cache.
struct GpsCacheRecord {
    CStringW BusType, BusTypeCode, ButtonState, DeviceID, DeviceObjKey, DevName, F10State, PNPID, PortName,
        PowerSource, SubSystemID, SubVendorID, VendorID, WMIState, TechnologyType;
};

// The texts of the GPS radio's Device element in the wireless documents.
struct GpsDeviceText {
    std::wstring_view TechnologyType, BusType, VendorID, DeviceID, SubVendorID, SubSystemID, PowerSource,
        WMIState, F10State, ButtonState, PNPID, DevName, PortName;
};

// The GPS radio's Device element (a COM-port device of the device manager), with `state` ("on" or "off") as
// its current state and its device manager state; outside texts are escaped.
std::wstring GpsDeviceElement(const GpsDeviceText& gps, std::wstring_view state);

// The first hardware id of a device that the predicate accepts (empty when none).
CStringW PNPIDFromDeviceRegistry(HDEVINFO set, SP_DEVINFO_DATA* device,
                                 const std::function<bool(const wchar_t*)>& predicate);

class CWirelessDevicesState : public std::enable_shared_from_this<CWirelessDevicesState> {
public:
    CWirelessDevicesState();
    virtual ~CWirelessDevicesState();
    CWirelessDevicesState(const CWirelessDevicesState&) = delete;
    CWirelessDevicesState& operator=(const CWirelessDevicesState&) = delete;

    HRESULT Initialize(DWORD base);
    BOOL InitializeDevInfos();
    HRESULT SetBusTypeCodes();
    void GetWLANDevInfo();
    void GetBTDevInfo();
    void GetWWANDevInfo();
    void GetGPSDevInfo();
    BOOL DetermineSIMStatesActive();
    bool AnyDevice(int mode, BYTE busTypeCode);
    void InitializeInvokers(bool bBIOS, bool bNW);
    HRESULT GetNativeWiFiStatePtr(DWORD base);
    HRESULT ResetNativeWiFiStatePtr(DWORD base);
    HRESULT SetNativeWiFiStatePtr(DWORD base);
    // Takes the watcher out under the data guard and switches it off and closes it after the guard: waits for
    // a radio notice in flight, so never called under a lock of a notice's road nor inside a notice.
    void DestroyNativeWiFiStatePtr();
    // The keeper is being let go of: the Native Wi-Fi gate closes for good (no watcher is made or registered
    // any more), without a wait. Answers whether a registration is left for DestroyNativeWiFiStatePtr.
    bool RetireNativeWiFi();
    void DestroyMap();
    void Destroy();

    // The feeds (BIOS event 5 and Native Wi-Fi radio notices).
    HRESULT InvokeOnBIOSEvent(DWORD eventId, const wchar_t* eventName);
    // What a BIOS delivery holds while it calls the keeper: the keeper, when it is shared and its owner's
    // callback is shared too (the delivery then also holds the owner while it calls it), so that a stop
    // need not wait for a delivery in flight. Null otherwise: the stop then waits for it.
    std::shared_ptr<CWirelessDevicesState> GetOwner();
    HRESULT InvokeOnNWEvent(DWORD eventId, const wchar_t* eventName);
    HRESULT UpdateBIOSWirelessState(DWORD base);
    HRESULT CopyLatestData(DWORD base, VARIANT* out, bool bUseCache);

    // The feeds: BIOS event 5, Native Wi-Fi notices of the WLAN adapter and device notifications.
    void StartWirelessEvents(DWORD base, CEventerIntf* pEventerIntf, SERVICE_STATUS_HANDLE hRecipient,
                             const CStringW* sEventName);
    // Shuts the BIOS feed and closes the Native Wi-Fi gate (no wait: the registration goes later).
    void EndWirelessEvents();
    HRESULT RegisterNotification(HANDLE hRecipient, const GUID* classGuid);
    // Watches a COM port ("COM" and one to three digits) by the handle of its device, opened as "\\.\COMn".
    HRESULT RegisterNotification(HANDLE hRecipient, const CStringW* devicePath);

    // Device events of the service (one at a time, on its device-event worker). Each starts with an empty
    // change map, whether it is examined or not. A watched port's handle is closed when the port asks to be
    // removed (then reported once by GetComPortChanged) or goes without asking.
    void OnDeviceChange(DWORD eventType, DEV_BROADCAST_HDR* header);
    // The share of a handle event that cannot wait for the worker: a watched port that asks to be removed
    // (recorded for GetComPortChanged) or went is let go of at once. The service calls it from its control
    // handler, before it answers the query-remove; OnDeviceChange does it too (then it finds nothing left).
    void LetGoOfComPort(DWORD eventType, const DEV_BROADCAST_HDR* header);
    // What a device event brings whichever way the source takes it (examined here, or raised at once for a
    // remembered device): the Native Wi-Fi feed follows the embedded adapter (off while Native Wi-Fi does
    // not list it, on again once it does, with the radio state read afresh), and on an arrival a COM port
    // let go of for a safe removal is watched again once it opens. Answers whether the radio state read
    // afresh differs from the one the last document said. Runs on the device-event worker, under no lock
    // of a radio notice's road.
    bool FollowDeviceEvent(DWORD eventType);
    // Hands out the COM port that asked to be removed, once.
    HRESULT GetComPortChanged(CStringW* out);
    void OnNDISDeviceChange(const CStringW* classGuidText, const CStringW* deviceGuidText);
    void OnComPortDeviceChange(DWORD eventType, const CStringW* classGuidText,
                               const CStringW* deviceGuidText);
    void OnUSBDeviceChange(const CStringW* classGuidText, const CStringW* deviceGuidText);
    HRESULT SetupWirelessFindData(WirelessFindData* out, int busTypeCode, bool bWLANOnly);
    bool UpdateFoundStatus(const CStringW* hardwareId, WirelessFindData* data);
    HRESULT FindDevice(const CStringW* pnpId, DWORD* slotKey, CStringW* storedId);
    static HRESULT GetGuidFromDevicePath(const wchar_t* classGuidText, const wchar_t* devicePath,
                                         CStringW* out);

    // The GPS radio cache in the registry.
    HRESULT SaveRadioData();
    HRESULT LoadRadioData(INT32 technology, GpsCacheRecord* out);

    // Copies, each taken under the data guard.
    TechnologyBlock Block(INT32 tech);
    WirelessChangeMap ChangeMap();
    BIOSWireless2& Reader() { return m_BIOS; }
    // The watcher (null when none), shared: a watcher handed out stays valid while it is used.
    std::shared_ptr<CNativeWiFiState> NativeWiFiState();

private:
    // The BIOS step of a discovery: the technology's PNP id (three asks at most), port and friendly name.
    bool DiscoverFromBIOS(INT32 tech, TechnologyBlock& block);
    // The discovery of Bluetooth and WWAN: a walk of the interface class that the bus type chooses.
    void DiscoverByInterface(INT32 tech, const GUID& (*interfaceClass)(BYTE busTypeCode));
    // Files a device handler's change record (its technology and notice flag) under the data guard.
    void RecordChange(INT32 tech, bool WirelessChangeData::*notice, const CStringW& hardwareId);
    void CloseComPortLocked(const std::wstring& path) QV_REQUIRES(m_NotifyLock);
    // Switches the Native Wi-Fi feed off (the gate alone: no wait) or on; answers whether switching it on
    // found the radio state changed.
    bool SwitchNativeWiFiFeed(CNativeWiFiState& watcher, bool on);
    // Watches again the COM ports let go of for a safe removal that open now.
    void WatchComPortsAgain();
    HRESULT TakeStateFrom(INT32 tech, const std::wstring& pnpId, GpsCacheRecord* out);
    // Sets a field of a technology block under the data guard.
    void Update(INT32 tech, const std::function<void(TechnologyBlock&)>& change);
    TechnologyBlock& BlockLocked(INT32 tech) QV_REQUIRES(m_DataGuard);
    // Makes a watcher in place of the one there (handed back, to be let go of after the guard).
    HRESULT MakeNativeWiFiStateLocked(DWORD base, std::shared_ptr<CNativeWiFiState>* replaced)
        QV_REQUIRES(m_DataGuard);

    BIOSWireless2 m_BIOS;
    std::shared_ptr<CNativeWiFiState> m_pNWState QV_GUARDED_BY(m_DataGuard);
    TechnologyBlock m_WLAN QV_GUARDED_BY(m_DataGuard), m_Bluetooth QV_GUARDED_BY(m_DataGuard),
        m_WWAN QV_GUARDED_BY(m_DataGuard), m_GPS QV_GUARDED_BY(m_DataGuard);
    BOOL m_bWWANSIMActive QV_GUARDED_BY(m_DataGuard) = FALSE;
    WirelessChangeMap m_ChangeMap QV_GUARDED_BY(m_DataGuard);
    // Locks, taken in this order: m_EventLock, then the wireless event sources' lock (s_WirelessEventLock,
    // taken by the owner's callback that runs under m_EventLock), then the reader's lock inside m_BIOS;
    // m_NotifyLock and m_DataGuard are leaves (no other lock is taken while either is held).
    //
    // The event lock: held for the whole of a BIOS or Native Wi-Fi event entry, so that the two never
    // build the event data at the same time. The owner's callback (m_pEventerIntf) runs while it is held.
    CriticalSectionLock m_EventLock{0};
    // The notification lock: guards m_DevNotifyHandles, m_ComPortHandles and m_ComPortChanged. Device
    // notifications are registered and unregistered under it (neither waits for a notice in flight); no
    // callback runs while it is held.
    CriticalSectionLock m_NotifyLock{0};
    CEventerIntf* m_pEventerIntf = nullptr;
    // The owner of m_pEventerIntf's target, when that is shared (the BIOS delivery holds it for its call),
    // and whether it is.
    std::weak_ptr<void> m_wpEventerOwner QV_GUARDED_BY(m_DataGuard);
    bool m_bEventerShared QV_GUARDED_BY(m_DataGuard) = false;
    HRESULT m_hrBIOSInvoker = E_FAIL;
    HRESULT m_hrNWInvoker = E_FAIL;
    std::atomic<BOOL> m_bBIOSEventsStarted{FALSE};
    std::atomic<BOOL> m_bNWEventsStarted{FALSE}; // written by the start and the device-event worker
    BOOL m_bBiosInitialized = FALSE;
    TEventerIntf<CWirelessDevicesState> m_BIOSInvoker;
    TEventerIntf<CWirelessDevicesState> m_NWInvoker;
    DWORD m_base = 0;
    std::map<std::wstring, HDEVNOTIFY> m_DevNotifyHandles QV_GUARDED_BY(m_NotifyLock);
    std::map<std::wstring, Qv::Shared::CScopedHandle> m_ComPortHandles QV_GUARDED_BY(m_NotifyLock);
    CStringW m_ComPortChanged QV_GUARDED_BY(m_NotifyLock);
    // The ports let go of for a safe removal, to be watched again when they are back.
    std::set<std::wstring> m_ComPortsLetGo QV_GUARDED_BY(m_NotifyLock);
    // Destroy ended the device notifications: no port is watched any more.
    bool m_bNotificationsEnded QV_GUARDED_BY(m_NotifyLock) = false;
    // The service's status handle, with which the device notifications are registered.
    std::atomic<SERVICE_STATUS_HANDLE> m_hRecipient{nullptr};
    // The data guard: a leaf lock around single accesses to the blocks, the change map, m_bWWANSIMActive,
    // m_bNWRetired, the owner's hold and the watcher pointer (the watcher is also made under it). Never held
    // while calling out: not into the reader, the watcher's switch-off (which waits for a notice in flight)
    // or the owner.
    qv::Mutex m_DataGuard;
    bool m_bNWRetired QV_GUARDED_BY(m_DataGuard) = false;
};

} // namespace Brenlow
