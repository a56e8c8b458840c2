// GDI: on this platform the display settings and display devices.
#pragma once

#include "wingdi_display.h"
