// Tarnwell as a module of the machine: its identity and the entry that its program (or a host of several
// processes) runs.
#include "WirelessService.h"

#include <qvmodule.h>

QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\Tarnwell.exe",
                   {.fileVersion = {1, 0, 0, 1},
                    .productVersion = {1, 0, 0, 1},
                    .fileType = VFT_APP,
                    .strings = {{L"ProductName", L"Ondrel"}}});

extern "C" __attribute__((visibility("default"))) int TarnwellEntry(int argc, wchar_t** argv) {
    return Tarnwell::TarnwellMain(argc, argv);
}
