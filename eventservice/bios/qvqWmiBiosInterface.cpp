// The WMI carrier of BIOS calls.
#include "qvqWmiBiosInterface.h"

#include "CommonGIT.h"
#include "CriticalSectionLock.h"
#include "QvqVariantArrays.h"

#include <BrenlowTrace.h>
#include <atlbase.h>
#include <oleauto.h>
#include <qvlog.h>
#include <strsafe.h>

using Qv::Shared::Verbose;

namespace Qv::Shared {

namespace {

// Every WMI BIOS call of the process runs under this lock, through the whole round trip.
CriticalSectionLock s_BiosCallLock;

// The WMI class whose method carries the call and the class of its embedded input object.
constexpr const wchar_t* kMethodClass = L"qvqBIntM";
constexpr const wchar_t* kInputClass = L"qvqBDataIn";

// Stores the DWORD as a VT_I4. Values above 0x7FFFFFFF come out negative; 0x20003 fits.
HRESULT PutInt(IWbemClassObject* object, LPCWSTR name, DWORD value) {
    CComVariant v(static_cast<int>(value));
    return object->Put(name, 0, &v, 0);
}

} // namespace

// Without input, in is left as it was (cleared by the caller). out is always marked as a byte
// array, even when outputSize is 0 and parray stays null.
HRESULT PrepareBiosCallVariants(const BYTE* input, DWORD inputSize, DWORD outputSize, VARIANT* in,
                                VARIANT* out) {
    HRESULT hr = S_OK;
    if (inputSize > 0)
        hr = QVVOSK::Common::ByteArrayToVariant(input, inputSize, in);
    if (SUCCEEDED(hr)) {
        out->vt = VT_ARRAY | VT_UI1;
        out->parray = nullptr;
        if (outputSize > 0) {
            out->parray = SafeArrayCreateVector(VT_UI1, 0, outputSize);
            if (!out->parray)
                hr = E_OUTOFMEMORY;
        }
    }
    return hr;
}

std::atomic<LONG> CqvqWmiBiosInterface::s_bAllowPmcDataRetrieval{1};

// Only 0 and 1 are accepted, so the flag never holds any other value.
HRESULT CqvqWmiBiosInterface::AllowPmcDataRetrieval(BOOL allow) {
    static const char* const fn = "CqvqWmiBiosInterface::AllowPmcDataRetrieval";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"allow: %d", allow);
    if (allow != 0 && allow != 1)
        return hr = E_INVALIDARG;
    // exchange returns the value before the change, so the log shows both the old and the new
    // setting.
    LONG previous = s_bAllowPmcDataRetrieval.exchange(allow);
    GetLog()->Write(Verbose, fn, L"InterlockedExchange returns: %d, s_bAllowPmcDataRetrieval: %d", previous,
                    allow);
    return hr;
}

BOOL CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed() {
    return s_bAllowPmcDataRetrieval.load() != 0 ? TRUE : FALSE;
}

// Builds the byte-array VARIANTs and calls the VARIANT form. On success with output, it copies
// back at most outputSize bytes.
HRESULT CqvqWmiBiosInterface::qvqWmiExecMethodEx(DWORD command, DWORD commandType, DWORD inputSize,
                                                 DWORD outputSize, DWORD* biosReturnCode, BYTE* input,
                                                 BYTE* output) {
    static const char* const fn = "CqvqWmiBiosInterface::qvqWmiExecMethodEx";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCmd:0x%x, dwType:0x%x, dwSizeIn: %ld, dwSizeOut: %ld", command,
                                commandType, inputSize, outputSize);
    // The arguments are checked before anything reaches WMI, so a write never reaches the BIOS and then
    // fails.
    if ((inputSize > 0 && !input) || (outputSize > 0 && !output) || !biosReturnCode)
        return hr = E_POINTER;
    // The exit trace is registered only after the pointer check, so it never dereferences a null
    // biosReturnCode.
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX, BIOS RetCode: 0x%x", hr, *biosReturnCode); });
    CComVariant vIn, vOut;
    try {
        hr = PrepareBiosCallVariants(input, inputSize, outputSize, &vIn, &vOut);
        if (SUCCEEDED(hr))
            hr = qvqWmiExecMethodExVar(command, commandType, inputSize, outputSize, biosReturnCode, &vIn,
                                       &vOut);
        if (SUCCEEDED(hr) && outputSize > 0) {
            ULONG count = outputSize;
            // count starts as the caller's capacity, outputSize.
            hr = QVVOSK::Common::VariantToByteArray(&vOut, output, &count);
        }
    } catch (...) {
        // Any C++ exception from the conversions or the call becomes E_UNEXPECTED and is not
        // passed to the caller.
        hr = E_UNEXPECTED;
    }
    return hr;
}

