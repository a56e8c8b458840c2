// Shell folders.
#pragma once

#include "winnt.h"
#include "winerror.h"
