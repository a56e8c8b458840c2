// What other areas of the platform read of the machine's Wi-Fi adapters.
#pragma once

#include <winnt.h>

#include <optional>
#include <string>

namespace qvp::wifi {

// The interface GUID of the Wi-Fi adapter that belongs to a network device (by instance id, without regard
// to case); nullopt when the device has none.
std::optional<GUID> AdapterGuidOf(const std::wstring& deviceInstanceId);

} // namespace qvp::wifi
