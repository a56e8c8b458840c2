// The event log.
#pragma once

#include "winnt.h"
#include "winerror.h"

typedef PVOID PSID;

// Event types.
#define EVENTLOG_SUCCESS 0x0000
// Values for ReportEventW's wType; an event has one of them.
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

extern "C" {
HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
// wNumStrings is the length of lpStrings and dwDataSize the byte count at lpRawData; hEventLog
// comes from RegisterEventSourceW.
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
}
