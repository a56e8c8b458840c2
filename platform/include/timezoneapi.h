// Conversions between file times and system times.
#pragma once

#include "winnt.h"
#include "winerror.h"
