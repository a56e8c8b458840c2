// What other areas of the layer ask of the service control manager.
#pragma once

#include <windows.h>

#include <string>

namespace qvp::services {

// Starts a service as COM activation does (the manager acts, whatever the rights of the caller). Answers
// 0 when the service runs, is starting or was started, else the Win32 error of the start.
DWORD StartForActivation(const std::wstring& serviceName);

} // namespace qvp::services