HRESULT CqvqWmiBiosInterface::qvqWmiExecMethodExVar(DWORD command, DWORD commandType, DWORD inputSize,
                                                    DWORD outputSize, DWORD* biosReturnCode, VARIANT* input,
                                                    VARIANT* output) {
    static const char* const fn = "CqvqWmiBiosInterface::qvqWmiExecMethodExVar";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCmd:0x%x, dwType:0x%x, dwSizeIn: %ld, dwSizeOut: %ld", command,
                                commandType, inputSize, outputSize);
    if (!biosReturnCode || (inputSize > 0 && !input) || (outputSize > 0 && !output))
        return hr = E_POINTER;
    // Power-monitoring types 1 and 4 are refused while the process-wide permission is 0. The
    // caller then gets the return code left by this object's previous call (0 if there was none).
    if (command == kBiosCommandPowerMonitoring && (commandType == 1 || commandType == 4) &&
        !IsPmcDataRetrievalAllowed()) {
        *biosReturnCode = m_dwBiosReturnCode;
        GetLog()->Write(Verbose, fn, L"Power-monitoring data retrieval is not allowed now.");
        return hr = E_ACCESSDENIED;
    }
    WCHAR methodName[30] = {};
    // The method is picked by output size: outputSize 128 gives "qvqBIOSInt128". A name longer
    // than the 30-character buffer fails here, before any field changes.
    hr = StringCchPrintfW(methodName, 30, L"qvqBIOSInt%ld", outputSize);
    if (FAILED(hr)) {
        *biosReturnCode = m_dwBiosReturnCode;
        return hr;
    }
    m_dwCommand = command;
    m_dwCommandType = commandType;
    m_dwInputSize = inputSize;
    m_dwOutputSize = outputSize;
    // Preset to 255 so that a call failing anywhere before ReadOutputParameters reports "no
    // answer" rather than the previous code.
    m_dwBiosReturnCode = kBiosReturnCodeNoAnswer;
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX, BIOS RetCode: 0x%x", hr, m_dwBiosReturnCode); });
    {
        // Held from the services lookup through ExecMethod and the reading of the answer. It is
        // released before the code is copied to the caller, because m_dwBiosReturnCode belongs to
        // this object.
        CriticalSectionLockHolder hold(s_BiosCallLock);
        CComPtr<IWbemServices> services;
        CComPtr<IWbemClassObject> methodClass, inSignature, inParams, dataClass, data, instance, outParams;
        CComBSTR className(kMethodClass), dataClassName(kInputClass), method(methodName);
        CComVariant path;
        if (!className || !dataClassName || !method)
            hr = E_OUTOFMEMORY;
        if (SUCCEEDED(hr))
            hr = CommonGIT::GetWbemServicesFromGIT(&services.p);
        if (SUCCEEDED(hr) && !services.p)
            hr = E_POINTER;
        if (SUCCEEDED(hr))
            hr = services.p->GetObject(className, 0, nullptr, &methodClass.p, nullptr);
        if (SUCCEEDED(hr))
            hr = methodClass.p->GetMethod(methodName, 0, &inSignature.p, nullptr);
        if (SUCCEEDED(hr) && !inSignature.p)
            hr = WBEM_E_INVALID_METHOD_PARAMETERS;
        if (SUCCEEDED(hr))
            hr = inSignature.p->SpawnInstance(0, &inParams.p);
        if (SUCCEEDED(hr)) {
            // A failure here leaves the data object absent; the input parameters then answer for it.
            if (SUCCEEDED(services.p->GetObject(dataClassName, 0, nullptr, &dataClass.p, nullptr)) &&
                dataClass.p)
                dataClass.p->SpawnInstance(0, &data.p);
            // If the data class could not be spawned, data is null and BuildInputParameters fails
            // with WBEM_E_INVALID_PARAMETER.
            hr = BuildInputParameters(inParams.p, data.p, input);
        }
        if (SUCCEEDED(hr))
            hr = GetBiosMethodObjectPath(kMethodClass, nullptr, &instance.p);
        // The enumeration's Next can succeed yet return no instance (for example, when it times
        // out after kBiosInstanceTimeoutMs). That case comes back as a null object and is turned
        // into WBEM_E_NOT_FOUND here.
        if (SUCCEEDED(hr) && !instance.p) {
            GetLog()->Write(Verbose, fn, L"No instance of %s found.", kMethodClass);
            hr = WBEM_E_NOT_FOUND;
        }
        if (SUCCEEDED(hr))
            hr = instance.p->Get(L"__PATH", 0, &path, nullptr, nullptr);
        // ExecMethod needs the instance's object path as a non-null BSTR. Any other type or a null
        // string counts as not found.
        if (SUCCEEDED(hr) && (path.vt != VT_BSTR || !path.bstrVal))
            hr = WBEM_E_NOT_FOUND;
        if (SUCCEEDED(hr))
            hr = ExecMethodGuarded(services.p, path.bstrVal, method, 0, nullptr, inParams.p, &outParams.p,
                                   nullptr);
        if (SUCCEEDED(hr))
            hr = ReadOutputParameters(std::move(outParams), output);
        // For command 2, type 27, the code kBiosReturnCodeWirelessWriteAccepted is reported to the
        // caller as 0.
        if (SUCCEEDED(hr) && command == 2 && commandType == 27 &&
            m_dwBiosReturnCode == kBiosReturnCodeWirelessWriteAccepted)
            m_dwBiosReturnCode = 0;
    }
    *biosReturnCode = m_dwBiosReturnCode;
    return hr;
}

