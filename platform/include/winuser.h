// Windows, messages and resources.
#pragma once

#include "winnt.h"
#include "winerror.h"
