// The exit line of the wireless command object's functions that answer a code.
#pragma once

#include <BrenlowTrace.h>
#include <windows.h>

namespace QVVOSK::Common {

// Writes "eRetCode: 0x%08X" with the code `eRetCode` holds when the function returns; the code is declared
// before the tracer, so that it outlives it.
inline void TraceRetCode(CBrenlowFunctionTrace& trace, const DWORD& eRetCode) {
    trace.OnExit([&eRetCode](const auto& line) { line(L"eRetCode: 0x%08X", eRetCode); });
}

} // namespace QVVOSK::Common
