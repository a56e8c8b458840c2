// Stand-ins for the parts of Brenlow that the host calls but that are not built yet: the event sources and
// their base, the event container's static operations, the legacy BIOS-event monitoring and the event-flag
// file. Each answers S_FALSE (and does nothing) until its real code takes its place.
#pragma once

#include "BrenlowIds.h"

#include <atlmodule.h>
#include <windows.h>
#include <winsvc.h>

#include <string>

// The base of every event source.
class Event {
public:
    Event(SERVICE_STATUS_HANDLE hServiceStatus, const wchar_t* className);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    virtual HRESULT Start();
    virtual HRESULT Stop();
    // Deletes an event object, dropping any exception its destructor raises.
    static HRESULT DeleteEventPtr(Event* pEvent);
    // Raises data to the container's clients.
    static HRESULT SendVoskNotification(const wchar_t* eventName, VARIANT* data, bool bCheckIdentical);
    // Event objects alive in the process (what tests look at until the sources are built).
    static long LiveCount();

    const std::wstring& ClassName() const { return m_className; }

protected:
    SERVICE_STATUS_HANDLE m_hServiceStatus;
    std::wstring m_className;
};

class WirelessEvent : public Event {
public:
    using Event::Event;
    HRESULT GetLatestData(VARIANT* data, DWORD flags);
    HRESULT ForceEvent();
};

class WirelessPlusDMEvent : public WirelessEvent {
public:
    explicit WirelessPlusDMEvent(SERVICE_STATUS_HANDLE h) : WirelessEvent(h, L"WirelessPlusDMEvent") {}
};
class PMCEvent : public Event {
public:
    explicit PMCEvent(SERVICE_STATUS_HANDLE h) : Event(h, L"PMCEvent") {}
};
class BiosCheckEvent : public Event {
public:
    explicit BiosCheckEvent(SERVICE_STATUS_HANDLE h) : Event(h, L"BiosCheckEvent") {}
};
class FolioChangedEvent : public Event {
public:
    explicit FolioChangedEvent(SERVICE_STATUS_HANDLE h) : Event(h, L"FolioChangedEvent") {}
};
class VisibleScreenSpaceEvent : public Event {
public:
    explicit VisibleScreenSpaceEvent(SERVICE_STATUS_HANDLE h) : Event(h, L"VisibleScreenSpaceEvent") {}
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

class CVoskEventContainer {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_VOSKEVENTCONTAINER)

    static HRESULT CleanupStatic();
    static HRESULT UseCachedDataAtStartup(BOOL bUse);
    // Whether the count of network devices is unchanged since the last run.
    static BOOL GetNetDevCtUnchanged();
};

class CqvqEvntFlag {
public:
    // Whether the event-flag file shows that legacy monitoring was on at the last stop.
    HRESULT qvqRestartEvents();
};

// The legacy BIOS-event monitoring: its end at stop, and its delayed restart at start.
HRESULT qvqWmiClearEvent();
HRESULT qvqStartDelayedEventThread();
