// The device-registry-property reader and the device-node status test.
#pragma once

#include <windows.h>
#include <atlstr.h>
#include <setupapi.h>

#include <vector>

namespace QVVOSK::Common {

// A device's registry property as read: its registry type, its size in bytes and the bytes, followed by at
// least two terminating wide NULs so that a text or text list read from it always ends.
struct DeviceRegistryProperty {
    DWORD type = 0;
    DWORD size = 0;
    std::vector<BYTE> data;
    const wchar_t* Text() const { return reinterpret_cast<const wchar_t*>(data.data()); }
};
// The one reader of device registry properties: sizes the property, then reads it, growing the buffer while
// the property grows between the calls (a few rounds). False when nothing was read, with *error the Win32
// error, or ERROR_SUCCESS when the property has no data.
bool ReadDeviceRegistryProperty(HDEVINFO devices, SP_DEVINFO_DATA* device, DWORD property,
                                DeviceRegistryProperty& out, DWORD* error = nullptr);
HRESULT Check_CM_DevNode_Status(HDEVINFO devices, SP_DEVINFO_DATA* device, BOOL* pbDisabled, BOOL* pbHidden);
HRESULT GetRegistryNetworkInformation(HDEVINFO devices, DWORD property, SP_DEVINFO_DATA* device,
                                      CStringW* value, DWORD* pdwValue = nullptr);

} // namespace QVVOSK::Common
