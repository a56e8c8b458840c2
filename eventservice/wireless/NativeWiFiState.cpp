// The Native Wi-Fi radio watcher.
#include "NativeWiFiState.h"

#include "WmiData.h"

#include <BrenlowEventNames.h>
#include <BrenlowTrace.h>
#include <atlbase.h>
#include <combaseapi.h>
#include <qvlog.h>

#include <string>

using Qv::Shared::Verbose;

namespace Brenlow {

namespace {

// A PNP id as the start of a WQL LIKE pattern: its own wildcard characters taken literally.
std::wstring LikePrefix(const wchar_t* pnpId) {
    // Builds a WQL LIKE pattern that matches any id starting with pnpId. It wraps '[', '_' and '%'
    // in brackets so LIKE reads them as literal characters, and copies every other character
    // unchanged. For example, "PCI\VEN_8086" becomes "PCI\VEN[_]8086%".
    std::wstring out;
    for (const wchar_t* c = pnpId; *c; ++c) {
        if (*c == L'[')
            out += L"[[]";
        else if (*c == L'_')
            out += L"[_]";
        else if (*c == L'%')
            out += L"[%]";
        else
            out.push_back(*c);
    }
    // The single trailing unbracketed '%' is the only wildcard, so the query matches by prefix.
    return out + L"%";
}

// Resolves an export to the function-pointer type F. A missing export comes back as null, which
// the constructor checks for all six pointers at once.
template <class F> F Proc(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

} // namespace

// Each failed stage logs and returns early, leaving m_bNWOpened false. The methods that test that
// flag then do nothing. A failed lookup still leaves the library loaded, and the destructor frees
// it.
CNativeWiFiState::CNativeWiFiState(DWORD base) : m_base(base) {
    static const char* const fn = "Brenlow::CNativeWiFiState::CNativeWiFiState";
    m_hWlanApi = LoadLibraryW(L"wlanapi.dll");
    if (!m_hWlanApi) {
        GetLog()->Write(Verbose, fn, L"LoadLibrary(wlanapi.dll) FAILED. Error: %d.", GetLastError());
        return;
    }
    m_pfnWlanOpenHandle = Proc<PfnWlanOpenHandle>(m_hWlanApi, "WlanOpenHandle");
    m_pfnWlanRegisterNotification = Proc<PfnWlanRegisterNotification>(m_hWlanApi, "WlanRegisterNotification");
    m_pfnWlanEnumInterfaces = Proc<PfnWlanEnumInterfaces>(m_hWlanApi, "WlanEnumInterfaces");
    m_pfnWlanQueryInterface = Proc<PfnWlanQueryInterface>(m_hWlanApi, "WlanQueryInterface");
    m_pfnWlanFreeMemory = Proc<PfnWlanFreeMemory>(m_hWlanApi, "WlanFreeMemory");
    m_pfnWlanCloseHandle = Proc<PfnWlanCloseHandle>(m_hWlanApi, "WlanCloseHandle");
    if (!m_pfnWlanOpenHandle || !m_pfnWlanRegisterNotification || !m_pfnWlanEnumInterfaces ||
        !m_pfnWlanQueryInterface || !m_pfnWlanFreeMemory || !m_pfnWlanCloseHandle) {
        GetLog()->Write(Verbose, fn, L"Function pointer allocation FAILED.");
        return;
    }
    DWORD negotiated = 0;
    // The handle only counts as open when the call succeeds and also returns a non-null handle.
    // The negotiated version is not used afterwards.
    DWORD error = m_pfnWlanOpenHandle(WLAN_API_VERSION_2_0, nullptr, &negotiated, &m_hClient);
    if (error == ERROR_SUCCESS && m_hClient)
        m_bNWOpened = true;
    else
        GetLog()->Write(Verbose, fn, L"m_pfnWlanOpenHandle FAILED. Error: %d.", static_cast<int>(error));
}

// The order matters. Notifications are unregistered first, because they carry this object as
// context and the unregistration waits for a notice in flight. The client handle is closed next,
// and the library is freed last, because every m_pfn pointer points into it.
CNativeWiFiState::~CNativeWiFiState() {
    {
        qv::MutexLock guard(m_StateLock);
        m_WLANPNPID.Empty();
    }
    DisableNativeWiFiEvents();
    if (m_bNWOpened && m_hClient)
        m_pfnWlanCloseHandle(m_hClient, nullptr);
    if (m_hWlanApi)
        FreeLibrary(m_hWlanApi);
    m_hWlanApi = nullptr;
    m_hClient = nullptr;
    m_bNWOpened = false;
}

// Null or empty ids are refused. An empty m_WLANPNPID therefore means no id was ever set, and
// FindEmbeddedWiFiAdapter treats that as no adapter named.
HRESULT CNativeWiFiState::SetWLANPNPID(const CStringW* pnpId) {
    if (!pnpId || pnpId->IsEmpty())
        return E_INVALIDARG;
    qv::MutexLock guard(m_StateLock);
    m_WLANPNPID = *pnpId;
    return S_OK;
}

// The id is copied under the state lock, and the WMI query then runs outside it. The result is
// true only when both the query and the GUID read succeed; a null out leaves hr at E_POINTER.
bool CNativeWiFiState::DetermineEmbeddedWiFiAdapterSettingsGUID(CStringW* out) {
    static const char* const fn = "Brenlow::CNativeWiFiState::DetermineEmbeddedWiFiAdapterSettingsGUID";
    HRESULT hr = E_POINTER;
    bool ok = false;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& line) { line(L"hr: 0x%08lX, bRet: %s", hr, BoolText(ok)); });
    if (out) {
        CStringW pnpId;
        {
            qv::MutexLock guard(m_StateLock);
            pnpId = m_WLANPNPID;
        }
        QVVOSK::Common::Win32_NetworkAdapter adapter(L"PNPDeviceID", LikePrefix(pnpId).c_str(), L"LIKE");
        hr = adapter.RetrieveData();
        if (SUCCEEDED(hr))
            hr = adapter.Guid(*out);
        ok = SUCCEEDED(hr);
    }
    return ok;
}

