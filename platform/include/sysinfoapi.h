// System time, tick counts and the interrupt-time clock.
#pragma once

#include "winnt.h"
#include "winerror.h"
