// The MSXML 3.0 document.
#pragma once

#include "winnt.h"
#include "winerror.h"
