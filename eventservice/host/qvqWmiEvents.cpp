// Brenlow's legacy BIOS-event registration.
#include "qvqWmiEvents.h"

#include "QvSharedFolder.h"
#include "BiosWmiEvents.h"
#include "BrenlowModule.h"

#include <BrenlowTrace.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>
#include <strsafe.h>

#include <cwchar>

using ATL::CRegKey;
using Qv::Shared::Error;
using Qv::Shared::Verbose;

OBJECT_ENTRY_AUTO(CLSID_qvqWmiEvents, CqvqWmiEvents)

namespace {

// Prepended to each registry name when it is copied into the table, so a stored entry reads
// "Global\<name>".
constexpr const wchar_t* kGlobalPrefix = L"Global\\";
// Size in characters of each name block; StringCchCopyW and StringCchCatW never write past it.
constexpr DWORD kNameBlockChars = 260;

// One event ID's list of names: next is the index of the next free entry, count the names stored
// and remaining the room left; qvqEnumerateRegisteredEvents moves all three together and
// InitEventIDArray resets them.
struct EventIdSlot {
    DWORD remaining = kLegacyNamesPerId;
    DWORD count = 0;
    DWORD next = 0;
    WCHAR* names[kLegacyNamesPerId] = {};
};

// Guarded by the module lock.
EventIdSlot s_EventIds[kLegacyEventIds];
// Nonzero from a successful qvqWmiSetupEvent until qvqWmiClearEvent; while set, a further setup
// request returns at once.
LONG s_lMonitoring = 0;
// Non-null only while the valves are open; a failed setup or a clear sets it back to null.
BiosWmiKitchen* s_pKitchen = nullptr;
// Non-null while a delayed restart is pending; the timer routine and qvqDeleteDelayedEventQueue
// each null it before deleting the queue, so the queue is deleted by one of them only.
HANDLE s_hTimerQueue = nullptr;
// The timer's parameter lives as long as the timer.
DWORD s_dwTimerParameter = 55;

// Why a method of the class may not act now: the service does not report that it runs, or its stop
// clean-up has begun. Under the module lock.
bool NotRunning(const char* fn) {
    // Both tests are needed: a service that still reports running but has begun its stop clean-up
    // is refused as well.
    DWORD state = _AtlModule.ReportedState();
    if (state == SERVICE_RUNNING && !_AtlModule.m_bStopping.load())
        return false;
    GetLog()->Write(Verbose, fn, L"Service is not running Try again: 0x%08lX", state);
    return true;
}

// Names a registry key name can be and that the sink's "Global\" name can hold: not empty, no backslash.
bool AcceptableName(const wchar_t* name) {
    // The caller has already refused a null pointer; an empty name or a name such as "a\b" is
    // refused, because the backslash would make it a path of keys.
    return *name != L'\0' && !std::wcschr(name, L'\\');
}

// The order matters: InitEventIDArray overwrites each slot with an empty one, so running it first
// would lose the pointers that FreeEventIDElements must release.
void RebuildTable() {
    FreeEventIDElements();
    InitEventIDArray();
    qvqEnumerateRegisteredEvents();
}

// A Win32 code becomes an HRESULT, for example ERROR_FILE_NOT_FOUND (2) gives 0x80070002.
HRESULT Win32Result(LONG code) {
    return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(code));
}

