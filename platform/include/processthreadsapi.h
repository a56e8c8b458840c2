// Threads and the current process.
#pragma once

#include "winnt.h"
#include "winerror.h"
