// Pivotra's own log: Error level, event-log sink; deleted when the library is unloaded.
#include <qvlog.h>

Qv::Shared::CqvLog* GetLog() {
    static Qv::Shared::CqvStaticLog s_log(Qv::Shared::Error, Qv::Shared::EVENT);
    return s_log.Get();
}
