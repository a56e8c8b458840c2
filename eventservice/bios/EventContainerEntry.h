// The entries of the event container that code below the host calls: the event sources raise their data,
// store and read latest data, and count the registered clients through this interface, which the container
// installs when its code is loaded. Without a container every entry answers as a container without clients
// would.
#pragma once

#include <windows.h>
#include <oleauto.h>

namespace QVVOSK::Common {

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

// Installs (or, with null, removes) the container's entries.
void SetEventContainerEntries(IEventContainerEntries* entries);
// The installed entries; null when no container is there.
IEventContainerEntries* GetEventContainerEntries();

} // namespace QVVOSK::Common
