// The seven exports: each takes the current display-configuration object and calls its method of the same
// name; the null-pointer checks are here.
#include "CPivotra.h"
#include "PivotraLog.h"

#include <Pivotra.h>

namespace {

LONG NullPointer(const char* fn, const wchar_t* message) {
    PVLOG(Verbose, fn, L"%s", message);
    PVLOG(TraceOut, fn, L"lResult: 0x%08X", static_cast<LONG>(E_POINTER));
    return E_POINTER;
}

} // namespace

extern "C" {

DWORD qvqGetDesktopDisplayMode() {
    Pivotra::CFunctionTrace trace("qvqGetDesktopDisplayMode");
    return Pivotra::GetInstance()->qvqGetDesktopDisplayMode();
}

LONG qvqGetDisplayOrientation(DWORD dwDisplayIndex, DWORD* pdwCurrentOrientation) {
    const char* fn = "qvqGetDisplayOrientation";
    Pivotra::CFunctionTrace trace(fn);
    if (!pdwCurrentOrientation)
        return NullPointer(fn, L"pdwCurrentOrientation is NULL.  Returning E_POINTER");
    return Pivotra::GetInstance()->qvqGetDisplayOrientation(dwDisplayIndex, pdwCurrentOrientation);
}

LONG qvqGetInternalDisplayDev(DWORD* pDspFound) {
    const char* fn = "qvqGetInternalDisplayDev";
    Pivotra::CFunctionTrace trace(fn);
    if (!pDspFound)
        return NullPointer(fn, L"pDspFound is NULL.  Returning E_POINTER");
    return Pivotra::GetInstance()->qvqGetInternalDisplayDev(pDspFound);
}

LONG qvqGetPrimaryDisplayDev(DWORD* pDspFound) {
    const char* fn = "qvqGetPrimaryDisplayDev";
    Pivotra::CFunctionTrace trace(fn);
    if (!pDspFound)
        return NullPointer(fn, L"pDspFound is NULL.  Returning E_POINTER");
    return Pivotra::GetInstance()->qvqGetPrimaryDisplayDev(pDspFound);
}

LONG qvqGetSecondaryDisplayDev(DWORD* pDspFound) {
    const char* fn = "qvqGetSecondaryDisplayDev";
    Pivotra::CFunctionTrace trace(fn);
    if (!pDspFound)
        return NullPointer(fn, L"pDspFound is NULL.  Returning E_POINTER");
    return Pivotra::GetInstance()->qvqGetSecondaryDisplayDev(pDspFound);
}

LONG qvqRotateDisplay(DWORD dwTopology, DWORD dwOrientation) {
    Pivotra::CFunctionTrace trace("qvqRotateDisplay");
    return Pivotra::GetInstance()->qvqRotateDisplay(dwTopology, dwOrientation);
}

LONG qvqSetDisplayOrientation(DWORD dwDisplayIndex, DWORD dwOrientation) {
    Pivotra::CFunctionTrace trace("qvqSetDisplayOrientation");
    return Pivotra::GetInstance()->qvqSetDisplayOrientation(dwDisplayIndex, dwOrientation);
}

} // extern "C"
