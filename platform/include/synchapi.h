// Synchronisation: events, mutexes, waits, critical sections, one-time initialisation.
#pragma once

#include "winnt.h"
#include "winerror.h"