HRESULT CqvqWmiBiosInterface::BuildInputParameters(IWbemClassObject* inParams, IWbemClassObject* data,
                                                   VARIANT* input) {
    if (!inParams || !data)
        return WBEM_E_INVALID_PARAMETER;
    CComVariant sign;
    // Fields are written in order: Sign, Command, CommandType and Size, then qvqBData only when
    // there are input bytes. The first failure stops the rest.
    HRESULT hr = QVVOSK::Common::ByteArrayToVariant(kBiosMethodSign.data(),
                                                    static_cast<ULONG>(kBiosMethodSign.size()), &sign);
    if (SUCCEEDED(hr))
        hr = data->Put(L"Sign", 0, &sign, 0);
    if (SUCCEEDED(hr))
        hr = PutInt(data, L"Command", m_dwCommand);
    if (SUCCEEDED(hr))
        hr = PutInt(data, L"CommandType", m_dwCommandType);
    if (SUCCEEDED(hr))
        hr = PutInt(data, L"Size", m_dwInputSize);
    if (SUCCEEDED(hr) && m_dwInputSize > 0)
        hr = data->Put(L"qvqBData", 0, input, 0);
    if (SUCCEEDED(hr)) {
        // A plain VARIANT holds data without an AddRef and is never cleared, so the caller's
        // reference is the only one this function takes.
        VARIANT unknown;
        VariantInit(&unknown);
        unknown.vt = VT_UNKNOWN;
        unknown.punkVal = data;
        hr = inParams->Put(L"InData", 0, &unknown, 0);
    }
    return hr;
}

