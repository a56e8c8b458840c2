// Stand-ins for the parts of Brenlow that the host calls but that are not built yet: the event sources, the
// legacy BIOS-event monitoring and the event-flag file. Each answers S_FALSE (and does nothing) until its
// real code takes its place.
#pragma once

#include "BrenlowIds.h"
#include "Event.h"
#include "VoskEventContainer.h"

#include <atlmodule.h>
#include <windows.h>
#include <winsvc.h>

#include <string>
#include <utility>
#include <vector>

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
class PMCEvent : public StandInEvent {
public:
    explicit PMCEvent(SERVICE_STATUS_HANDLE h) : StandInEvent(h, L"PMCEvent") {}
};
class BiosCheckEvent : public StandInEvent {
public:
    explicit BiosCheckEvent(SERVICE_STATUS_HANDLE h) : StandInEvent(h, L"BiosCheckEvent") {}
};
class FolioChangedEvent : public StandInEvent {
public:
    explicit FolioChangedEvent(SERVICE_STATUS_HANDLE h) : StandInEvent(h, L"FolioChangedEvent") {}
};
class VisibleScreenSpaceEvent : public StandInEvent {
public:
    explicit VisibleScreenSpaceEvent(SERVICE_STATUS_HANDLE h) : StandInEvent(h, L"VisibleScreenSpaceEvent") {}
};

// The COM classes of the server: registered by their scripts; the object map lists them without a class
// object until each class is built.
class CqvqWmiEvents {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_QVQWMIEVENTS)
};

class CqvqCallBiosEx {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_QVQCALLBIOSEX)
};

class CqvqEvntFlag {
public:
    // Whether the event-flag file shows that legacy monitoring was on at the last stop.
    HRESULT qvqRestartEvents();
};

// The legacy BIOS-event monitoring: its end at stop, and its delayed restart at start.
HRESULT qvqWmiClearEvent();
HRESULT qvqStartDelayedEventThread();