// Needs an open handle, a set PNP id, and a non-empty GUID text that parses. The parsed GUID is
// stored even when WLAN does not list it, but m_bAdapterFound is set only when Lists finds it.
// This method never clears m_bAdapterFound.
BOOL CNativeWiFiState::FindEmbeddedWiFiAdapter() {
    static const char* const fn = "Brenlow::CNativeWiFiState::FindEmbeddedWiFiAdapter";
    BOOL found = FALSE;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& line) { line(L"bRet: %s", BoolText(found)); });
    bool named = false;
    {
        qv::MutexLock guard(m_StateLock);
        named = !m_WLANPNPID.IsEmpty();
    }
    CStringW guidText;
    if (m_bNWOpened && named && DetermineEmbeddedWiFiAdapterSettingsGUID(&guidText) && !guidText.IsEmpty()) {
        GUID guid{};
        if (SUCCEEDED(CLSIDFromString(guidText.GetString(), &guid))) {
            {
                qv::MutexLock guard(m_StateLock);
                m_EmbeddedAdapterGuid = guid;
            }
            if (Lists(guid)) {
                m_bAdapterFound = true;
                found = TRUE;
            }
        }
    }
    return found;
}

// Stops at the first interface whose GUID matches. Any list returned is freed with WlanFreeMemory,
// whether or not a match was found.
bool CNativeWiFiState::Lists(const GUID& guid) {
    bool listed = false;
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    if (m_pfnWlanEnumInterfaces(m_hClient, nullptr, &list) == ERROR_SUCCESS && list) {
        for (DWORD i = 0; i < list->dwNumberOfItems && !listed; ++i)
            listed = list->InterfaceInfo[i].InterfaceGuid == guid;
        m_pfnWlanFreeMemory(list);
    }
    return listed;
}

