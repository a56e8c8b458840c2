// The seven exports: each takes the current display-configuration object and calls its method of the same
// name; the null-pointer checks are here.
#include "CPivotra.h"
#include "PivotraLog.h"

#include <Pivotra.h>

namespace {

// The null-pointer checks lie here; the methods assume a valid pointer.
LONG NullPointer(const char* fn, const wchar_t* message) {
    PVLOG(Verbose, fn, L"%s", message);
    // E_POINTER is an HRESULT returned through the LONG result, so these exports can hand back
    // either Win32 codes such as ERROR_SUCCESS or HRESULTs.
    return E_POINTER;
}

} // namespace

extern "C" {

DWORD qvqGetDesktopDisplayMode() {
    DWORD dwMode = DESKTOP_CFG_SINGLE;
    Pivotra::CFunctionTrace trace("qvqGetDesktopDisplayMode");
    // ExitWithValue keeps a reference to dwMode and reads it when the function exits, so the
    // assignment in the return statement below is the value the TraceOut line logs.
    trace.ExitWithValue(dwMode);
    return dwMode = Pivotra::GetInstance()->qvqGetDesktopDisplayMode();
}

LONG qvqGetDisplayOrientation(DWORD dwDisplayIndex, DWORD* pdwCurrentOrientation) {
    const char* fn = "qvqGetDisplayOrientation";
    LONG lResult = ERROR_SUCCESS;
    // Every return below assigns lResult, because the trace reads it through this pointer on exit
    // and logs it as "lResult: 0x%08X".
    Pivotra::CFunctionTrace trace(fn, &lResult);
    // Checked before GetInstance, so a null pointer returns E_POINTER without building or
    // rebuilding the configuration object.
    if (!pdwCurrentOrientation)
        return lResult = NullPointer(fn, L"pdwCurrentOrientation is NULL.  Returning E_POINTER");
    // The shared_ptr from GetInstance is a temporary that lives until the end of this full
    // expression, so the object stays alive for the whole method call.
    return lResult = Pivotra::GetInstance()->qvqGetDisplayOrientation(dwDisplayIndex, pdwCurrentOrientation);
}

LONG qvqGetInternalDisplayDev(DWORD* pDspFound) {
    const char* fn = "qvqGetInternalDisplayDev";
    LONG lResult = ERROR_SUCCESS;
    Pivotra::CFunctionTrace trace(fn, &lResult);
    if (!pDspFound)
        return lResult = NullPointer(fn, L"pDspFound is NULL.  Returning E_POINTER");
    return lResult = Pivotra::GetInstance()->qvqGetInternalDisplayDev(pDspFound);
}

LONG qvqGetPrimaryDisplayDev(DWORD* pDspFound) {
    const char* fn = "qvqGetPrimaryDisplayDev";
    LONG lResult = ERROR_SUCCESS;
    Pivotra::CFunctionTrace trace(fn, &lResult);
    if (!pDspFound)
        return lResult = NullPointer(fn, L"pDspFound is NULL.  Returning E_POINTER");
    return lResult = Pivotra::GetInstance()->qvqGetPrimaryDisplayDev(pDspFound);
}

LONG qvqGetSecondaryDisplayDev(DWORD* pDspFound) {
    const char* fn = "qvqGetSecondaryDisplayDev";
    LONG lResult = ERROR_SUCCESS;
    Pivotra::CFunctionTrace trace(fn, &lResult);
    if (!pDspFound)
        return lResult = NullPointer(fn, L"pDspFound is NULL.  Returning E_POINTER");
    return lResult = Pivotra::GetInstance()->qvqGetSecondaryDisplayDev(pDspFound);
}

LONG qvqRotateDisplay(DWORD dwTopology, DWORD dwOrientation) {
    LONG lResult = ERROR_SUCCESS;
    Pivotra::CFunctionTrace trace("qvqRotateDisplay", &lResult);
    // There is no pointer argument, so nothing is checked here, and topology and orientation go to
    // the method unchanged.
    return lResult = Pivotra::GetInstance()->qvqRotateDisplay(dwTopology, dwOrientation);
}

LONG qvqSetDisplayOrientation(DWORD dwDisplayIndex, DWORD dwOrientation) {
    LONG lResult = ERROR_SUCCESS;
    Pivotra::CFunctionTrace trace("qvqSetDisplayOrientation", &lResult);
    // The display index is not checked here and goes to the method as given.
    return lResult = Pivotra::GetInstance()->qvqSetDisplayOrientation(dwDisplayIndex, dwOrientation);
}

} // extern "C"
