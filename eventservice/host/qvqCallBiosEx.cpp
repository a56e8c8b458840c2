// Brenlow's BIOS-call class.
#include "qvqCallBiosEx.h"

#include "BrenlowModule.h"
#include "ForcedWirelessRefresh.h"
#include "VoskPolicy.h"
#include "qvqWmiBiosInterface.h"

#include <BrenlowTrace.h>
#include <qvlog.h>

#include <memory>
#include <new>

using Qv::Shared::Verbose;

// Incremented on every call, including calls later refused for a stopped service or a null
// pointer, so the count in the log lines is of attempts and not of BIOS calls.
std::atomic<LONG> g_dwCalledCounter{0};

OBJECT_ENTRY_AUTO(CLSID_qvqCallBiosEx, CqvqCallBiosEx)

STDMETHODIMP CqvqCallBiosEx::qvqExecMethodEx(ULONG dwCmd, ULONG dwType, ULONG dwSizeIn, ULONG dwSizeOut,
                                             ULONG* lpdwRetCode, VARIANT* lpVarDataIn,
                                             VARIANT* lpVarDataOut) {
    static const char* const fn = "CqvqCallBiosEx::qvqExecMethodEx";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, nullptr,
                                L"dwCmd: %d, dwType: %d, dwSizeIn: %d, dwSizeOut: %d, lpdwRetCode: %p, "
                                L"lpVarDataIn: %p, lpVarDataOut: %p",
                                dwCmd, dwType, dwSizeIn, dwSizeOut, lpdwRetCode, lpVarDataIn, lpVarDataOut);
    // The BIOS return code is written only when the call got as far as the BIOS.
    trace.OnExit([&](const auto& out) {
        // A succeeded hr is only reachable after the pointer check has passed, so *lpdwRetCode is
        // read only when lpdwRetCode is known to be non-null; every refusal returns a failing code
        // and takes the shorter line.
        if (SUCCEEDED(hr))
            out(L"g_dwCalledCounter: %ld, *lpdwRetCode: 0x%x, hr: 0x%08lX", g_dwCalledCounter.load(),
                *lpdwRetCode, hr);
        else
            out(L"g_dwCalledCounter: %ld, hr: 0x%08lX", g_dwCalledCounter.load(), hr);
    });
    LONG count = ++g_dwCalledCounter;
    GetLog()->Write(Verbose, fn, L"Cmd: 0x%x, Type: 0x%x, CallCount: %ld", dwCmd, dwType, count);
    DWORD state = _AtlModule.ReportedState();
    if (state != SERVICE_RUNNING) {
        GetLog()->Write(Verbose, fn, L"Service is not running Try again: 0x%08lX", state);
        return hr = RPC_E_SERVERCALL_RETRYLATER;
    }
    // A data pointer may be null only when its size is zero: dwSizeIn 0 with lpVarDataIn null
    // passes, dwSizeIn 4 with it null returns E_POINTER; lpdwRetCode is always required.
    if (!lpdwRetCode || (dwSizeIn != 0 && !lpVarDataIn) || (dwSizeOut != 0 && !lpVarDataOut)) {
        GetLog()->Write(Verbose, fn, L"An input pointer is NULL. Returning E_POINTER");
        return hr = E_POINTER;
    }
    *lpdwRetCode = 255;
    try {
        // A fresh interface object is made for each call and released by the unique_ptr on every
        // path out of the try block, exceptions included.
        auto bios = std::make_unique<Qv::Shared::CqvqWmiBiosInterface>();
        // The object's construction result is checked before any method is called on it; a failed
        // construction becomes the call's answer.
        hr = bios->GetInitResult();
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"CqvqWmiBiosInterface Class declaration Failed: 0x%08lX", hr);
        } else {
            hr = bios->qvqWmiExecMethodExVar(dwCmd, dwType, dwSizeIn, dwSizeOut, lpdwRetCode, lpVarDataIn,
                                             lpVarDataOut);
            if (SUCCEEDED(hr)) {
                GetLog()->Write(
                    Verbose, fn,
                    L"qvqWmiExecMethodExVar success dwCmd: %d, dwType: %d, dwSizeIn: %d, dwSizeOut: "
                    L"%d, lpdwRetCode: %p, lpVarDataIn: %p, lpVarDataOut: %p",
                    dwCmd, dwType, dwSizeIn, dwSizeOut, lpdwRetCode, lpVarDataIn, lpVarDataOut);
                // The forced wireless refresh follows only a successful BIOS call, with the policy
                // on and command 2 with type 5 or 27; hrForceEvent is written to the log only and
                // never changes hr.
                if (SPolicy::ForceBiosWirelessEventCNB()) {
                    GetLog()->Write(Verbose, fn, L"TRUE == SPolicy::ForceBiosWirelessEventCNB()");
                    if (dwCmd == 2 && (dwType == 5 || dwType == 27)) {
                        GetLog()->Write(
                            Verbose, fn,
                            L"ForceBiosWirelessEventCNB is enabled. Attempting to fire forced event.");
                        HRESULT hrForceEvent = ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0);
                        GetLog()->Write(Verbose, fn,
                                        L"set_ForceBiosWirelessEventState succeeded. hrForceEvent: 0x%08lX",
                                        hrForceEvent);
                    }
                }
            }
        }
    } catch (const _com_error& e) {
        GetLog()->Write(Verbose, fn, L"Caught _com_error: %s", e.ErrorMessage());
        // The error carried by the exception becomes the call's answer, and the exit line shows
        // it.
        hr = e.Error();
    } catch (...) {
        GetLog()->Write(Verbose, fn, L"Caught '...' exception!  Returning E_UNEXPECTED");
        hr = E_UNEXPECTED;
    }
    return hr;
}
