// The machine's power status.
#pragma once

#include "winnt.h"

// Filled by GetSystemPowerStatus. The two DWORD fields follow four BYTE fields, so they start at
// offset 4 with no padding.
typedef struct _SYSTEM_POWER_STATUS {
    BYTE ACLineStatus; // 0 offline, 1 online, 255 unknown
    BYTE BatteryFlag;  // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
    BYTE BatteryLifePercent;
    BYTE SystemStatusFlag;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
} SYSTEM_POWER_STATUS, *LPSYSTEM_POWER_STATUS;

#define AC_LINE_OFFLINE 0x00
#define AC_LINE_ONLINE 0x01
#define AC_LINE_UNKNOWN 0xFF
#define BATTERY_FLAG_HIGH 0x01
#define BATTERY_FLAG_LOW 0x02
#define BATTERY_FLAG_CRITICAL 0x04
#define BATTERY_FLAG_CHARGING 0x08
#define BATTERY_FLAG_NO_BATTERY 0x80
// BATTERY_FLAG_UNKNOWN has every bit set, so compare BatteryFlag with it before testing single
// bits: 0xFF & BATTERY_FLAG_CHARGING is nonzero even though nothing is known.
#define BATTERY_FLAG_UNKNOWN 0xFF

extern "C" {
// Fills the caller's structure and answers FALSE on failure.
BOOL WINAPI GetSystemPowerStatus(LPSYSTEM_POWER_STATUS lpSystemPowerStatus);
}
