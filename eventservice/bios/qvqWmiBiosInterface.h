// The WMI carrier of BIOS calls: the process-wide permission for power-monitoring reads.
#pragma once

#include <windows.h>

class CqvqWmiBiosInterface {
public:
    // allow must be 0 or 1, else E_INVALIDARG and nothing changes.
    static HRESULT AllowPmcDataRetrieval(BOOL allow);
    // Whether power-monitoring reads are allowed now (they are at process start).
    static BOOL IsPmcDataRetrievalAllowed();

private:
    static volatile LONG s_bAllowPmcDataRetrieval;
};
