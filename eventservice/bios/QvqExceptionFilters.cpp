// The structured-exception filters.
#include "QvqExceptionFilters.h"

#include <qvlog.h>

using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;

namespace QVVOSK::Common {

// Tells the __except block to run its handler for every exception, whatever its code.
int qvqExceptionFilter() {
    return EXCEPTION_EXECUTE_HANDLER;
}

int qvqExceptionFilterHr(DWORD code, HRESULT* phr) {
    static const char* const fn = "QVVOSK::Common::qvqExceptionFilterHr";
    GetLog()->Write(TraceIn, fn, L"code: %d, phr: %p", code, phr);
    // A positive code c becomes 0x80070000 | (c & 0xFFFF), so 5 gives 0x80070005; a code with the
    // top bit set, such as 0xC0000005, is kept as the HRESULT.
    if (phr)
        *phr = static_cast<LONG>(code) > 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFF))
                                           : static_cast<HRESULT>(code);
    int iResult = EXCEPTION_EXECUTE_HANDLER;
    GetLog()->Write(TraceOut, fn, L"iResult: %d", iResult);
    return iResult;
}

} // namespace QVVOSK::Common
