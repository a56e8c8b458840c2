// The event classes the module creates.
#pragma once

#include "BiosEventSources.h"
#include "BrenlowIds.h"
#include "Event.h"
#include "PMCEvent.h"
#include "VoskEventContainer.h"
#include "WirelessEvent.h"
#include "qvqWmiEvents.h"

#include <atlmodule.h>
#include <windows.h>
#include <winsvc.h>
