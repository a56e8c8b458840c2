// Stand-ins for the parts of Brenlow that the host calls but that are not built yet: the wireless event
// source. The module
// creates no object of a source class that is not built (EventClassBuilt), and answers E_NOTIMPL where it
// would need one; the other stand-ins answer S_FALSE (or E_NOTIMPL for data) and do nothing.
#pragma once

#include "BiosEventSources.h"
#include "BrenlowIds.h"
#include "Event.h"
#include "PMCEvent.h"
#include "VoskEventContainer.h"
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

class WirelessEvent : public StandInEvent {
public:
    using StandInEvent::StandInEvent;
    HRESULT GetLatestData(VARIANT* data, DWORD flags);
    HRESULT ForceEvent();
    using StandInEvent::OnResume;
    HRESULT OnResume(DWORD dwWait);
};

class WirelessPlusDMEvent : public WirelessEvent {
public:
    explicit WirelessPlusDMEvent(SERVICE_STATUS_HANDLE h) : WirelessEvent(h, L"WirelessPlusDMEvent") {}
    HRESULT OnEventNotify(DWORD eventType, LPVOID eventData);
};
template <> struct EventClassBuilt<WirelessPlusDMEvent> : std::false_type {};
