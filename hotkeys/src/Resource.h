// Resource ids of LumoController.
#pragma once

#define IDS_APP_TITLE 103
#define IDS_CAPS_ON 104
#define IDS_CAPS_OFF 105
#define IDS_NUM_ON 106
#define IDS_NUM_OFF 107
#define IDS_SCROLL_ON 108
#define IDS_SCROLL_OFF 110
#define IDS_SMART_ADAPTER_NOT_ENOUGH 111
#define IDS_SMART_ADAPTER_TOO_SMALL 112
#define IDS_SMART_ADAPTER_FAILED 113
#define IDS_ALS_ENABLED 114
#define IDS_ALS_DISABLED 115
#define IDS_AUTO_ROTATION_ON 116
#define IDS_AUTO_ROTATION_OFF 117

// The window class name string, the menu and the accelerator table.
#define IDC_LUMOCONTROLLER 109

// Menu commands.
#define IDM_ABOUT 104
#define IDM_EXIT 105

// Icons. The program's icon is also an icon resource (the window class icon); all of them are custom
// resources of type 300, written out as icon files for the notification component.
#define IDI_LUMOCONTROLLER 107
#define IDI_BRIGHTNESS_DOWN 130
#define IDI_BRIGHTNESS_UP 131
#define IDI_VOLUME_HIGH 132
#define IDI_VOLUME_LOW 133
#define IDI_VOLUME_MUTE 134
#define RT_ICON_FILE 300