// The registration and unregistration of one name through the class.
template <class Work>
HRESULT RegistrationCall(const char* fn, const wchar_t* tooLongText, BSTR bstrEventName, ULONG dwEventID,
                         ULONG* pulRetCode, Work&& work) {
    HRESULT hr = S_OK;
    // hr is given to the trace by address, so the exit line reports whatever value the function
    // ends with.
    CBrenlowFunctionTrace trace(fn, &hr, L"dwEventID: %d, bstrEventName: %s, pulRetCode: %p", dwEventID,
                                bstrEventName ? bstrEventName : L"(null)", pulRetCode);
    // Checked before the lock is taken; neither pointer is touched in this case.
    if (!bstrEventName || !pulRetCode)
        return hr = E_INVALIDARG;
    try {
        // The lock is held across the state check, the registry change and the table rebuild, so
        // the table is never rebuilt while another registration is changing the registry.
        ModuleLockHolder hold;
        if (NotRunning(fn)) {
            hr = RPC_E_SERVERCALL_RETRYLATER;
        } else if (!AcceptableName(bstrEventName)) {
            hr = E_INVALIDARG;
        } else if (std::wcslen(bstrEventName) < kLegacyEventNameLimit) {
            LONG lRet = work(bstrEventName);
            hr = Win32Result(lRet);
            // Only a successful registry change rebuilds the table from the registry; *pulRetCode
            // mirrors the outcome as 0 or 1.
            if (SUCCEEDED(hr)) {
                RebuildTable();
                *pulRetCode = 0;
            } else {
                *pulRetCode = 1;
            }
        } else {
            *pulRetCode = 1;
            GetLog()->Write(Verbose, fn, tooLongText, bstrEventName);
        }
        GetLog()->Write(Verbose, fn, L"Event: %ws. dwEventID: %ld, hr:%08lX", bstrEventName, dwEventID, hr);
    } catch (const _com_error& e) {
        GetLog()->Write(Verbose, fn, L"Caught _com_error!");
        hr = e.Error();
    } catch (...) {
        GetLog()->Write(Verbose, fn, L"Caught '...' error.  Returning E_UNEXPECTED");
        hr = E_UNEXPECTED;
    }
    return hr;
}

} // namespace

// Only ulState 1 starts monitoring, and a repeated start returns S_OK without doing anything; any
// other value is refused with WBEM_E_INVALID_PARAMETER.
STDMETHODIMP CqvqWmiEvents::qvqMonitorEvents(ULONG ulState) {
    static const char* const fn = "CqvqWmiEvents::qvqMonitorEvents";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"ulState: %u", ulState);
    {
        ModuleLockHolder hold;
        if (NotRunning(fn)) {
            hr = RPC_E_SERVERCALL_RETRYLATER;
        } else if (ulState == 1) {
            hr = qvqWmiSetupEvent();
        } else {
            GetLog()->Write(Verbose, fn, L"failed. invalid parameter");
            hr = WBEM_E_INVALID_PARAMETER;
        }
    }
    return hr;
}

STDMETHODIMP CqvqWmiEvents::qvqRegisterEvent(BSTR bstrEventName, ULONG dwEventID, ULONG* pulRetCode) {
    return RegistrationCall("CqvqWmiEvents::qvqRegisterEvent", L"Event: %ws, Failed. too many characters",
                            bstrEventName, dwEventID, pulRetCode, [dwEventID](const wchar_t* name) {
                                // The registry key takes the name, and the ID is stored as its
                                // DWORD value.
                                return qvqRegisterBIOSEvent(dwEventID, name);
                            });
}

STDMETHODIMP CqvqWmiEvents::qvqUnRegisterEvent(BSTR bstrEventName, ULONG dwEventID, ULONG* pulRetCode) {
    // A successful unregistration rebuilds the table too, so the name is no longer pulsed.
    return RegistrationCall("CqvqWmiEvents::qvqUnRegisterEvent", L"Event: %ws, Failed. too many charaters",
                            bstrEventName, dwEventID, pulRetCode,
                            [](const wchar_t* name) { return qvqUnRegisterBIOSEvent(name); });
}

LONG qvqRegisterBIOSEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "qvqRegisterBIOSEvent";
    LONG lRet = ERROR_SUCCESS;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&lRet](const auto& out) { out(L"lRet: %ld", lRet); });
    if (!eventName)
        return lRet = E_INVALIDARG;
    GetLog()->Write(Verbose, fn, L"szKey: %s", kRegisteredEventsKey);
    CRegKey key, event;
    // Create opens a key that already exists, so registering a name a second time replaces its
    // stored ID. Each later step runs only if the one before it succeeded, and the first failing
    // code is returned.
    lRet = key.Create(HKEY_LOCAL_MACHINE, kRegisteredEventsKey, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS);
    if (lRet == ERROR_SUCCESS)
        lRet = event.Create(key, eventName, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    if (lRet == ERROR_SUCCESS)
        lRet = event.SetDWORDValue(kEventIdValue, eventId);
    return lRet;
}

