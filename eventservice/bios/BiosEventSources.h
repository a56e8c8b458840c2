// The event sources tied to one BIOS event id each: the BIOS check (held from service start, raises nothing),
// the folio change and the visible-screen-space change (raise the data stored for their names).
#pragma once

#include "BiosWmiEvents.h"
#include "Event.h"

#include <BrenlowEventNames.h>
#include <windows.h>
#include <winsvc.h>

// The valve of one BIOS event id, held once per object while it is started. Each class T has a lock of its
// own (ClassLock) that serialises its Start and Stop and guards m_pKitchen. It is held while Start and Stop
// call the kitchen (GetBiosWmiKitchen, OpenValves, ShutValves, Disconnect), so it is taken before the
// kitchen's and the BIOS event sink's locks, never after them; the valve's callbacks (InvokeOnEvent) take
// no lock of this class, and the destructor shuts the valve after letting the class lock go.
template <class T> class BiosValveEvent : public Event {
public:
    HRESULT Start() override;
    HRESULT Stop() override;

    // Whether the object holds its valve open (what tests look at).
    bool IsStarted();

protected:
    BiosValveEvent(const wchar_t* className, SERVICE_STATUS_HANDLE hServiceStatus)
        : Event(className, hServiceStatus) {}
    ~BiosValveEvent() override = default;
    // Shuts the valve of a destroyed object; the classes call it first in their destructors, so that no
    // callback reaches a half-destroyed object.
    void ShutOnDestroy();
    // Raises the latest data stored for the event name when the name is the class's (compared over the
    // length of the class's name, without regard to case).
    HRESULT RaiseStoredData(const char* fn, DWORD eventId, const wchar_t* eventName);

    static CriticalSectionLock& ClassLock();

    BiosWmiKitchen* m_pKitchen QV_GUARDED_BY(ClassLock()) = nullptr;
};

class BiosCheckEvent final : public BiosValveEvent<BiosCheckEvent> {
public:
    static constexpr DWORD kEventId = 513;
    static constexpr const wchar_t* kEventName = L"Bios.Boo.Boo.Event";
    static constexpr const wchar_t* kClassName = L"BiosCheckEvent";
    static constexpr bool kBindsCallback = false;

    BiosCheckEvent(const wchar_t* className, SERVICE_STATUS_HANDLE hServiceStatus)
        : BiosValveEvent(className, hServiceStatus) {}
    ~BiosCheckEvent() override { ShutOnDestroy(); }
    HRESULT InvokeOnEvent(DWORD eventId, const wchar_t* eventName) override;
};

class FolioChangedEvent final : public BiosValveEvent<FolioChangedEvent> {
public:
    static constexpr DWORD kEventId = 14;
    static constexpr const wchar_t* kEventName = kFolioEventName;
    static constexpr const wchar_t* kClassName = L"FolioChangedEvent";
    static constexpr bool kBindsCallback = true;

    FolioChangedEvent(const wchar_t* className, SERVICE_STATUS_HANDLE hServiceStatus)
        : BiosValveEvent(className, hServiceStatus) {}
    ~FolioChangedEvent() override { ShutOnDestroy(); }
    HRESULT InvokeOnEvent(DWORD eventId, const wchar_t* eventName) override;
};

class VisibleScreenSpaceEvent final : public BiosValveEvent<VisibleScreenSpaceEvent> {
public:
    static constexpr DWORD kEventId = 17;
    static constexpr const wchar_t* kEventName = kVisibleScreenSpaceEventName;
    static constexpr const wchar_t* kClassName = L"VisibleScreenSpaceEvent";
    static constexpr bool kBindsCallback = true;

    VisibleScreenSpaceEvent(const wchar_t* className, SERVICE_STATUS_HANDLE hServiceStatus)
        : BiosValveEvent(className, hServiceStatus) {}
    ~VisibleScreenSpaceEvent() override { ShutOnDestroy(); }
    HRESULT InvokeOnEvent(DWORD eventId, const wchar_t* eventName) override;
};

extern template class BiosValveEvent<BiosCheckEvent>;
extern template class BiosValveEvent<FolioChangedEvent>;
extern template class BiosValveEvent<VisibleScreenSpaceEvent>;
