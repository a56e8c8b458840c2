// Automation: BSTR, VARIANT and SAFEARRAY functions.
#pragma once

#include "winnt.h"
#include "winerror.h"
