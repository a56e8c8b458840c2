// Threads of the C run-time library.
#pragma once

#include "winnt.h"
