// The wireless event source behind "Wireless.GlobalChanged.2.0": it owns the wireless state keeper, opens and
// closes its feeds, and whenever one of them fires it rebuilds the event document from the keeper's device
// document and raises it to the event container. WirelessPlusDMEvent adds the device events of the service.
#pragma once

#include "CriticalSectionLock.h"
#include "Event.h"
#include "WirelessDevicesState.h"

#include <Madxml.h>
#include <qvUniqueHandle.h>
#include <qvlocks.h>

#include <atlbase.h>
#include <atlstr.h>
#include <dbt.h>
#include <msxml2.h>
#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class WirelessEvent;

// What a forcing thread gets: its owner, the event name and the wait in ms. The thread frees it. An owner
// held by shared references is also named weakly: the thread holds a reference while it calls the owner, so
// that the owner is not deleted under the call (its last holder deletes it, the forcing thread too).
struct ForceWirelessEventArgs {
    WirelessEvent* pOwner = nullptr;
    std::weak_ptr<WirelessEvent> owner;
    bool bShared = false; // the owner is held by shared references
    CStringW csEventName;
    DWORD dwWait = 0;
    // Set, for a shared owner, once the wait is over and the thread takes its owner for the call.
    std::shared_ptr<std::atomic<bool>> pastWait = std::make_shared<std::atomic<bool>>(false);
};

class WirelessEvent : public Event, public std::enable_shared_from_this<WirelessEvent> {
public:
    explicit WirelessEvent(SERVICE_STATUS_HANDLE hServiceStatus);
    HRESULT InvokeOnEvent(DWORD eventId, const wchar_t* eventName) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    ~WirelessEvent() noexcept(false) override;
    using Event::OnResume;
    // Forces an event after dwWait ms, on a thread of its own.
    virtual HRESULT OnResume(DWORD dwWait);
    // An event 100 ms from now.
    virtual HRESULT ForceEvent();
    virtual BSTR GetDeviceNodeXPath() = 0;

    HRESULT Initialize();
    HRESULT Callback(const wchar_t* eventName);
    // The event document: built from the keeper's document (data empty) or from the text in data.
    HRESULT GetLatestData(VARIANT* data, bool bUseCache);
    HRESULT SetXmlDataValues2(const CStringW& changeData, VARIANT* data);
    HRESULT ValidateUpdateDocChanges(const CStringW& changeData, Qv::Shared::CMadXml& xml, bool* bGpsFound);
    HRESULT GetCurrentStateForTechType(IXMLDOMNode* node, bool* bCurrentState, INT32 techTypeCode,
                                       int iDeviceIndex);
    bool GetRadioState(INT32 techTypeCode);
    HRESULT AddRadioState(IXMLDOMDocument* doc, IXMLDOMNode* device, BSTR ns, INT32 techTypeCode);
    HRESULT AddComPortChangedNode(IXMLDOMDocument* doc, BSTR ns, const CStringW& port);

    static unsigned __stdcall ForceWirelessEvent(void* args);

    // Guards the remembered sets and the pending COM port of the sources and the first build of the device
    // node path (re-entrant for its owner), and serialises the event document builds: Callback holds it while
    // GetLatestData builds the document, which reads the keeper and may refresh the BIOS reading. Order:
    // taken after the keeper's event lock (a BIOS event or a radio notice reaches Callback with that lock
    // held); the BIOS reader's lock, the keeper's data guard and m_KeeperGuard are taken under it, and it is
    // never taken under any of them. Never held while raising the event to the container
    // (SendVoskNotification), while the keeper examines a device event, or while a thread of the source is
    // started or waited for.
    static CriticalSectionLock s_WirelessEventLock;

    // The keeper, or null while not started (shared: an event thread keeps it alive through its call).
    std::shared_ptr<Brenlow::CWirelessDevicesState> Keeper();
    // Takes the keeper out under m_KeeperGuard; the caller lets go of it after the guard.
    std::shared_ptr<Brenlow::CWirelessDevicesState> TakeKeeper();
    // The forcing threads still alive.
    size_t ForcingThreadCount();

    // Waits, at most timeoutMs, until every thread that a wireless source of the process started (forcing
    // threads, and the threads that let go of a stopped keeper's radio notices) has ended, also those that
    // outlive their source; the process or module ends only after them. True when all have ended.
    static bool WaitForSourceThreads(DWORD timeoutMs);

protected:
    HRESULT InitInfoServer();
    HRESULT StartNativeWiFi();
    HRESULT DestroyInfoServer();
    // Ends the forcing threads (stop signal, then a bounded wait); called by Stop and the destructors. A stop
    // does not wait for a thread that holds the shared source for its call.
    void EndForcingThreads(bool bForAStop);
    // What a destructor ends: the forcing threads, the keeper, then a bounded wait for this source's other
    // threads (not the calling one, which may be deleting the source itself).
    void EndSourceThreads();

