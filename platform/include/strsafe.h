// Safe string functions.
#pragma once

#include "winnt.h"
#include "winerror.h"
