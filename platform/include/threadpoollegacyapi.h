// The legacy thread pool: QueueUserWorkItem.
#pragma once

#include "winnt.h"
#include "winerror.h"
