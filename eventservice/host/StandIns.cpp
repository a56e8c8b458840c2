// The container class of the process's object map.
#include "StandIns.h"

OBJECT_ENTRY_AUTO(CLSID_VoskEventContainer, CVoskEventContainer)
