// Debugger output.
#pragma once

#include "winnt.h"
#include "winerror.h"
