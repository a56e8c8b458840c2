// Brenlow's BIOS-call class.
#include "qvqCallBiosEx.h"

#include "BrenlowModule.h"
#include "VoskPolicy.h"
#include "qvqWmiBiosInterface.h"

#include <qvlog.h>

#include <memory>
#include <new>

using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;
using Qv::Shared::Verbose;

std::atomic<LONG> g_dwCalledCounter{0};

OBJECT_ENTRY_AUTO(CLSID_qvqCallBiosEx, CqvqCallBiosEx)

STDMETHODIMP CqvqCallBiosEx::qvqExecMethodEx(ULONG dwCmd, ULONG dwType, ULONG dwSizeIn, ULONG dwSizeOut,
                                             ULONG* lpdwRetCode, VARIANT* lpVarDataIn,
                                             VARIANT* lpVarDataOut) {
    static const char* const fn = "CqvqCallBiosEx::qvqExecMethodEx";
    GetLog()->Write(TraceIn, fn,
                    L"dwCmd: %d, dwType: %d, dwSizeIn: %d, dwSizeOut: %d, lpdwRetCode: %p, lpVarDataIn: %p, "
                    L"lpVarDataOut: %p",
                    dwCmd, dwType, dwSizeIn, dwSizeOut, lpdwRetCode, lpVarDataIn, lpVarDataOut);
    LONG count = ++g_dwCalledCounter;
    GetLog()->Write(Verbose, fn, L"Cmd: 0x%x, Type: 0x%x, CallCount: %ld", dwCmd, dwType, count);
    DWORD state = _AtlModule.ReportedState();
    if (state != SERVICE_RUNNING) {
        GetLog()->Write(Verbose, fn, L"Service is not running Try again: 0x%08lX", state);
        GetLog()->Write(TraceOut, fn, L"g_dwCalledCounter: %ld, hr: 0x%08lX", g_dwCalledCounter.load(),
                        RPC_E_SERVERCALL_RETRYLATER);
        return RPC_E_SERVERCALL_RETRYLATER;
    }
    if (!lpdwRetCode || (dwSizeIn != 0 && !lpVarDataIn) || (dwSizeOut != 0 && !lpVarDataOut)) {
        GetLog()->Write(Verbose, fn, L"An input pointer is NULL. Returning E_POINTER");
        GetLog()->Write(TraceOut, fn, L"g_dwCalledCounter: %ld, hr: 0x%08lX", g_dwCalledCounter.load(),
                        E_POINTER);
        return E_POINTER;
    }
    *lpdwRetCode = 255;
    HRESULT hr = S_OK;
    try {
        auto bios = std::make_unique<Qv::Shared::CqvqWmiBiosInterface>();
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
                if (SPolicy::ForceBiosWirelessEventCNB()) {
                    GetLog()->Write(Verbose, fn, L"TRUE == SPolicy::ForceBiosWirelessEventCNB()");
                    if (dwCmd == 2 && (dwType == 5 || dwType == 27)) {
                        GetLog()->Write(
                            Verbose, fn,
                            L"ForceBiosWirelessEventCNB is enabled. Attempting to fire forced event.");
                        HRESULT hrForceEvent = SPolicy::set_ForceBiosWirelessEventState(1, 0);
                        GetLog()->Write(Verbose, fn,
                                        L"set_ForceBiosWirelessEventState succeeded. hrForceEvent: 0x%08lX",
                                        hrForceEvent);
                    }
                }
            }
        }
    } catch (const _com_error& e) {
        GetLog()->Write(Verbose, fn, L"Caught _com_error: %s", e.ErrorMessage());
        hr = e.Error();
    } catch (...) {
        GetLog()->Write(Verbose, fn, L"Caught '...' exception!  Returning E_UNEXPECTED");
        hr = E_UNEXPECTED;
    }
    if (SUCCEEDED(hr))
        GetLog()->Write(TraceOut, fn, L"g_dwCalledCounter: %ld, *lpdwRetCode: 0x%x, hr: 0x%08lX",
                        g_dwCalledCounter.load(), *lpdwRetCode, hr);
    else
        GetLog()->Write(TraceOut, fn, L"g_dwCalledCounter: %ld, hr: 0x%08lX", g_dwCalledCounter.load(), hr);
    return hr;
}
