/* The class ids of MSXML that <msxml2.h> declares. The Windows SDK defines them in msxml2.lib;
   MinGW-w64 ships no library that does, so the referee defines the ones the tests use. */
#include <windows.h>
#include <msxml2.h>

const CLSID CLSID_DOMDocument30 = {
    0xf5078f32, 0xc551, 0x11d3, {0x89, 0xb9, 0x00, 0x00, 0xf8, 0x1f, 0xe2, 0x21}};
