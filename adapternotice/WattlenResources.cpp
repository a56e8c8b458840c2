// Wattlen's resources: the notice dialog, the program's icon and the string table, built from the
// UTF-8 string file (WattlenStrings.txt) that the build embeds.
#include "Resource.h"
#include "WattlenWebAddress.h"

#include <qvresource.h>

#include <commctrl.h>

#include <cwchar>
#include <map>
#include <string>

namespace {

// Holds the whole string file as one wide literal, which is then parsed into the string table.
const wchar_t kStringFile[] =
#include "WattlenStrings.inc"
    ;

// Builds the string table, the single dialog template and the icon entry, and hands them over for
// registration.
qvp::ModuleResources BuildResources() {
    qvp::ModuleResources r;
    r.strings = qvp::ParseStringTable(kStringFile);

    qvp::DialogResource dialog;
    dialog.name = qvp::ResourceName(static_cast<WORD>(IDD_WATTLEN_DIALOG));
    // Given only in this one language, so the caption and layout stay the same under every
    // user-interface language, while the message texts come from the string table.
    dialog.language = 0x0409;
    dialog.style = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS;
    dialog.exStyle = WS_EX_APPWINDOW;
    dialog.x = 0;
    dialog.y = 0;
    dialog.cx = 320;
    dialog.cy = 188;
    // Fixed text, not from the string table, so German users also see this caption.
    dialog.caption = L"Qv Smart Adapter";
    dialog.fontName = L"MS Shell Dlg";
    dialog.fontPoints = 8;
    // The markup shows only the host name; the https address is attached to the link at
    // OnInitDialog.
    std::wstring link = std::wstring(L"<a>") + kMakerWebHost + L"</a>";
    // The OK button comes first in tab order, so it takes the focus when the dialog opens. The
    // offer text's placeholder "Static" is replaced through data exchange.
    dialog.controls = {
        {IDOK, L"Button", L"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 135, 162, 50, 14},
        {IDC_STATUS_MESSAGE, L"Edit", L"", ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_TABSTOP, 21, 7,
         292, 58},
        {IDC_THANK_YOU, L"Edit", L"", ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP, 21, 127, 292, 25},
        {IDC_OFFER_TEXT, L"Static", L"Static", SS_LEFT | WS_GROUP, 21, 68, 292, 25},
        {IDC_WEB_LINK, WC_LINK, link, WS_TABSTOP, 25, 103, 288, 14},
    };
    r.dialogs.push_back(dialog);

    // One icon group with eight images, from 16 to 256 pixels wide.
    r.icons.push_back({qvp::ResourceName(static_cast<WORD>(IDR_MAINFRAME)),
                       {{32, 32, 8},
                        {24, 24, 8},
                        {16, 16, 8},
                        {256, 256, 32},
                        {96, 96, 32},
                        {48, 48, 32},
                        {40, 40, 32},
                        {32, 32, 32}}});
    return r;
}

// Registered during static initialisation, so the resources are in place once the program's own
// code runs.
const HMODULE g_module = qvp::RegisterModuleResources(BuildResources());

} // namespace
