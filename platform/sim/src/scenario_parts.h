// What the scenario's verbs and the default notebook share: the notebook's radio devices and the text of the
// timeline.
#pragma once

#include <sim/devices.h>

#include <string>
#include <vector>

namespace sim::scenario {

// The text as UTF-8, for the timeline's lines.
std::string Narrow(const std::wstring& text);

// The radio devices of the default notebook, as they are plugged (and plugged again after an unplug).
std::vector<Device> NotebookRadioDevices();
// Gives Native Wi-Fi the WLAN device's adapter.
void AddNotebookWifiAdapter();
// Gives a device of the tree a COM port, named as Windows names a port's device: "<description> (COMn)".
bool GiveComPort(const std::wstring& instanceId, const std::wstring& port);

} // namespace sim::scenario
