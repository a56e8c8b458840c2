// The container class of the process's object map.
#include "BrenlowEventClasses.h"

OBJECT_ENTRY_AUTO(CLSID_VoskEventContainer, CVoskEventContainer)
