// Version resources and the Windows version.
#pragma once

#include "winnt.h"
#include "winerror.h"