LONG qvqUnRegisterBIOSEvent(const wchar_t* eventName) {
    static const char* const fn = "qvqUnRegisterBIOSEvent";
    LONG lRet = ERROR_SUCCESS;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&lRet](const auto& out) { out(L"lRet: %ld, ", lRet); });
    if (!eventName)
        return lRet = E_INVALIDARG;
    GetLog()->Write(Verbose, fn, L"szKey: %s, strEventName: %s", kRegisteredEventsKey, eventName);
    CRegKey key;
    lRet = key.Create(HKEY_LOCAL_MACHINE, kRegisteredEventsKey, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS);
    // Keeps the result of the removal itself; if the parent key could not be created, that failure
    // is what is kept.
    LONG lDelete = lRet;
    if (lRet == ERROR_SUCCESS) {
        GetLog()->Write(Verbose, fn, L"RegCreateKeyEx returns lRet = 0x%08X", lRet);
        lDelete = lRet = RegDeleteKeyW(key, eventName);
        GetLog()->Write(Verbose, fn, L"RegDeleteKey returns lRet = 0x%08X", lRet);
        key.Close();
    }
    // Reopened to see whether any registered name is left: when enumeration at index 0 reports
    // ERROR_NO_MORE_ITEMS, the now-empty container subkey is removed from its parent.
    lRet = key.Open(HKEY_LOCAL_MACHINE, kRegisteredEventsKey, KEY_ALL_ACCESS);
    if (lRet == ERROR_SUCCESS) {
        WCHAR name[256];
        DWORD chars = 256;
        LONG lEnum = key.EnumKey(0, name, &chars);
        key.Close();
        if (lEnum == ERROR_NO_MORE_ITEMS) {
            CRegKey parent;
            lRet = parent.Open(HKEY_LOCAL_MACHINE, kRegisteredEventsParentKey, KEY_ALL_ACCESS);
            if (lRet == ERROR_SUCCESS)
                lRet = RegDeleteKeyW(parent, kRegisteredEventsSubkey);
        }
    }
    // A name that could not be removed is the answer, whatever the tidying after it did.
    if (lDelete != ERROR_SUCCESS)
        lRet = lDelete;
    return lRet;
}

// Slot 0 is never filled or read, since every lookup refuses ID 0. This only resets the slots and
// frees nothing, so it must follow FreeEventIDElements.
LONG InitEventIDArray() {
    for (DWORD id = 1; id < kLegacyEventIds; ++id)
        s_EventIds[id] = EventIdSlot{};
    return ERROR_SUCCESS;
}

LONG FreeEventIDElements() {
    for (DWORD id = 1; id < kLegacyEventIds; ++id) {
        // Each entry is nulled after being freed, so a second call in a row frees nothing twice.
        for (WCHAR*& name : s_EventIds[id].names) {
            if (name)
                LocalFree(name);
            name = nullptr;
        }
    }
    return ERROR_SUCCESS;
}

