// The C library's Windows extensions for wide formatting and comparison.
#pragma once

#include "winnt.h"
#include "winerror.h"
