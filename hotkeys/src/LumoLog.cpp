// LumoController's log: created on first use with a queued log file from TraceIn up, and deleted at
// process exit. The module's identity (its file name and product name) keys the log's file and policy.
#include <qvlog.h>
#include <qvmodule.h>

QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\LumoController.exe",
                   {.fileVersion = {1, 0, 0, 1},
                    .productVersion = {1, 0, 0, 1},
                    .fileType = VFT_APP,
                    .strings = {{L"ProductName", L"Ondrel"},
                                {L"FileDescription", L"Hotkey controller"},
                                {L"OriginalFilename", L"LumoController.exe"}}});

Qv::Shared::CqvLog* GetLog() {
    static Qv::Shared::CqvStaticLog s_log(Qv::Shared::TraceIn, Qv::Shared::QUEUED_FILE);
    return s_log.Get();
}
