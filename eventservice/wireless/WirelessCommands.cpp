// The wireless command object's commands: the name tables, Get, Set and Execute, the Execute texts, the
// support tests and the request to the event container.
#include "Wireless.h"

#include "BrenlowContainerIds.h"
#include "QvqProcess.h"
#include "VoskPolicy.h"
#include "qvqWmiSmBios.h"

#include <BrenlowTrace.h>
#include <Madxml.h>
#include <atlbase.h>
#include <comdef.h>
#include <comip.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>
#include <shlwapi.h>

using Qv::Shared::Verbose;

// Declares IVoskEventContainerPtr, the smart pointer GetWirelessGlobalChangedData uses to create
// the event container; it releases its reference when it goes out of scope.
_COM_SMARTPTR_TYPEDEF(IVoskEventContainer, __uuidof(IVoskEventContainer));

namespace QVVOSK::Common {

namespace {

// COM booleans are VARIANT_TRUE (all bits set) or VARIANT_FALSE, so a plain 1 would not compare
// equal to VARIANT_TRUE. Whatever out held before is overwritten without being cleared, so callers
// pass an empty VARIANT or one that owns nothing.
void SetBool(VARIANT* out, bool value) {
    out->vt = VT_BOOL;
    out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

} // namespace

// Turns every failure into a thrown _com_error rather than a return value. A null container gives
// E_POINTER, a BSTR that could not be allocated gives E_OUTOFMEMORY, and a failed GetData gives
// its own HRESULT. GetWirelessGlobalChangedData catches these and chooses its retries from the
// code.
void VoskEventContainerGetData(IVoskEventContainer* container, const wchar_t* eventName,
                               const wchar_t* dataValueName, VARIANT* out) {
    if (!container)
        _com_issue_error(E_POINTER);
    const CComBSTR event(eventName);
    const CComBSTR name(dataValueName);
    const HRESULT hr = (event && name) ? container->GetData(event, name, out) : E_OUTOFMEMORY;
    if (FAILED(hr))
        _com_issue_error(hr);
}

// Each table entry pairs a name with a command id and two variant types. Get entries carry VT_NULL
// in the third place and Set entries in the second. Only the names listed here are in the tables,
// although Get and Execute also answer commands that have no name.
CWireless::CWireless() {
    (*m_pGetTable)[L"Wireless.DeviceInfo"] = {kWirelessDeviceInfo, VT_BSTR, VT_NULL};
    (*m_pGetTable)[L"Wireless.WLAN.Present"] = {kWirelessWlanPresent, VT_BOOL, VT_NULL};
    (*m_pGetTable)[L"Wireless.Bluetooth.Present"] = {kWirelessBluetoothPresent, VT_BOOL, VT_NULL};
    (*m_pGetTable)[L"Wireless.WWAN.Present"] = {kWirelessWwanPresent, VT_BOOL, VT_NULL};
    (*m_pGetTable)[L"Wireless.GPS.Present"] = {kWirelessGpsPresent, VT_BOOL, VT_NULL};
    (*m_pGetTable)[L"Wireless.Supported"] = {kWirelessSupported, VT_BOOL, VT_NULL};
    (*m_pGetTable)[L"Feature.Wireless4.Supported"] = {kFeatureWireless4Supported, VT_BOOL, VT_NULL};
    (*m_pSetTable)[L"Wireless.SetDeviceState"] = {kWirelessSetDeviceState, VT_NULL, VT_BSTR};
    (*m_pSetTable)[L"Wireless.All.Enabled"] = {kWirelessAllEnabled, VT_NULL, VT_BOOL};
}

// The subtraction is unsigned, so kind 0 wraps to 0xFFFFFFFF and needs a check. Kinds 1, 2 and 3
// give 0 to 2 and need none, and kind 4 gives 3 and needs one again.
BOOL CWireless::IsSignatureCheckRequired(DWORD commandKind, DWORD /*command*/) {
    const BOOL bResult = commandKind - 1 > 2 ? TRUE : FALSE;
    GetLog()->Write(Verbose, "QVVOSK::Common::CWireless::IsSignatureCheckRequired", L"bResult = %s",
                    bResult ? L"TRUE" : L"FALSE");
    return bResult;
}

// Every path leaves its answer in hr, which the tracer reports on exit. The signature test comes
// first, and refresh is the one command that needs no out VARIANT.
HRESULT CWireless::Get(DWORD command, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::Get";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: %u", command);
    if (!IsValidSignature(kCommandKindGet, command)) {
        hr = VoskCodeToHresult(kVoskSignatureRefused);
    } else if (command == kWirelessRefresh) {
        // The refresh code is kept in m_eRefreshRetCode as well as returned, so later calls can
        // see how the last refresh ended.
        m_eRefreshRetCode = RefreshStructsFromDeviceInfo();
        // A refresh that failed is answered as the failure it is.
        hr = VoskCodeToHresult(m_eRefreshRetCode);
    } else if (!out) {
        hr = VoskCodeToHresult(kVoskDataMissing);
    } else {
        switch (command) {
        case kWirelessDeviceInfo:
        case kWirelessDeviceInfoPlus:
        case kWirelessDeviceState: {
            CComBSTR document;
            DWORD code = 0;
            if (command == kWirelessDeviceState) {
                code = GetDeviceStateXml(&document);
            } else {
                // DeviceInfo and DeviceInfoPlus differ only in this member flag, true for Plus and
                // false otherwise. It keeps that value for later document builds until the next
                // such call.
                m_bCreateGpsNodeFromDevMgr = command == kWirelessDeviceInfoPlus;
                code = GetDeviceInfoXml(&document);
            }
            // The BSTR goes to out only on success. On a failure out is left as it was, and the
            // CComBSTR frees the document.
            if (code == 0) {
                out->vt = VT_BSTR;
                out->bstrVal = document.Detach();
            }
            hr = VoskCodeToHresult(code);
            break;
        }
        case kFeatureWireless4Supported: {
            bool supported = false;
            // out is written even when the test failed, and then holds false, so a caller that
            // ignores hr reads "not supported".
            hr = IsWireless4Supported(&supported);
            SetBool(out, supported);
            break;
        }
        case kWirelessSupported:
            // The SMBIOS read runs only while m_bSmBiosChecked is 0; after that the cached flag
            // answers and hr stays S_OK. Only a value of exactly 1 counts as supported, so the
            // unknown state reads as false.
            if (m_bSmBiosChecked == 0)
                hr = GetSmBiosData();
            SetBool(out, m_bWireless4Supported.load() == 1);
            break;
        case kWirelessWlanPresent:
        case kWirelessBluetoothPresent:
        case kWirelessWwanPresent:
        case kWirelessGpsPresent: {
            // Presence is answered by Execute with a "GET|0" input, a get at index 0, the first
            // record of the technology's list. A CComVariant whose BSTR could not be allocated is
            // not VT_BSTR, which is tested before it is used.
            CComVariant input(L"GET|0");
            hr = input.vt == VT_BSTR ? Execute(command, &input, out)
                                     : VoskCodeToHresult(kVoskAllocationFailed);
            break;
        }
        case kWirelessFlag2817:
            SetBool(out, m_bFlag2817);
            break;
        case kWirelessFlag2843:
            // CheckStructs runs before m_bFlag2843 is read, whereas kWirelessFlag2817 reads its
            // flag without it.
            CheckStructs();
            SetBool(out, m_bFlag2843);
            break;
        // Commands with no case here answer kVoskNotHandled, including the Set-only names.
        default:
            hr = VoskCodeToHresult(kVoskNotHandled);
        }
    }
    return hr;
}

HRESULT CWireless::Set(DWORD command, VARIANT* value) {
    static const char* const fn = "QVVOSK::Common::CWireless::Set";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: %u", command);
    if (!IsValidSignature(kCommandKindSet, command)) {
        hr = VoskCodeToHresult(kVoskSignatureRefused);
    } else if (command == kWirelessSetDeviceState) {
        // A null value answers kVoskDataMissing without calling the XML setter.
        hr = VoskCodeToHresult(value ? SetWirelessStateFromXml(*value) : kVoskDataMissing);
    } else if (command == kWirelessAllEnabled) {
        // kWirelessAllEnabled is in the Set table, but Set answers it as not offered. Through
        // Execute with a "set" input it reaches SetWirelessStateForDevice instead.
        hr = VoskCodeToHresult(kVoskNotOffered);
    } else {
        hr = VoskCodeToHresult(kVoskNotHandled);
    }
    return hr;
}

HRESULT CWireless::Execute(DWORD command, VARIANT* input, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::Execute";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: %d", static_cast<int>(command));
    bool get = false, set = false;
    UINT index = 0;
    // stateBit covers a whole range of per-radio bit commands, while stateSet lists only the
    // commands that accept a set, so a command can be in one and not the other.
    const bool stateBit = command >= kWirelessWlanState && command <= kWirelessStateLast;
    const bool stateSet = command == kWirelessWlanState || command == kWirelessBluetoothState ||
                          command == kWirelessWwanState || command == kWirelessGpsState ||
                          command == kWirelessAllEnabled;
    if (!IsValidSignature(kCommandKindExecute, command)) {
        hr = VoskCodeToHresult(kVoskSignatureRefused);
    } else if (DWORD code = RetrieveExecuteCommandInfo(input, &get, &set, &index); code != 0) {
        hr = VoskCodeToHresult(code);
    } else if (!out) {
        hr = VoskCodeToHresult(kVoskDataMissing);
    } else if (get && (command == kWirelessWlanPresent || command == kWirelessBluetoothPresent ||
                       command == kWirelessWwanPresent)) {
        hr = ExecutePresent(command, index, out);
    } else if (get && command == kWirelessGpsPresent) {
        hr = ExecuteGpsPresent(out);
    } else if (get && stateBit) {
        hr = ExecuteStateBit(command, index, out);
    } else if (set && stateSet) {
        // The state to set is the VT_BOOL of the third argument, which is left as it is.
        hr = VoskCodeToHresult(SetWirelessStateForDevice(command, index, *out));
    } else {
        hr = VoskCodeToHresult(kVoskNotHandled);
    }
    return hr;
}

