// Conversions between wide and multi-byte texts.
#pragma once

#include "winnt.h"
#include "winerror.h"