// The table is expected to be empty beforehand, as RebuildTable leaves it; names are appended to
// their ID's slot in the order the registry enumerates them.
LONG qvqEnumerateRegisteredEvents() {
    static const char* const fn = "qvqEnumerateRegisteredEvents";
    LONG lRet = ERROR_SUCCESS;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&lRet](const auto& out) { out(L"lRet: %ld", lRet); });
    CRegKey key;
    lRet = key.Open(HKEY_LOCAL_MACHINE, kRegisteredEventsKey, KEY_ALL_ACCESS);
    if (lRet == ERROR_SUCCESS) {
        // Every name the class accepts is read; a subkey that cannot be read is skipped, not the end.
        for (DWORD index = 0;; ++index) {
            WCHAR name[256] = {};
            DWORD chars = 256;
            lRet = key.EnumKey(index, name, &chars);
            if (lRet == ERROR_NO_MORE_ITEMS) {
                lRet = ERROR_SUCCESS;
                break;
            }
            // An enumeration error other than the end of the list stops the loop, and that code is
            // returned.
            if (lRet != ERROR_SUCCESS)
                break;
            DWORD id = 0;
            {
                CRegKey event;
                if (event.Open(key, name, KEY_ALL_ACCESS) != ERROR_SUCCESS)
                    continue;
                // Only a DWORD value counts.
                if (event.QueryDWORDValue(kEventIdValue, id) != ERROR_SUCCESS)
                    continue;
            }
            GetLog()->Write(Verbose, fn, L"RegisteredEvents, Event Name: '%s' -- ID: 0x%x", name, id);
            // The same limits the registration call applies are applied here: ID 0, an ID of
            // kLegacyEventIds or more, or an overlong name, leave that entry out.
            if (id == 0 || id >= kLegacyEventIds || std::wcslen(name) >= kLegacyEventNameLimit)
                continue;
            EventIdSlot& slot = s_EventIds[id];
            // Once an ID holds kLegacyNamesPerId names, any further name for that ID is dropped,
            // so the enumeration order decides which names are kept.
            if (slot.remaining == 0 || slot.next >= kLegacyNamesPerId)
                continue;
            // LPTR zero-fills the block; a failed allocation drops only this one name.
            auto* block = static_cast<WCHAR*>(LocalAlloc(LPTR, kNameBlockChars * sizeof(WCHAR)));
            if (!block)
                continue;
            StringCchCopyW(block, kNameBlockChars, kGlobalPrefix);
            StringCchCatW(block, kNameBlockChars, name);
            slot.names[slot.next] = block;
            slot.count++;
            slot.next++;
            slot.remaining--;
        }
    }
    return lRet;
}

// The names are returned as copies; an out-of-range ID or an ID with no names gives an empty
// vector and S_FALSE.
HRESULT qvqGetLegacyEventNames(DWORD eventId, std::vector<std::wstring>* names) {
    if (!names)
        return E_POINTER;
    names->clear();
    if (eventId == 0 || eventId >= kLegacyEventIds)
        return S_FALSE;
    for (const WCHAR* name : s_EventIds[eventId].names)
        if (name)
            names->push_back(name);
    return names->empty() ? S_FALSE : S_OK;
}

bool qvqIsMonitoringEvents() {
    return s_lMonitoring != 0;
}

void qvqResetLegacyEventsForTests() {
    FreeEventIDElements();
    InitEventIDArray();
    s_lMonitoring = 0;
}

HRESULT CBrenlowModule::OpenKitchen() {
    // S_FALSE when one is already held, so a second call never replaces it; this still counts as
    // success for qvqWmiSetupEvent.
    if (s_pKitchen)
        return S_FALSE;
    return BiosWmiKitchen::GetBiosWmiKitchen(&s_pKitchen);
}

// Both callers shown hold the module lock, and the static state read and written here relies on
// that.
HRESULT qvqWmiSetupEvent() {
    static const char* const fn = "qvqWmiSetupEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, nullptr, L"Started WMI Event Thread: %s",
                                s_lMonitoring ? L"TRUE" : L"FALSE");
    trace.OnExit([&hr](const auto& out) { out(L"hr: 0x%08X", hr); });
    if (s_lMonitoring)
        return hr;
    GetLog()->Write(Verbose, fn, L"Creating a thread for WMI events");
    hr = _AtlModule.OpenKitchen();
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"g_pIWbemServices is NULL, cannot create a sink for receiving events");
        s_pKitchen = nullptr;
        s_lMonitoring = 0;
    } else {
        hr = s_pKitchen->OpenValves(nullptr, 0, nullptr);
        if (SUCCEEDED(hr)) {
            GetLog()->Write(Verbose, fn, L"Waiting for BIOS WMI Events...");
            s_lMonitoring = 1;
            // Deleting the flag file marks monitoring as on; qvqWmiClearEvent creates it again. A
            // missing file is only logged.
            HRESULT hrFile = CqvqEvntFlag().qvqDeleteFileEventFlag();
            if (FAILED(hrFile))
                GetLog()->Write(Verbose, fn, L"qvqDeleteFileEventFlag: 0x%08X", hrFile);
            // The table may hold the names of registrations made while monitoring was off.
            RebuildTable();
        } else {
            GetLog()->Write(Verbose, fn, L"Failed to setup for WMI Events");
            // The kitchen is held only while the valve is open.
            s_pKitchen->Disconnect();
            s_pKitchen = nullptr;
            s_lMonitoring = 0;
        }
    }
    return hr;
}

