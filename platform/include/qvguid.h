// GUIDs as text.
#pragma once

#include "winnt.h"
#include "winerror.h"
