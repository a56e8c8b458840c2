// Device interface classes of USB.
#pragma once

#include "winnt.h"

// The interface of every USB device (the device node its hub enumerates).
DEFINE_GUID(GUID_DEVINTERFACE_USB_DEVICE, 0xa5dcbf10, 0x6530, 0x11d2, 0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9,
            0x51, 0xed);