// The flag file is created only if monitoring was on, so that a later delayed restart resumes it.
// The answer is always S_OK.
HRESULT qvqWmiClearEvent() {
    static const char* const fn = "qvqWmiClearEvent";
    CBrenlowFunctionTrace trace(fn);
    if (s_lMonitoring) {
        CqvqEvntFlag().qvqCreateFileEventFlag();
        FreeEventIDElements();
        s_lMonitoring = 0;
    }
    if (!s_pKitchen) {
        GetLog()->Write(Verbose, fn, L"s_pKitchen is NULL!");
    } else {
        GetLog()->Write(Verbose, fn, L"Waiting 5 seconds for Events to clear");
        s_pKitchen->ShutValves(0, nullptr);
        s_pKitchen = nullptr;
    }
    return S_OK;
}

CqvqEvntFlag::CqvqEvntFlag() {
    static const char* const fn = "CqvqEvntFlag::CqvqEvntFlag";
    std::wstring folder;
    m_hr = Qv::Shared::qvqGetQvSharedDir(folder);
    GetLog()->Write(Verbose, fn, L"GetQvShared32Dir returns: 0x%08X", m_hr);
    if (SUCCEEDED(m_hr)) {
        // The path is the shared folder followed by kEventFlagFileName, within MAX_PATH; if either
        // step fails, the name is emptied so that later methods refuse to act.
        m_hr = StringCchCopyW(m_szName, MAX_PATH, folder.c_str());
        if (SUCCEEDED(m_hr))
            m_hr = StringCchCatW(m_szName, MAX_PATH, kEventFlagFileName);
        GetLog()->Write(Verbose, fn, L"StringCchCat returns: 0x%08X", m_hr);
        if (FAILED(m_hr))
            m_szName[0] = L'\0';
    }
    GetLog()->Write(Verbose, fn, L"m_szName: %s", m_szName);
}

bool CqvqEvntFlag::qvqRestartEvents() {
    static const char* const fn = "CqvqEvntFlag::qvqRestartEvents";
    // True only when construction succeeded, the name is not empty and the file exists.
    bool bEventsFlag = SUCCEEDED(m_hr) && m_szName[0] && Qv::Shared::FileExists(m_szName);
    GetLog()->Write(Verbose, fn, L"bEventsFlag: %u", bEventsFlag ? 1u : 0u);
    return bEventsFlag;
}