HRESULT CqvqWmiBiosInterface::GetBiosMethodObjectPath(LPCWSTR className, LPCWSTR keyText,
                                                      IWbemClassObject** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    CComPtr<IWbemServices> services;
    // Fetches its own services pointer from the interface table and sets impersonation on its
    // proxy. This is separate from the pointer the calling method uses for ExecMethod.
    HRESULT hr = CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&services.p), IID_IWbemServices,
                                                g_sGitServicesName);
    if (SUCCEEDED(hr) && !services.p)
        hr = E_POINTER;
    if (SUCCEEDED(hr))
        hr = CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr))
        return hr;
    // With no key, the first instance of the class is taken. With a key, the path is "class.key";
    // for example, className "qvqBIntM" with keyText "K=1" gives "qvqBIntM.K=1".
    if (!keyText) {
        CComBSTR name(className);
        CComPtr<IEnumWbemClassObject> instances;
        hr = services.p->CreateInstanceEnum(name, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                            nullptr, &instances.p);
        if (SUCCEEDED(hr) && instances.p) {
            ULONG returned = 0;
            hr = instances.p->Next(kBiosInstanceTimeoutMs, 1, out, &returned);
            // A timed-out or empty enumeration can still return a success code, so *out is reset
            // to null to mark "no instance".
            if (returned == 0)
                *out = nullptr;
        }
        return hr;
    }
    WCHAR path[260] = {};
    hr = StringCchPrintfW(path, 260, L"%s.%s", className, keyText);
    if (SUCCEEDED(hr)) {
        CComBSTR objectPath(path);
        hr = services.p->GetObject(objectPath, 0, nullptr, out, nullptr);
    }
    return hr;
}

HRESULT CqvqWmiBiosInterface::ExecMethodGuarded(IWbemServices* services, BSTR path, BSTR method, LONG flags,
                                                IWbemContext* context, IWbemClassObject* in,
                                                IWbemClassObject** out, IWbemCallResult** callResult) {
    static const char* const fn = "CqvqWmiBiosInterface::ExecMethodGuarded";
    if (!services)
        return E_POINTER;
    if (!path)
        return WBEM_E_NOT_FOUND;
    if (!method)
        return WBEM_E_INVALID_METHOD;
    // The counter rises only on a structured exception. Any HRESULT returned by ExecMethod,
    // failures included, ends the loop at once. After five exceptions in a row, E_ABORT is
    // returned.
    for (int exceptions = 0; exceptions < kMaxExecMethodExceptions;) {
        HRESULT hr = E_ABORT;
        bool raised = false;
        __try {
            hr = services->ExecMethod(path, method, flags, context, in, out, callResult);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            raised = true;
            GetLog()->Write(Verbose, fn, L"Exception 0x%08lX in ExecMethod.", GetExceptionCode());
        }
        if (!raised)
            return hr;
        ++exceptions;
    }
    return E_ABORT;
}

HRESULT CqvqWmiBiosInterface::ReadOutputParameters(CComPtr<IWbemClassObject> outParams, VARIANT* output) {
    if (!outParams)
        return WBEM_E_INVALID_PARAMETER;
    CComVariant outData;
    HRESULT hr = outParams->Get(L"OutData", 0, &outData, nullptr, nullptr);
    // The output parameters are released once OutData is read. outData keeps its own reference to
    // the embedded object.
    outParams.Release();
    if (FAILED(hr))
        return hr;
    if (outData.vt != VT_UNKNOWN || !outData.punkVal)
        return WBEM_E_INVALID_PARAMETER;
    CComPtr<IWbemClassObject> object;
    hr = outData.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&object.p));
    if (FAILED(hr))
        return hr;
    CComVariant code;
    hr = object.p->Get(L"rwReturnCode", 0, &code, nullptr, nullptr);
    if (SUCCEEDED(hr) && code.vt != VT_I4)
        hr = code.ChangeType(VT_I4);
    if (SUCCEEDED(hr))
        m_dwBiosReturnCode = static_cast<DWORD>(code.lVal);
    if (SUCCEEDED(hr) && m_dwOutputSize > 0) {
        // "Data" takes the place of the array the caller passed in, which is freed.
        CComVariant data;
        hr = object.p->Get(L"Data", 0, &data, nullptr, nullptr);
        data.Detach(output);
    }
    return hr;
}

} // namespace Qv::Shared
