// The COM runtime.
#pragma once

#include "winnt.h"
#include "winerror.h"
