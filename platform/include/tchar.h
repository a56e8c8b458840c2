// Generic-text names; this system is built for Unicode only.
#pragma once

#include <windows.h>

#define _tmain wmain
#define _tWinMain wWinMain
#define _tcslen wcslen
#define _tcscmp wcscmp
#define _tcsicmp _wcsicmp
#define _tcsncpy wcsncpy
#define _tcscpy wcscpy
#define _stprintf_s swprintf_s
#define _sntprintf_s _snwprintf_s
#define _ttoi _wtoi
