// What other areas of the layer ask of the service control manager.
#pragma once

#include <windows.h>

#include <string>

namespace qvp::services {

// Starts a service as COM activation does (the manager acts, whatever the rights of the caller). Answers
// 0 when the service runs, is starting or was started, else the Win32 error of the start.
DWORD StartForActivation(const std::wstring& serviceName);

// Whether a handle is the status handle of a service whose program runs now.
bool IsRunningStatusHandle(SERVICE_STATUS_HANDLE handle);

// Hands a device event (SERVICE_CONTROL_DEVICEEVENT) to the extended handler of the service whose status
// handle this is and waits for it: the handler's result, or a Win32 error when it cannot be delivered.
DWORD DeliverDeviceEvent(SERVICE_STATUS_HANDLE handle, DWORD eventType, void* eventData);

// Sends SERVICE_CONTROL_POWEREVENT with `powerEvent` (a PBT_* code) to each running service that accepts
// power events, one after another on its dispatcher thread, waiting for each handler.
void SendPowerEventToServices(DWORD powerEvent);

} // namespace qvp::services
