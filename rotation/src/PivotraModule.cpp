// The module's Windows identity: file name and version resource (its product name keys the log policy).
#include <qvmodule.h>

#define PIVOTRA_WIDE_(x) L##x
#define PIVOTRA_WIDE(x) PIVOTRA_WIDE_(x)

QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\" PIVOTRA_WIDE(PIVOTRA_MODULE_NAME) L".dll",
                   {.fileVersion = {2, 1, 0, 12},
                    .productVersion = {2, 1, 0, 12},
                    .fileType = VFT_DLL,
                    .strings = {{L"ProductName", L"Ondrel"},
                                {L"FileDescription", L"Display rotation library"},
                                {L"FileVersion", L"2.1.0.12"},
                                {L"OriginalFilename", PIVOTRA_WIDE(PIVOTRA_MODULE_NAME) L".dll"}}});
