// Files and folders.
#pragma once

#include "winnt.h"
#include "winerror.h"
