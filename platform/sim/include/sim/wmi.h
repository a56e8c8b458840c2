// The machine's WMI service as tests see it, and the hardware that its classes report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The internal panel's brightness control, reported by WmiMonitorBrightness in root\wmi.
struct PanelBrightness {
    bool present = true; // false: no panel with brightness control; enumerating the class fails
    std::uint8_t current = 50;
    std::vector<std::uint8_t> levels = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    std::wstring instanceName = L"DISPLAY\\QVP0A1B\\4&1a2b3c4d&0&UID265988_0";
};

PanelBrightness PanelBrightnessState();
void SetPanelBrightness(const PanelBrightness& panel);

} // namespace sim
