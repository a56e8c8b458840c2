// The Native Wi-Fi radio watcher: loads wlanapi.dll at run time, finds the embedded WLAN adapter by its PNP
// id (through WMI), keeps whether its radio is off in software and calls its owner when that changes.
#pragma once

#include "Event.h"

#include <atlstr.h>
#include <qvlocks.h>
#include <windows.h>
#include <wlanapi.h>

#include <atomic>
#include <mutex>

namespace Brenlow {

class CNativeWiFiState {
public:
    explicit CNativeWiFiState(DWORD base);
    virtual ~CNativeWiFiState();
    CNativeWiFiState(const CNativeWiFiState&) = delete;
    CNativeWiFiState& operator=(const CNativeWiFiState&) = delete;

    HRESULT SetWLANPNPID(const CStringW* pnpId);
    // Registers for radio notices (registering does not wait for notices); refused once the watcher is
    // retired. The radio state is read afresh first: radioChanged (when given) tells whether it differs from
    // the state known before, which is what the last document said (a change while the adapter was gone
    // sends no notice).
    BOOL EnableNativeWiFiEvents(CEventerIntf* pEventerIntf, bool* radioChanged = nullptr);
    // Closes the gate at once, then unregisters, which waits for a notice in flight: never call it under a
    // lock that a notice takes, nor from inside one of this watcher's notices.
    void DisableNativeWiFiEvents();
    // Closes the gate alone (no wait): notices stop reaching the owner at once; the registration stays until
    // DisableNativeWiFiEvents or the destructor, which run where no lock of a notice's road is held.
    void CloseGate() { m_bGateOpen = false; }
    // Closes the gate for good: the watcher is never registered again. Answers whether a registration is
    // left, whose waiting unregistration (DisableNativeWiFiEvents or the destructor) is still to come.
    bool Retire();
    BOOL FindEmbeddedWiFiAdapter();
    // Whether Native Wi-Fi lists the embedded adapter now (it does not while its device is disabled or
    // gone); an adapter not found yet is looked for.
    bool AdapterListed();
    bool DetermineEmbeddedWiFiAdapterSettingsGUID(CStringW* out);
    DWORD UpdateRadioState();

    static VOID WINAPI NotifCallback(PWLAN_NOTIFICATION_DATA data, PVOID context);

    bool IsOpened() const { return m_bNWOpened; }
    bool IsRadioDisabled() const { return m_bRadioDisabled; }
    bool AreNotificationsRegistered() const { return m_bNotificationsRegistered; }

private:
    // The embedded adapter's interface GUID, read under the state lock.
    GUID AdapterGuid();
    // Whether Native Wi-Fi lists an interface with this GUID now.
    bool Lists(const GUID& guid);

    using PfnWlanOpenHandle = DWORD(WINAPI*)(DWORD, PVOID, PDWORD, PHANDLE);
    using PfnWlanRegisterNotification = DWORD(WINAPI*)(HANDLE, DWORD, BOOL, WLAN_NOTIFICATION_CALLBACK, PVOID,
                                                       PVOID, PDWORD);
    using PfnWlanEnumInterfaces = DWORD(WINAPI*)(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST*);
    using PfnWlanQueryInterface = DWORD(WINAPI*)(HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*,
                                                 PWLAN_OPCODE_VALUE_TYPE);
    using PfnWlanFreeMemory = VOID(WINAPI*)(PVOID);
    using PfnWlanCloseHandle = DWORD(WINAPI*)(HANDLE, PVOID);

    std::atomic<bool> m_bRadioDisabled{false};
    std::atomic<bool> m_bNWOpened{false};
    HMODULE m_hWlanApi = nullptr;
    PfnWlanOpenHandle m_pfnWlanOpenHandle = nullptr;
    PfnWlanRegisterNotification m_pfnWlanRegisterNotification = nullptr;
    PfnWlanEnumInterfaces m_pfnWlanEnumInterfaces = nullptr;
    PfnWlanQueryInterface m_pfnWlanQueryInterface = nullptr;
    PfnWlanFreeMemory m_pfnWlanFreeMemory = nullptr;
    PfnWlanCloseHandle m_pfnWlanCloseHandle = nullptr;
    DWORD m_base = 0;
    HANDLE m_hClient = nullptr;
    // The state lock guards the adapter's identity (read by notices, written by the owner's threads) and the
    // retired flag with the registration it decides (the registration is made under it, which does not wait).
    // A leaf lock: no other lock is taken while it is held, and it is never held while calling out to the
    // owner or across an unregistration, which waits for a notice in flight that takes this lock.
    qv::Mutex m_StateLock;
    CStringW m_WLANPNPID QV_GUARDED_BY(m_StateLock);
    GUID m_EmbeddedAdapterGuid QV_GUARDED_BY(m_StateLock){};
    bool m_bRetired QV_GUARDED_BY(m_StateLock) = false;
    std::atomic<bool> m_bAdapterFound{false};
    std::atomic<bool> m_bNotificationsRegistered{false};
    std::atomic<CEventerIntf*> m_pEventerIntf{nullptr};
    // Open while notices may reach the owner; closed before unregistering so a switch-off takes at once.
    std::atomic<bool> m_bGateOpen{false};
};

} // namespace Brenlow
