// Tarnwell's log: created on first use with a queued log file and debugger output from Information up,
// and deleted at process exit.
#include <qvlog.h>

Qv::Shared::CqvLog* GetLog() {
    static Qv::Shared::CqvStaticLog s_log(Qv::Shared::Information,
                                          Qv::Shared::QUEUED_FILE | Qv::Shared::DEBUG);
    return s_log.Get();
}
