// Brenlow's legacy BIOS-event registration: the class through which clients register Windows event names
// for BIOS event ids and turn monitoring on, the registry key that keeps the names, the table per id that the
// BIOS event sink pulses, and the event-flag file with the delayed restart of monitoring. Open to any client;
// the service must be running. The module lock guards the table, the monitoring state with the BIOS event
// subscription it holds, and the delayed restart's timer queue; the class's methods check under it that the
// service runs (reading the reported state takes the status lock after it). The timer queue is deleted under
// it without waiting for the timer routine, which takes it too.
#pragma once

#include <atlbase.h>
#include <atlcom.h>
#include <atlmodule.h>

#include "BrenlowIds.h"
#include "IqvqWmiEvents.h"

#include <comdef.h>

#include <string>
#include <vector>

class CqvqWmiEvents : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CqvqWmiEvents, &CLSID_qvqWmiEvents>,
                      public IDispatchImpl<IqvqWmiEvents> {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_QVQWMIEVENTS)

    BEGIN_COM_MAP(CqvqWmiEvents)
    COM_INTERFACE_ENTRY(IqvqWmiEvents)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    STDMETHOD(qvqMonitorEvents)(ULONG ulState) override;
    STDMETHOD(qvqRegisterEvent)(BSTR bstrEventName, ULONG dwEventID, ULONG* pulRetCode) override;
    STDMETHOD(qvqUnRegisterEvent)(BSTR bstrEventName, ULONG dwEventID, ULONG* pulRetCode) override;
};

// The registered-events key below HKEY_LOCAL_MACHINE, and its parent.
inline constexpr const wchar_t* kRegisteredEventsKey =
    L"Software\\Morvane\\{0018752E-7735-4B30-9DA9-4A01F024F270}";
inline constexpr const wchar_t* kRegisteredEventsParentKey = L"Software\\Morvane";
inline constexpr const wchar_t* kRegisteredEventsSubkey = L"{0018752E-7735-4B30-9DA9-4A01F024F270}";
inline constexpr const wchar_t* kEventIdValue = L"qvqBEvntID";
// Names the class accepts have fewer characters than this.
inline constexpr size_t kLegacyEventNameLimit = 50;
inline constexpr DWORD kLegacyNamesPerId = 5;
inline constexpr DWORD kLegacyEventIds = 256; // ids 1 to 255 have a slot
inline constexpr DWORD kDelayedRestartMs = 20000;
inline constexpr const wchar_t* kEventFlagFileName = L"Brenlow.events";

// Monitoring on and off (under the module lock).
HRESULT qvqWmiSetupEvent();
HRESULT qvqWmiClearEvent();
// The table: emptied, freed, rebuilt from the registry (under the module lock).
LONG InitEventIDArray();
LONG FreeEventIDElements();
LONG qvqEnumerateRegisteredEvents();
// The registry work of one name.
LONG qvqRegisterBIOSEvent(DWORD eventId, const wchar_t* eventName);
LONG qvqUnRegisterBIOSEvent(const wchar_t* eventName);
// The "Global\" names in the table for an id (under the module lock).
HRESULT qvqGetLegacyEventNames(DWORD eventId, std::vector<std::wstring>* names);
// Whether legacy monitoring is on (under the module lock).
bool qvqIsMonitoringEvents();
// For tests only: the table empty and monitoring off, as a new process has them (under the module lock). The
// subscription a test turned on is shut by the stop clean-up (or by the test) before.
void qvqResetLegacyEventsForTests();

class CqvqEvntFlag {
public:
    CqvqEvntFlag();
    bool qvqRestartEvents();
    HRESULT qvqCreateFileEventFlag();
    HRESULT qvqDeleteFileEventFlag();
    const wchar_t* Name() const { return m_szName; }

private:
    WCHAR m_szName[MAX_PATH] = {};
    HRESULT m_hr = E_FAIL;
};

// The delayed restart of monitoring at process start, its timer routine, and the deletion of its timer queue
// by the stop clean-up (under the module lock).
HRESULT qvqStartDelayedEventThread();
VOID CALLBACK qvqTimerRoutine(PVOID lpParam, BOOLEAN timerFired);
void qvqDeleteDelayedEventQueue();
