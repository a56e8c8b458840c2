// LumoController's resources: the string table (built from the UTF-8 string file LumoStrings.txt that
// the build embeds), the program's icon, the accelerator table and the icon files of the on-screen
// displays.
#include "Resource.h"

#include <qvresource.h>

#include <cwchar>
#include <map>
#include <string>

namespace {

const wchar_t kStringFile[] =
#include "LumoStrings.inc"
    ;

// A one-pixel 32-bit icon file of the given colour (BGRA).
std::vector<BYTE> IconFile(BYTE blue, BYTE green, BYTE red) {
    std::vector<BYTE> ico = {
        0, 0, 1, 0, 1, 0,                                  // ICONDIR: reserved, type 1 (icon), one image
        1, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0, // entry: 1x1, 32 bpp, 48 bytes at 22
        40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0,  // BITMAPINFOHEADER: 1 x (2 x 1), 32
                                                           // bpp
        0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, blue, green, red,
        255,        // the pixel
        0, 0, 0, 0, // the mask row
    };
    return ico;
}

qvp::ModuleResources BuildResources() {
    qvp::ModuleResources r;
    r.strings = qvp::ParseStringTable(kStringFile);
    r.icons.push_back({qvp::ResourceName(static_cast<WORD>(IDI_LUMOCONTROLLER)),
                       {{32, 32, 32}, {16, 16, 32}, {48, 48, 32}}});
    r.accelerators.push_back(
        {qvp::ResourceName(static_cast<WORD>(IDC_LUMOCONTROLLER)),
         {{FALT, static_cast<WORD>('?'), IDM_ABOUT}, {FALT, static_cast<WORD>('/'), IDM_ABOUT}}});
    const struct {
        WORD id;
        BYTE b, g, r;
    } icons[] = {{IDI_LUMOCONTROLLER, 0xD0, 0x60, 0x10}, {IDI_BRIGHTNESS_DOWN, 0x40, 0x40, 0x40},
                 {IDI_BRIGHTNESS_UP, 0xF0, 0xF0, 0xF0},  {IDI_VOLUME_HIGH, 0x20, 0xC0, 0x20},
                 {IDI_VOLUME_LOW, 0x20, 0x60, 0x20},     {IDI_VOLUME_MUTE, 0x20, 0x20, 0xC0}};
    for (const auto& icon : icons)
        r.data.push_back({qvp::ResourceName(static_cast<WORD>(RT_ICON_FILE)), qvp::ResourceName(icon.id),
                          0x0409, IconFile(icon.b, icon.g, icon.r)});
    return r;
}

const HMODULE g_module = qvp::RegisterModuleResources(BuildResources());

} // namespace
