// Local and process heap memory.
#pragma once

#include "winnt.h"
#include "winerror.h"
