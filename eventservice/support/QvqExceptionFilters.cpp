// The structured-exception filters.
#include "QvqExceptionFilters.h"

#include <BrenlowTrace.h>
#include <qvlog.h>

namespace QVVOSK::Common {

// Accepts every exception: EXCEPTION_EXECUTE_HANDLER runs the __except block.
int qvqExceptionFilter() {
    return EXCEPTION_EXECUTE_HANDLER;
}

int qvqExceptionFilterHr(DWORD code, HRESULT* phr) {
    static const char* const fn = "QVVOSK::Common::qvqExceptionFilterHr";
    int iResult = EXCEPTION_EXECUTE_HANDLER;
    CBrenlowFunctionTrace trace(fn, nullptr, L"code: %d, phr: %p", code, phr);
    trace.OnExit([&](const auto& out) { out(L"iResult: %d", iResult); });
    // A code that is positive as a LONG gets the Win32 facility, so 5 becomes 0x80070005. Codes
    // with the top bit set, such as exception codes, and 0 pass through unchanged.
    if (phr)
        *phr = static_cast<LONG>(code) > 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFF))
                                           : static_cast<HRESULT>(code);
    return iResult;
}

} // namespace QVVOSK::Common
