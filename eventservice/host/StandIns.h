// The event classes the module creates, and the stand-in base of a source class not built yet: the module
// creates no object of a source class that is not built (EventClassBuilt), and answers E_NOTIMPL where it
// would need one; a stand-in answers S_FALSE and does nothing.
#pragma once

#include "BiosEventSources.h"
#include "BrenlowIds.h"
#include "Event.h"
#include "PMCEvent.h"
#include "VoskEventContainer.h"
#include "WirelessEvent.h"
#include "qvqWmiEvents.h"

#include <atlmodule.h>
#include <windows.h>
#include <winsvc.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Whether the module can create objects of an event class; false for the stand-ins below.
template <class T> struct EventClassBuilt : std::true_type {};

// A source not built yet: it starts and stops nothing.
class StandInEvent : public Event {
public:
    StandInEvent(SERVICE_STATUS_HANDLE hServiceStatus, const wchar_t* className);
    ~StandInEvent() override;

    HRESULT InvokeOnEvent(DWORD eventId, const wchar_t* eventName) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT OnSuspend() override;
    HRESULT OnResume() override;
    // Event objects alive in the process (what tests look at until the sources are built).
    static long LiveCount();
    // The suspends and resumes of the stand-ins, as "<class>.OnSuspend", "<class>.OnResume" and
    // "<class>.OnResume(<wait>)", in order; and the device events the wireless stand-in got (type, bytes).
    static std::vector<std::wstring> PowerCalls();
    static std::vector<std::pair<DWORD, std::vector<BYTE>>> DeviceEvents();
    static void ClearCalls();

    const std::wstring& ClassName() const { return m_sClassName; }
};