// Before the adapter is found, this attempts a full search. Afterwards it only re-lists the stored
// GUID, so a removed adapter reports false while m_bAdapterFound stays true.
bool CNativeWiFiState::AdapterListed() {
    if (!m_bNWOpened)
        return false;
    if (!m_bAdapterFound)
        return FindEmbeddedWiFiAdapter() != FALSE;
    return Lists(AdapterGuid());
}

// Reads the software radio state of every phy of the found adapter. The radio counts as disabled
// only when no phy is on: with two phys and one on, m_bRadioDisabled becomes false. Zero phys
// leave the flag as it was. The count is clamped to WLAN_MAX_PHY_INDEX so the loop stays inside
// PhyRadioState. Without a found adapter this returns ERROR_INVALID_DATA.
DWORD CNativeWiFiState::UpdateRadioState() {
    static const char* const fn = "Brenlow::CNativeWiFiState::UpdateRadioState";
    if (!m_bAdapterFound)
        return ERROR_INVALID_DATA;
    const GUID guid = AdapterGuid();
    DWORD size = 0;
    PVOID data = nullptr;
    DWORD ret = m_pfnWlanQueryInterface(m_hClient, &guid, wlan_intf_opcode_radio_state, nullptr, &size, &data,
                                        nullptr);
    if (ret == ERROR_SUCCESS && data) {
        auto* state = static_cast<WLAN_RADIO_STATE*>(data);
        const DWORD phys =
            state->dwNumberOfPhys < WLAN_MAX_PHY_INDEX ? state->dwNumberOfPhys : WLAN_MAX_PHY_INDEX;
        if (phys > 0) {
            bool anyOn = false;
            for (DWORD i = 0; i < phys; ++i)
                anyOn = anyOn || state->PhyRadioState[i].dot11SoftwareRadioState == dot11_radio_state_on;
            m_bRadioDisabled = !anyOn;
        }
        m_pfnWlanFreeMemory(data);
    }
    GetLog()->Write(Verbose, fn, L"dwRet: 0x%08lX", ret);
    return ret;
}

// *radioChanged is cleared first, so every early exit reports no change. A retired or unopened
// object returns FALSE without touching the gate.
BOOL CNativeWiFiState::EnableNativeWiFiEvents(CEventerIntf* pEventerIntf, bool* radioChanged) {
    static const char* const fn = "Brenlow::CNativeWiFiState::EnableNativeWiFiEvents";
    BOOL ok = FALSE;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& line) { line(L"bRet: %s", BoolText(ok)); });
    if (radioChanged)
        *radioChanged = false;
    bool retired = false;
    {
        qv::MutexLock guard(m_StateLock);
        retired = m_bRetired;
    }
    if (m_bNWOpened && !retired) {
        m_pEventerIntf = pEventerIntf;
        // Clearing the flag forces a fresh search, so a changed PNP id or a replaced adapter is
        // picked up.
        m_bAdapterFound = false;
        const bool before = m_bRadioDisabled;
        if (FindEmbeddedWiFiAdapter() && UpdateRadioState() == ERROR_SUCCESS) {
            if (radioChanged)
                *radioChanged = before != m_bRadioDisabled;
            // Registered and the gate opened under the state lock, so that a retirement meanwhile wins.
            qv::MutexLock guard(m_StateLock);
            if (m_bRetired) {
                ok = FALSE;
            } else if (m_bNotificationsRegistered) {
                ok = TRUE;
            } else if (m_pfnWlanRegisterNotification(m_hClient, WLAN_NOTIFICATION_SOURCE_MSM, FALSE,
                                                     &NotifCallback, this, nullptr,
                                                     nullptr) == ERROR_SUCCESS) {
                m_bNotificationsRegistered = true;
                ok = TRUE;
            }
            // The gate opens only when notifications are registered and the object has not been
            // retired.
            m_bGateOpen = ok != FALSE;
        } else {
            // If the adapter cannot be found or its radio state cannot be read, the gate closes.
            // Any existing registration stays in place, but the callback then drops every notice.
            m_bGateOpen = false;
        }
    }
    return ok;
}

