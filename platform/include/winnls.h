// Languages of the user interface.
#pragma once

#include "winnt.h"
#include "winerror.h"
