// The icon files of LumoController's on-screen displays and of the program, drawn at build time from
// shapes: each file holds a 32x32 and a 16x16 image with 32 bits per pixel (alpha) and its mask.
#pragma once

#include <windows.h>

#include <vector>

namespace Hotkey::LumoController {

// The icon file of a resource id (IDI_LUMOCONTROLLER, IDI_BRIGHTNESS_DOWN ... IDI_VOLUME_MUTE); empty for
// another id.
std::vector<BYTE> DrawIconFile(UINT uResourceId);

} // namespace Hotkey::LumoController
