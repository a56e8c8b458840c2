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

// Parses the string file: "[0xLLLL]" opens a block, "[0xLLLL] = 0xMMMM" copies a block, "id<TAB>text"
// adds a string; '#' starts a comment line.
std::vector<qvp::StringResource> ParseStrings(const std::wstring& file) {
    std::map<LANGID, std::vector<std::pair<UINT, std::wstring>>> blocks;
    std::vector<std::pair<LANGID, LANGID>> copies;
    LANGID current = 0;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find(L'\n', pos);
        if (end == std::wstring::npos)
            end = file.size();
        std::wstring line = file.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        if (line.empty() || line[0] == L'#')
            continue;
        if (line[0] == L'[') {
            current = static_cast<LANGID>(std::wcstoul(line.c_str() + 1, nullptr, 16));
            size_t equals = line.find(L'=');
            if (equals != std::wstring::npos)
                copies.emplace_back(
                    current, static_cast<LANGID>(std::wcstoul(line.c_str() + equals + 1, nullptr, 16)));
            continue;
        }
        size_t tab = line.find(L'\t');
        if (tab == std::wstring::npos)
            continue;
        blocks[current].emplace_back(static_cast<UINT>(std::wcstoul(line.c_str(), nullptr, 10)),
                                     line.substr(tab + 1));
    }
    for (auto& [target, source] : copies)
        blocks[target] = blocks[source];
    std::vector<qvp::StringResource> strings;
    for (auto& [language, entries] : blocks)
        for (auto& [id, text] : entries)
            strings.push_back({language, id, text});
    return strings;
}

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
    r.strings = ParseStrings(kStringFile);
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