// Parses "verb|number". For example, "GET|0" splits into "GET" and "0", giving get true and index
// 0. "set|12x" gives set true and index 12, because digits are read up to the first non-digit. A
// verb alone gives index 0, and fields after the number are ignored.
DWORD CWireless::RetrieveExecuteCommandInfo(VARIANT* input, bool* get, bool* set, UINT* index) {
    static const char* const fn = "QVVOSK::Common::CWireless::RetrieveExecuteCommandInfo";
    // A present input that yields no tokens (the empty string) keeps this starting code.
    DWORD eRetCode = kVoskBaseBiosCallFailed;
    bool bGet = false, bSet = false;
    UINT uIndex = 0;
    if (!input || input->vt != VT_BSTR || !get || !set || !index) {
        eRetCode = kVoskBadArgument;
    } else {
        const std::wstring text = input->bstrVal ? input->bstrVal : L"";
        std::vector<std::wstring> tokens;
        size_t start = 0;
        // An empty string stops the loop at once. Otherwise each bar ends a field, so "get|"
        // yields "get" and an empty field, which is then refused.
        while (start <= text.size() && !text.empty()) {
            const size_t bar = text.find(L'|', start);
            tokens.push_back(
                text.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
            if (bar == std::wstring::npos)
                break;
            start = bar + 1;
        }
        if (!tokens.empty()) {
            bGet = StrCmpIW(tokens[0].c_str(), L"get") == 0;
            bSet = StrCmpIW(tokens[0].c_str(), L"set") == 0;
            eRetCode = bGet || bSet ? 0 : kVoskBadArgument;
            if (eRetCode == 0 && tokens.size() > 1) {
                const std::wstring& number = tokens[1];
                // The number must start with a digit, so "get|x1" answers kVoskBadArgument.
                if (number.empty() || number[0] < L'0' || number[0] > L'9') {
                    eRetCode = kVoskBadArgument;
                } else {
                    unsigned long long value = 0;
                    for (size_t i = 0; i < number.size() && number[i] >= L'0' && number[i] <= L'9'; ++i) {
                        value = value * 10 + static_cast<unsigned>(number[i] - L'0');
                        // The check runs after each digit, so "4294967295" is accepted and
                        // "4294967296" is refused before the cast could wrap it.
                        if (value > 0xFFFFFFFFull) {
                            eRetCode = kVoskBadArgument;
                            break;
                        }
                    }
                    uIndex = static_cast<UINT>(value);
                }
            }
        }
    }
    // The out parameters are written only on success, so on failure the caller's values stay as
    // they were. The log still shows what was parsed.
    if (eRetCode == 0) {
        *get = bGet;
        *set = bSet;
        *index = uIndex;
    }
    GetLog()->Write(Verbose, fn, L"RetrieveExecuteCommandInfo: 0x%08X, Get: %d, Set: %d, uIndex: %d",
                    eRetCode, bGet ? 1 : 0, bSet ? 1 : 0, static_cast<int>(uIndex));
    return eRetCode;
}

// A null list or out answers kVoskDataMissing; ListOfStateGroup returns null for an unmapped
// command or before the records exist. An empty list answers kVoskBiosCallFailed, and index 2 of a
// two-record list answers kVoskBadArgument. std::advance walks the list, so the cost grows with
// the index.
DWORD CWireless::RetrieveWirelessDevInfoPtr(std::list<WirelessDeviceIDInfo*>* list, UINT index,
                                            WirelessDeviceIDInfo** out) {
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace("QVVOSK::Common::CWireless::RetrieveWirelessDevInfoPtr");
    trace.ExitWithRetCode(eRetCode);
    if (!list || !out) {
        eRetCode = kVoskDataMissing;
    } else if (list->empty()) {
        eRetCode = kVoskBiosCallFailed;
    } else if (index >= list->size()) {
        eRetCode = kVoskBadArgument;
    } else {
        auto it = list->begin();
        std::advance(it, index);
        *out = *it;
    }
    return eRetCode;
}

// kWirelessGpsPresent has no case and maps to null; GPS presence is answered from the device
// document by ExecuteGpsPresent.
std::list<WirelessDeviceIDInfo*>* CWireless::ListOfStateGroup(DWORD command) {
    if (!m_WirelessDevInfo)
        return nullptr;
    switch (command) {
    case kWirelessWlanPresent:
    case kWirelessWlanState:
        return &m_WirelessDevInfo->WLAN;
    case kWirelessBluetoothPresent:
    case kWirelessBluetoothState:
        return &m_WirelessDevInfo->Bluetooth;
    case kWirelessWwanPresent:
    case kWirelessWwanState:
        return &m_WirelessDevInfo->WWAN;
    case kWirelessGpsState:
        return &m_WirelessDevInfo->GPS;
    default:
        return nullptr;
    }
}

HRESULT CWireless::ExecutePresent(DWORD command, UINT index, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::Execute";
    // CheckStructs runs first so the records can exist before m_WirelessDevInfo is tested.
    CheckStructs();
    if (!m_WirelessDevInfo)
        return VoskCodeToHresult(kVoskDataMissing);
    WirelessDeviceIDInfo* record = nullptr;
    const DWORD code = RetrieveWirelessDevInfoPtr(ListOfStateGroup(command), index, &record);
    // A device counts as present only if its record is found and bValid is set.
    const bool present = code == 0 && record && record->bValid;
    SetBool(out, present);
    // Any command other than WLAN or Bluetooth logs as WWAN; only these three reach here from
    // Execute.
    const wchar_t* text = command == kWirelessWlanPresent        ? L"Setting WLAN.Present: %u"
                          : command == kWirelessBluetoothPresent ? L"Setting Bluetooth.Present: %u"
                                                                 : L"Setting WWAN.Present: %u";
    GetLog()->Write(Verbose, fn, text, present ? 1u : 0u);
    // An empty list answers false with S_OK, while an index past the end answers false with
    // kVoskBadArgument.
    return code == 0 || code == kVoskBiosCallFailed ? S_OK : VoskCodeToHresult(code);
}

HRESULT CWireless::ExecuteGpsPresent(VARIANT* out) {
    // Sets m_bCreateGpsNodeFromDevMgr for this build and for later ones, just as DeviceInfoPlus
    // does in Get.
    m_bCreateGpsNodeFromDevMgr = true;
    CComBSTR document;
    const DWORD code = GetDeviceInfoXml(&document);
    if (code != 0)
        return VoskCodeToHresult(code);
    Qv::Shared::CMadXml xml;
    xml.MADLoadXmlFromString(document);
    const CComBSTR path(L"GetWirelessDeviceInfoOutput/Output/Data/Devices/Device/TechnologyType[.='GPS']");
    CComBSTR text;
    // The XPath selects a Device whose TechnologyType text equals 'GPS'. The text stays null when
    // no node matches, so any match means present.
    xml.MADGetTextByXPath(path, &text);
    const bool present = text.m_str != nullptr;
    SetBool(out, present);
    GetLog()->Write(Verbose, "QVVOSK::Common::CWireless::Execute", L"Setting GPS.Present: %u",
                    present ? 1u : 0u);
    return S_OK;
}

HRESULT CWireless::ExecuteStateBit(DWORD command, UINT index, VARIANT* out) {
    CheckStructs();
    // Bit commands come in blocks of four starting at kWirelessWlanState. The block start picks
    // the list, and the offset within the block picks the bit in the order CurrentState, WMI, F10,
    // HardwareButton. For example, offset 6 gives block start kWirelessWlanState+4 and bit 2, F10.
    const DWORD group = kWirelessWlanState + (command - kWirelessWlanState) / 4 * 4;
    WirelessDeviceIDInfo* record = nullptr;
    const DWORD code = RetrieveWirelessDevInfoPtr(ListOfStateGroup(group), index, &record);
    if (code != 0)
        return VoskCodeToHresult(code);
    if (!record)
        return VoskCodeToHresult(kVoskDataMissing);
    const bool bits[] = {record->CurrentState, record->WMI, record->F10, record->HardwareButton};
    SetBool(out, bits[(command - kWirelessWlanState) % 4]);
    return S_OK;
}

HRESULT CWireless::GetSmBiosData() {
    static const char* const fn = "QVVOSK::Common::CWireless::GetSmBiosData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    bool comInitialized = false;
    {
        // The COM initialization object lives only for this block, so the SMBIOS and WMI reads run
        // inside it. comInitialized keeps its result for the log line after the block.
        const Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
        comInitialized = com.Succeeded();
        GetLog()->Write(Verbose, fn, L"CoInitialize returns: 0x%08X", com.Result());
        // Set before the read, whatever its outcome. Get and IsWireless4Supported test this flag,
        // not the support value, before calling here.
        m_bSmBiosChecked = 1;
        // A support value that is already decided is not read again.
        if (m_bWireless4Supported.load() == kWirelessSupportUnknown) {
            try {
                Qv::Shared::CqvqWmiSmBios smBios;
                GetLog()->Write(Verbose, fn, L"SMBIOS sets m_bWireless4Supported: %u",
                                smBios.IsWireless4Supported() ? 1u : 0u);
                // The BIOS read decides; a call that fails leaves the flag unknown for a later try.
                std::vector<BYTE> input, output(kWirelessTableSize);
                DWORD rc = 0;
                // The output buffer is sized to kWirelessTableSize before the call. The flag is
                // written only when the call itself succeeds, with rc 0 meaning supported.
                hr = qvqExecMethodEx(1, kWirelessFunction4, input, output, &rc);
                if (SUCCEEDED(hr)) {
                    SetSupportOnce(m_bWireless4Supported, rc == 0);
                    GetLog()->Write(Verbose, fn, L"Private WMI sets m_bWireless4Supported: %u",
                                    m_bWireless4Supported.load());
                }
            } catch (const _com_error& e) {
                // An exception from the SMBIOS object or the WMI call ends the read with its
                // HRESULT, and the support value is left as it was.
                hr = e.Error();
                GetLog()->Write(Verbose, fn, L"Caught _com_error exception (line: %d)! HRESULT:  0x%08X",
                                __LINE__, hr);
            } catch (...) {
                hr = E_UNEXPECTED;
                GetLog()->Write(Verbose, fn, L"Caught unexpected exception (line: %d)!", __LINE__);
            }
        }
    }
    if (comInitialized)
        GetLog()->Write(Verbose, fn, L"CoUninitialize called");
    return hr;
}

HRESULT CWireless::IsWireless4Supported(bool* out) {
    if (!out)
        return E_POINTER;
    // A support that could not be read is unknown, and unknown is not supported.
    if (m_bSmBiosChecked != 0) {
        *out = m_bWireless4Supported.load() == 1;
        return S_OK;
    }
    // Reached only before the first check. A failed read leaves *out unwritten, whereas after a
    // check the cached value answers with S_OK even if that read had failed.
    const HRESULT hr = GetSmBiosData();
    if (SUCCEEDED(hr))
        *out = m_bWireless4Supported.load() == 1;
    return hr;
}

HRESULT CWireless::IsConnectionManagerService(bool* out) {
    bool bIsCMService = false;
    // *out is written even when IsProcess failed, and is then false unless IsProcess set it.
    const HRESULT hr = IsProcess(kConnectionManagerProcess, &bIsCMService);
    if (out)
        *out = bIsCMService;
    GetLog()->Write(Verbose, "QVVOSK::Common::CWireless::IsConnectionManagerService",
                    L"hr: 0x%08lX, bIsCMService: %d", hr, bIsCMService ? 1 : 0);
    return hr;
}

DWORD CWireless::GetWirelessGlobalChangedData(const wchar_t* dataValueName, VARIANT* out,
                                              const wchar_t* eventName) {
    static const char* const fn = "QVVOSK::Common::CWireless::GetWirelessGlobalChangedData";
    HRESULT hr = S_OK;
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& line) { line(L"eRetCode: 0x%08lX, hr: 0x%08lX", eRetCode, hr); });
    // out is cleared first, so every failure path hands back VT_EMPTY rather than stale data.
    if (out)
        VariantClear(out);
    if (!dataValueName || !eventName || !out) {
        eRetCode = kVoskDataMissing;
    } else if (!*eventName) {
        eRetCode = kVoskNotHandled;
    } else {
        IVoskEventContainerPtr container;
        hr = container.CreateInstance(CLSID_VoskEventContainer, nullptr, CLSCTX_ALL);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"Unable to instantiate VoskEventContainer object. hr: 0x%08X", hr);
            eRetCode = kVoskDataMissing;
        } else {
            bool isCm = false;
            // The bust-cache name is used when the policy allows it and this process is the
            // connection manager service, or when the caller asked for that name itself. Any other
            // requested name is replaced by kDefaultData.
            const bool noCache = VoskPolicy::AllowWirelessGetDataNoCache() &&
                                 SUCCEEDED(IsConnectionManagerService(&isCm)) && isCm;
            const wchar_t* name = noCache || std::wstring(dataValueName) == kBustTheCacheData
                                      ? kBustTheCacheData
                                      : kDefaultData;
            // Starts as a failure, so running out of attempts answers kVoskBiosCallFailed.
            eRetCode = kVoskBiosCallFailed;
            // The counter advances inside the body. E_FAIL and E_ACCESSDENIED cost one attempt and
            // switch to the bust-cache name, other failures cost two, and E_POINTER or
            // E_INVALIDARG stop at once. With a limit of 4, repeated E_FAIL makes four calls,
            // while repeated E_OUTOFMEMORY makes two.
            for (int iRetries = 0; iRetries < kContainerGetDataAttempts;) {
                GetLog()->Write(Verbose, fn, L"iRetries: %d, lpszCommandMetaData: %s", iRetries, name);
                try {
                    VoskEventContainerGetData(container, eventName, name, out);
                    hr = S_OK;
                } catch (const _com_error& e) {
                    hr = e.Error();
                    GetLog()->Write(Verbose, fn,
                                    L"Caught _com_error on VoskEventContainer::GetData call: 0x%08X", hr);
                }
                GetLog()->Write(Verbose, fn, L"VoskEventContainer::GetData returns: 0x%08X", hr);
                if (SUCCEEDED(hr)) {
                    eRetCode = 0;
                    break;
                }
                if (hr == E_POINTER || hr == E_INVALIDARG)
                    break;
                if (hr == E_FAIL || hr == E_ACCESSDENIED) {
                    name = kBustTheCacheData;
                    iRetries += 1;
                } else {
                    iRetries += 2;
                }
            }
            if (eRetCode == 0 && out->vt == VT_BSTR)
                GetLog()->Write(Verbose, fn, L"varOut BSTR len: %u", SysStringLen(out->bstrVal));
        }
    }
    return eRetCode;
}

} // namespace QVVOSK::Common
