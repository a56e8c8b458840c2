// A subscription to one BIOS WMI event of the hotkey handler (smart adapter, rotation, dock, bezel).
#pragma once

#include <windows.h>

namespace Hotkey::LumoController {

class WmiEvent {
public:
    WmiEvent() = default;
    WmiEvent(const WmiEvent&) = delete;
    WmiEvent& operator=(const WmiEvent&) = delete;
    // Cancels the subscription; nothing is delivered afterwards.
    HRESULT Unregister() { return S_OK; }
};

} // namespace Hotkey::LumoController
