// Wide text helpers of user32 and kernel32, and system message texts.
#pragma once

#include "winnt.h"
#include "winerror.h"
