// What the host of the service lends the libraries below it: the event container's entries (for the event
// sources), the container's back end (the service module, for the container), the reader of the legacy
// clients' event names and the state of the forced wireless refresh (for the BIOS event sink). The host
// installs them once as its module is made and removes them as it goes; tests install their fakes through
// the same point. Where none are installed, each user answers as it would without a host (see each entry).
#pragma once

#include <windows.h>
#include <atlstr.h>
#include <oleauto.h>

#include <string>
#include <vector>

namespace QVVOSK::Common {

// The entries of the event container that code below the host calls: the event sources raise their data,
// store and read latest data, and count the registered clients through them.
class IEventContainerEntries {
public:
    virtual HRESULT NotifyAllClients(VARIANT* Caller, VARIANT* Data, bool bCheckIdentical) = 0;
    virtual HRESULT SetLatestData(const wchar_t* eventName, VARIANT* data) = 0;
    // VT_EMPTY when nothing is stored for the name.
    virtual VARIANT GetLatestDataFromMap(BSTR eventName) = 0;
    virtual HRESULT GetRegisteredClients(const wchar_t* eventName, LONG* count) = 0;

protected:
    ~IEventContainerEntries() = default;
};

} // namespace QVVOSK::Common

// What the event container needs of the service module: the module creates, starts and stops the event
// object of a name, and answers data requests from the sources.
class IEventContainerBackEnd {
public:
    virtual HRESULT Register(const CString& eventName) = 0;
    virtual HRESULT Unregister(const CString& eventName) = 0;
    virtual HRESULT GetData(const CString& eventName, const CString& dataValueName, VARIANT* data) = 0;
    virtual HRESULT SetData(const CString& eventName, const CString& dataValueName, VARIANT value) = 0;

protected:
    ~IEventContainerBackEnd() = default;
};

namespace Brenlow {

struct HostServices {
    // Null: every entry answers as a container without clients would.
    QVVOSK::Common::IEventContainerEntries* containerEntries = nullptr;
    // Null: the container's calls of the module answer E_POINTER.
    IEventContainerBackEnd* containerBackEnd = nullptr;
    // Reads the Windows event names that legacy clients registered for a BIOS event id (below 256), under
    // the lock that guards that table. Null: no name is registered.
    HRESULT (*readLegacyEventNames)(DWORD eventId, std::vector<std::wstring>* names) = nullptr;
    // Sets the state of the forced wireless refresh (1 asks for a forced wireless event, 0 cancels one still
    // pending; bStop 1 also ends the refresh). Null: E_POINTER.
    HRESULT (*setForcedWirelessState)(LONG bState, LONG bStop) = nullptr;
};

// Installs the host's services in place of those installed before, which it answers. The record is read by
// every thread of the process until it is replaced or removed, so it lives as long as it is installed.
const HostServices* InstallHostServices(const HostServices* services);
// Removes the host's services: their users answer as without a host.
void RemoveHostServices();
// The installed services; null when none are.
const HostServices* GetHostServices();

} // namespace Brenlow

namespace QVVOSK::Common {

// The installed container entries; null when there is no container.
IEventContainerEntries* GetEventContainerEntries();

} // namespace QVVOSK::Common
