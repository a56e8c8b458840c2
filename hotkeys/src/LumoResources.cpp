// LumoController's resources: the string table (built from the UTF-8 string file LumoStrings.txt that
// the build embeds), the program's icon, the accelerator table and the icon files of the on-screen
// displays (drawn by LumoIcons.cpp).
#include "LumoIcons.h"
#include "Resource.h"

#include <qvresource.h>

#include <cwchar>
#include <map>
#include <string>

namespace {

const wchar_t kStringFile[] =
#include "LumoStrings.inc"
    ;

qvp::ModuleResources BuildResources() {
    qvp::ModuleResources r;
    r.strings = qvp::ParseStringTable(kStringFile);
    r.icons.push_back(
        {qvp::ResourceName(static_cast<WORD>(IDI_LUMOCONTROLLER)), {{32, 32, 32}, {16, 16, 32}}});
    r.accelerators.push_back(
        {qvp::ResourceName(static_cast<WORD>(IDC_LUMOCONTROLLER)),
         {{FALT, static_cast<WORD>('?'), IDM_ABOUT}, {FALT, static_cast<WORD>('/'), IDM_ABOUT}}});
    for (WORD id : {IDI_LUMOCONTROLLER, IDI_BRIGHTNESS_DOWN, IDI_BRIGHTNESS_UP, IDI_VOLUME_HIGH,
                    IDI_VOLUME_LOW, IDI_VOLUME_MUTE})
        r.data.push_back({qvp::ResourceName(static_cast<WORD>(RT_ICON_FILE)), qvp::ResourceName(id), 0x0409,
                          Hotkey::LumoController::DrawIconFile(id)});
    return r;
}

const HMODULE g_module = qvp::RegisterModuleResources(BuildResources());

} // namespace
