// State of the event container shared by its source files.
#pragma once

#include "VoskEventContainer.h"

#include <string>

namespace Brenlow::Container {

bool EqualsNoCase(const std::wstring& a, const std::wstring& b);

// The container's back end among the host's services (the module), or null.
IEventContainerBackEnd* BackEnd();

// Empties the latest-data map.
void ClearLatestData();
// Whether latest data is stored for a normalised name; when it is and `copy` is given, a copy of it.
bool HasLatestData(const std::wstring& name, VARIANT* copy);
// For tests only: the data's switches and count of cached reads as a new process has them.
void ResetDataSwitchesForTests();

} // namespace Brenlow::Container
