// Brenlow's log: created on first use with the event-log sink from Error up; a process-wide object that is
// never deleted, so that the log outlives every thread of the service. Its creation is safe even when two
// threads ask for it first at the same time.
#include <qvlog.h>

Qv::Shared::CqvLog* GetLog() {
    static Qv::Shared::CqvLog* const s_pLog =
        Qv::Shared::CqvLog::CreateLog(Qv::Shared::Error, Qv::Shared::EVENT);
    return s_pLog;
}
