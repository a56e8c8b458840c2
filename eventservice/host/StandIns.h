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
    // Event objects alive in the process (what tests look at until the sources are built).
    static long LiveCount();

    const std::wstring& ClassName() const { return m_sClassName; }
};

class WirelessEvent : public StandInEvent {
public:
    using StandInEvent::StandInEvent;
    HRESULT GetLatestData(VARIANT* data, DWORD flags);
    HRESULT ForceEvent();
};

class WirelessPlusDMEvent : public WirelessEvent {
public:
    explicit WirelessPlusDMEvent(SERVICE_STATUS_HANDLE h) : WirelessEvent(h, L"WirelessPlusDMEvent") {}
};
template <> struct EventClassBuilt<WirelessPlusDMEvent> : std::false_type {};