HRESULT CqvqEvntFlag::qvqCreateFileEventFlag() {
    static const char* const fn = "CqvqEvntFlag::qvqCreateFileEventFlag";
    if (FAILED(m_hr) || !m_szName[0])
        return FAILED(m_hr) ? m_hr : E_FAIL;
    // CREATE_ALWAYS creates the file or empties an existing one; only its existence matters, and
    // the handle is closed when it leaves scope.
    Qv::Shared::CScopedHandle file(CreateFileW(m_szName, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD error = GetLastError();
        GetLog()->Write(Error, fn, L"Failed to create %s event flag file.  GetLastError returned 0x%08X",
                        m_szName, error);
        // A zero last-error is mapped to E_FAIL, so a failed create never reports success.
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    GetLog()->Write(Verbose, fn, L"CreateFile '%s' succeeded.", m_szName);
    return S_OK;
}

HRESULT CqvqEvntFlag::qvqDeleteFileEventFlag() {
    static const char* const fn = "CqvqEvntFlag::qvqDeleteFileEventFlag";
    // An empty name, or any failed deletion including a file that is already gone, returns E_FAIL.
    if (!m_szName[0] || !DeleteFileW(m_szName)) {
        GetLog()->Write(Verbose, fn, L"Failed to Delete %s, GetLastError() = 0x%08X", m_szName,
                        GetLastError());
        return E_FAIL;
    }
    return S_OK;
}

HRESULT qvqStartDelayedEventThread() {
    static const char* const fn = "qvqStartDelayedEventThread";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    ModuleLockHolder hold;
    // Only one pending restart is kept at a time: while a queue exists, a further call does
    // nothing and returns S_OK.
    if (!s_hTimerQueue) {
        HANDLE queue = CreateTimerQueue();
        if (!queue) {
            GetLog()->Write(Verbose, fn, L"CreateTimerQueue failed (%d)", GetLastError());
            hr = E_FAIL;
        } else {
            HANDLE timer = nullptr;
            // The timer fires once, after kDelayedRestartMs with a period of 0; its parameter is
            // the address of a static, so it stays valid while the timer exists.
            if (!CreateTimerQueueTimer(&timer, queue, &qvqTimerRoutine, &s_dwTimerParameter,
                                       kDelayedRestartMs, 0, WT_EXECUTEDEFAULT)) {
                GetLog()->Write(Verbose, fn, L"CreateTimerQueueTimer Failed,  0x%08lX", GetLastError());
                DeleteTimerQueueEx(queue, nullptr); // a queue without its timer is not kept
                hr = E_FAIL;
            } else {
                s_hTimerQueue = queue;
            }
        }
    }
    return hr;
}

VOID CALLBACK qvqTimerRoutine(PVOID lpParam, BOOLEAN) {
    static const char* const fn = "qvqTimerRoutine";
    CBrenlowFunctionTrace trace(fn);
    if (!lpParam)
        GetLog()->Write(Verbose, fn, L"lpParam is NULL");
    else
        GetLog()->Write(Verbose, fn, L"qvqTimerRoutine Started lpParam: %d", *static_cast<DWORD*>(lpParam));
    // Once the stop clean-up has begun it owns the queue: monitoring stays off and the flag file stays.
    ModuleLockHolder hold;
    // Monitoring is restarted only if the flag file shows it was on when it was last cleared, as
    // qvqWmiClearEvent creates the file only in that case.
    if (!_AtlModule.m_bStopping.load() && s_hTimerQueue) {
        if (lpParam && CqvqEvntFlag().qvqRestartEvents()) {
            HRESULT hr = qvqWmiSetupEvent();
            GetLog()->Write(Verbose, fn, L"qvqWmiSetupEvent () returns hr: 0x%08X", hr);
        }
        HANDLE queue = s_hTimerQueue;
        // Nulled before the deletion, so qvqDeleteDelayedEventQueue finds nothing left to delete.
        s_hTimerQueue = nullptr;
        // Deleted without waiting for this very callback: ERROR_IO_PENDING is the expected answer.
        if (!DeleteTimerQueueEx(queue, nullptr) && GetLastError() != ERROR_IO_PENDING)
            GetLog()->Write(Verbose, fn, L"failed (%d)", GetLastError());
    }
}

void qvqDeleteDelayedEventQueue() {
    static const char* const fn = "qvqDeleteDelayedEventQueue";
    if (!s_hTimerQueue)
        return;
    HANDLE queue = s_hTimerQueue;
    s_hTimerQueue = nullptr;
    // A null completion event means the call returns without waiting for a running callback to
    // finish.
    BOOL deleted = DeleteTimerQueueEx(queue, nullptr);
    GetLog()->Write(Verbose, fn, L"DeleteTimerQueue returns: %d", deleted);
}
