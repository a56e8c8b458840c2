// Device interface classes of network adapters.
#pragma once

#include "winnt.h"

// The interface every network adapter of NDIS registers; its path ends in "\" and the adapter's GUID.
DEFINE_GUID(GUID_NDIS_LAN_CLASS, 0xad498944, 0x762f, 0x11d0, 0x8d, 0xcb, 0x00, 0xc0, 0x4f, 0xc3, 0x35, 0x8c);