// The gate is closed before unregistering, so notices arriving meanwhile are dropped at the
// callback's first check. The exchange lets only one caller unregister.
void CNativeWiFiState::DisableNativeWiFiEvents() {
    m_bGateOpen = false;
    bool registered = false;
    {
        qv::MutexLock guard(m_StateLock);
        registered = m_bNotificationsRegistered.exchange(false);
    }
    // Outside the state lock: the unregistration waits for a notice in flight, which takes that lock.
    if (m_bNWOpened && registered)
        m_pfnWlanRegisterNotification(m_hClient, WLAN_NOTIFICATION_SOURCE_NONE, FALSE, nullptr, nullptr,
                                      nullptr, nullptr);
}

// After this, EnableNativeWiFiEvents always returns FALSE. This does not unregister; it returns
// whether notifications are still registered.
bool CNativeWiFiState::Retire() {
    qv::MutexLock guard(m_StateLock);
    m_bRetired = true;
    m_bGateOpen = false;
    return m_bNotificationsRegistered;
}

// The GUID is copied under the lock because FindEmbeddedWiFiAdapter may write it from the
// notification thread.
GUID CNativeWiFiState::AdapterGuid() {
    qv::MutexLock guard(m_StateLock);
    return m_EmbeddedAdapterGuid;
}

// The context is the object passed at registration. Notices are dropped when data is null, the
// gate is closed, no adapter can be found, the GUID differs, the code is not a radio state change,
// or the radio state did not flip.
VOID WINAPI CNativeWiFiState::NotifCallback(PWLAN_NOTIFICATION_DATA data, PVOID context) {
    static const char* const fn = "Brenlow::CNativeWiFiState::NotifCallback";
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([](const auto& line) { line(L"Result: 0x%08lX", 0L); });
    if (!data || !context) {
        GetLog()->Write(Verbose, fn, L"ERROR. Data or context input is NULL.");
        return;
    }
    auto* self = static_cast<CNativeWiFiState*>(context);
    if (!self->m_bGateOpen)
        return;
    if (!self->m_bAdapterFound && !self->FindEmbeddedWiFiAdapter()) {
        GetLog()->Write(Verbose, fn, L"ERROR. FindEmbeddedWiFiAdapter FAILED to find any adapters.");
        return;
    }
    if (!(data->InterfaceGuid == self->AdapterGuid())) {
        GetLog()->Write(Verbose, fn, L"ERROR. WLAN GUIDs don't match.");
        return;
    }
    if (data->NotificationCode != wlan_notification_msm_radio_state_change) {
        GetLog()->Write(Verbose, fn,
                        L"pData->NotificationCode != wlan_notification_msm_radio_state_change, It is %d.",
                        static_cast<int>(data->NotificationCode));
        return;
    }
    // Only a transition of m_bRadioDisabled produces an event; a repeated state is logged and
    // ignored.
    const bool before = self->m_bRadioDisabled;
    self->UpdateRadioState();
    if (before == self->m_bRadioDisabled) {
        GetLog()->Write(Verbose, fn, L"bCurState: %d pThisPtr->m_bRadioDisabled: %d.", before ? 1 : 0,
                        self->m_bRadioDisabled ? 1 : 0);
        return;
    }
    CEventerIntf* owner = self->m_pEventerIntf;
    // The gate is checked again because it may have closed while the radio state was being
    // queried.
    if (owner && self->m_bGateOpen) {
        GetLog()->Write(Verbose, fn, L"ThreadId: %d", static_cast<int>(GetCurrentThreadId()));
        CComBSTR name;
        HRESULT hr =
            name.Append(self->m_base == 1 ? kWirelessEventName : L"Unknown wireless command/event name");
        if (FAILED(hr))
            GetLog()->Write(Verbose, fn, L"CComBSTR::Append error: 0x%08X", hr);
        owner->Invoke(1, name);
    }
}

} // namespace Brenlow
