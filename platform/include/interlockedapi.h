// Interlocked operations.
#pragma once

#include "winnt.h"
#include "winerror.h"
