// The event log.
#pragma once

#include "winnt.h"
#include "winerror.h"
