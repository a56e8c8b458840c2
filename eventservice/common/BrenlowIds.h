// Brenlow's COM identities, its service identity and its resource numbers.
#pragma once

#include <windows.h>

// Resources.
#define IDS_SERVICENAME 100
#define IDR_BRENLOW 100            // REGISTRY: the AppID script
#define IDR_QVQWMIEVENTS 101       // REGISTRY: qvqWmiEvents
#define IDR_QVQCALLBIOSEX 102      // REGISTRY: qvqCallBiosEx
#define IDR_VOSKEVENTCONTAINER 104 // REGISTRY: VoskEventContainer

inline constexpr const wchar_t* kBrenlowAppId = L"{0018752E-7735-4B30-9DA9-4A01F024F270}";
inline constexpr const wchar_t* kBrenlowServiceName = L"Brenlow";
inline constexpr const wchar_t* kBrenlowDisplayName = L"Sarvex Service";
// The program as it is installed: the 32-bit program under WOW64 on 64-bit Windows.
inline constexpr const wchar_t* kBrenlowModulePath = L"C:\\Program Files (x86)\\Morvane\\Shared\\Brenlow.exe";
inline constexpr const wchar_t* kBrenlowLibId = L"{A3AF4E63-207B-4EC3-AE13-1A418D83B70D}";

// {4BE1F202-E872-4127-8E3F-A24A4A021203}
DEFINE_GUID(CLSID_qvqWmiEvents, 0x4be1f202, 0xe872, 0x4127, 0x8e, 0x3f, 0xa2, 0x4a, 0x4a, 0x02, 0x12, 0x03);
// {F5539356-2F02-40D4-999E-FA61F45FE12E}
DEFINE_GUID(CLSID_qvqCallBiosEx, 0xf5539356, 0x2f02, 0x40d4, 0x99, 0x9e, 0xfa, 0x61, 0xf4, 0x5f, 0xe1, 0x2e);
// {69D77689-DA2B-4308-8404-2614CBF9896E}
DEFINE_GUID(CLSID_VoskEventContainer, 0x69d77689, 0xda2b, 0x4308, 0x84, 0x04, 0x26, 0x14, 0xcb, 0xf9, 0x89,
            0x6e);
