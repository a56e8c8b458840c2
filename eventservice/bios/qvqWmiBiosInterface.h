// The WMI carrier of BIOS calls: one BIOS call through the BIOS's WMI method class qvqBIntM in root\wmi, all
// calls of the process one after the other; and the process-wide permission for power-monitoring reads.
#pragma once

#include <wbemidl.h>
#include <windows.h>

#include <atlbase.h>

#include <array>
#include <atomic>

namespace Qv::Shared {

// The signature by which the BIOS interface recognises its caller ("Sign" of qvqBDataIn). Placeholder: the
// maker's value is not known; the simulated BIOS accepts the same four bytes.
inline constexpr std::array<BYTE, 4> kBiosMethodSign = {'Q', 'V', 'Q', 'B'};

inline constexpr DWORD kBiosReturnCodeNoAnswer = 255;
// The BIOS does not support the function asked for.
inline constexpr DWORD kBiosFunctionNotSupported = 4;
inline constexpr DWORD kBiosCommandPowerMonitoring = 0x20003;
// A write of function 27 that the BIOS answers with this code counts as success.
inline constexpr DWORD kBiosReturnCodeWirelessWriteAccepted = 60020;
// ExecMethod is given up after this many structured exceptions.
inline constexpr int kMaxExecMethodExceptions = 5;
// How long the instance of the method class is waited for.
inline constexpr LONG kBiosInstanceTimeoutMs = 2000;

// The VARIANTs of a BIOS call's byte form: the input bytes as a byte array (empty without input) and an
// output byte array of outputSize elements (without an array when outputSize is 0). Both start cleared.
HRESULT PrepareBiosCallVariants(const BYTE* input, DWORD inputSize, DWORD outputSize, VARIANT* in,
                                VARIANT* out);

// Locks: every WMI BIOS call of the process, from any object and any thread, runs under the one
// process-wide BIOS-call lock (a CriticalSectionLock of this file's source), held through the whole WMI
// round trip. It is taken before the WMI interface table's locks (CommonGIT, which the call asks for the
// services), never after them. An object's own fields are not locked: an object serves one caller at a
// time.
class CqvqWmiBiosInterface {
public:
    CqvqWmiBiosInterface() = default;
    virtual ~CqvqWmiBiosInterface() = default;
    CqvqWmiBiosInterface(const CqvqWmiBiosInterface&) = delete;
    CqvqWmiBiosInterface& operator=(const CqvqWmiBiosInterface&) = delete;

    // The byte form: input and output are inputSize and outputSize bytes.
    HRESULT qvqWmiExecMethodEx(DWORD command, DWORD commandType, DWORD inputSize, DWORD outputSize,
                               DWORD* biosReturnCode, BYTE* input, BYTE* output);
    // The VARIANT form: input and output are byte array VARIANTs; the output receives "Data".
    HRESULT qvqWmiExecMethodExVar(DWORD command, DWORD commandType, DWORD inputSize, DWORD outputSize,
                                  DWORD* biosReturnCode, VARIANT* input, VARIANT* output);
    HRESULT GetInitResult() const { return m_hrInit; }

    // allow must be 0 or 1, else E_INVALIDARG and nothing changes.
    static HRESULT AllowPmcDataRetrieval(BOOL allow);
    // Whether power-monitoring reads are allowed now (they are at process start).
    static BOOL IsPmcDataRetrievalAllowed();

private:
    HRESULT BuildInputParameters(IWbemClassObject* inParams, IWbemClassObject* data, VARIANT* input);
    static HRESULT GetBiosMethodObjectPath(LPCWSTR className, LPCWSTR keyText, IWbemClassObject** out);
    static HRESULT ExecMethodGuarded(IWbemServices* services, BSTR path, BSTR method, LONG flags,
                                     IWbemContext* context, IWbemClassObject* in, IWbemClassObject** out,
                                     IWbemCallResult** callResult);
    // Takes the output parameters over and releases them once "OutData" is read.
    HRESULT ReadOutputParameters(CComPtr<IWbemClassObject> outParams, VARIANT* output);

    DWORD m_dwBiosReturnCode = 0;
    DWORD m_dwCommand = 0;
    DWORD m_dwCommandType = 0;
    DWORD m_dwInputSize = 0;
    DWORD m_dwOutputSize = 0;
    HRESULT m_hrInit = S_OK;

    // The power-monitoring permission, 0 or 1: written by any thread, read without a lock.
    static std::atomic<LONG> s_bAllowPmcDataRetrieval;
};

} // namespace Qv::Shared

using Qv::Shared::CqvqWmiBiosInterface;
