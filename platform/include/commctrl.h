// Common controls.
#pragma once

#include "winnt.h"
#include "winerror.h"
