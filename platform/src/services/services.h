// What other areas of the layer ask of the service control manager.
#pragma once

#include <windows.h>

#include <string>

namespace qvp::services {

// Starts a service as COM activation does (the manager acts, whatever the rights of the caller). Answers
// 0 when the service runs, is starting or was started, else the Win32 error of the start.
DWORD StartForActivation(const std::wstring& serviceName);

// Sends SERVICE_CONTROL_POWEREVENT with `powerEvent` (a PBT_* code) to each running service that accepts
// power events, one after another on its dispatcher thread, waiting for each handler.
void SendPowerEventToServices(DWORD powerEvent);

} // namespace qvp::services