    std::shared_ptr<Brenlow::CWirelessDevicesState> m_pWDevsState QV_GUARDED_BY(m_KeeperGuard);
    CStringW m_csEventName;
    CStringW m_csRootElement;
    DWORD m_dwDataMode = 1;
    CStringW m_csComPortRequestingRemoval; // under s_WirelessEventLock
    DWORD m_dwComPortEventThread = 0;      // the device event's thread that named it; under the same lock

private:
    // The steps of ValidateUpdateDocChanges: the COM port that the calling device event asks to have removed
    // (with "TrapComPortHandleEvents" on); the rewrite of one Device (index i in the document) and of its
    // CurrentState from live state.
    void AddPendingComPortNode(IXMLDOMDocument* doc, BSTR ns);
    void UpdateDeviceNode(IXMLDOMDocument* doc, BSTR ns, IXMLDOMNode* device, LONG i,
                          std::map<INT32, unsigned>& mapDevices, bool* bGpsFound);
    void RewriteCurrentState(IXMLDOMNode* device, INT32 code, unsigned index);

    // Lets go of a stopped keeper whose watcher is still registered for radio notices, on a thread of its
    // own: the unregistration waits for a notice in flight, which may hold the keeper and reach this
    // source, so it runs where no lock is held and keeps both alive until it returns.
    void RetireKeeper(std::shared_ptr<Brenlow::CWirelessDevicesState> keeper);
    static unsigned __stdcall RetireKeeperThread(void* args);

    // Guards the keeper pointer alone: held only to copy, take or set it; a keeper is never made, started,
    // ended or let go of under it, and no other lock is taken while it is held.
    qv::Mutex m_KeeperGuard;
    Qv::Shared::CScopedHandle m_hStopForcing; // the forcing threads' stop signal (manual reset)
};

// The Vore 1 WWAN module's network interface (interface 3 of the maker's USB composite device, under the
// NDIS LAN interface class). Placeholders: the instance and reference parts are not the maker's real ones.
inline constexpr const wchar_t* WIRELESSDEVICEDATA_VORE_1_DBCC =
    L"\\\\?\\usb#vid_f0e1&pid_1f1d&mi_03#6&2f0a7c3b&0&0003#{ad498944-762f-11d0-8dcb-00c04fc3358c}"
    L"\\{5c1e8f02-3d9a-4b6e-9e41-7a0c2d6b8f13}";
inline constexpr const wchar_t* WIRELESSDEVICEDATA_VORE_1_PSEUDO_PNPID = L"usb#vid_f0e1&pid_1f1d&mi_03";

// The event id of an event raised for a COM port that asks to be removed (it reaches only the log).
inline constexpr DWORD WIRELESS_COMPORT_REMOVAL_EVENT_ID = 0x83635287;

// Texts ordered without regard to case.
struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    }
};

class WirelessPlusDMEvent : public WirelessEvent {
public:
    explicit WirelessPlusDMEvent(SERVICE_STATUS_HANDLE hServiceStatus);
    ~WirelessPlusDMEvent() noexcept(false) override;
    HRESULT InvokeOnEvent(DWORD eventId, const wchar_t* eventName) override;
    BSTR GetDeviceNodeXPath() override;
    // A device event of the service, with the service's copy of its broadcast block (may be null).
    virtual HRESULT OnEventNotify(DWORD eventType, DEV_BROADCAST_HDR* eventData);
    HRESULT OnEventNotify2(DWORD eventType, DEV_BROADCAST_HDR* eventData);
    // A device event as the service's control handler takes it, before it is queued: a watched COM port
    // that asks to be removed is let go of before the request is answered (see
    // CWirelessDevicesState::LetGoOfComPort); the event itself is handled later by OnEventNotify.
    void LetGoOfComPort(DWORD eventType, const DEV_BROADCAST_HDR* eventData);

protected:
    static CComBSTR s_bsDeviceNodeXPath;
    std::set<std::wstring, NoCaseLess> m_setDevInstPaths; // under s_WirelessEventLock
    std::set<std::wstring, NoCaseLess> m_setDeviceDbcc;   // under s_WirelessEventLock
};
