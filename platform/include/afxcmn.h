// Common controls for programs on the MFC stand-in.
#pragma once

#include "afxwin.h"
#include "commctrl.h"
