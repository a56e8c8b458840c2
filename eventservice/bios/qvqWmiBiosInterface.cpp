// The WMI carrier of BIOS calls.
#include "qvqWmiBiosInterface.h"

#include <qvlog.h>

using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;
using Qv::Shared::Verbose;

volatile LONG CqvqWmiBiosInterface::s_bAllowPmcDataRetrieval = 1;

HRESULT CqvqWmiBiosInterface::AllowPmcDataRetrieval(BOOL allow) {
    static const char* const fn = "CqvqWmiBiosInterface::AllowPmcDataRetrieval";
    GetLog()->Write(TraceIn, fn, L"allow: %d", allow);
    HRESULT hr = S_OK;
    if (allow != 0 && allow != 1) {
        hr = E_INVALIDARG;
    } else {
        LONG previous = InterlockedExchange(&s_bAllowPmcDataRetrieval, allow);
        GetLog()->Write(Verbose, fn, L"InterlockedExchange returns: %d, s_bAllowPmcDataRetrieval: %d",
                        previous, allow);
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

BOOL CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed() {
    return InterlockedCompareExchange(&s_bAllowPmcDataRetrieval, 0, 0) != 0 ? TRUE : FALSE;
}
