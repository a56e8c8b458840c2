// Brenlow's log: created on first use with the event-log sink from Error up; a process-wide pointer that
// is never deleted, so that the log outlives every thread of the service.
#include <qvlog.h>

Qv::Shared::CqvLog* GetLog() {
    static Qv::Shared::CqvLog* s_pLog = nullptr;
    if (!s_pLog)
        s_pLog = Qv::Shared::CqvLog::CreateLog(Qv::Shared::Error, Qv::Shared::EVENT);
    return s_pLog;
}
