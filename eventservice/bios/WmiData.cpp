// The WMI query object: builds the WQL text from its condition, runs it through the services of the WMI
// interface table and keeps the properties of the answer's first object of each batch.
#include "WmiData.h"

#include "CommonGIT.h"

#include <ScopeExit.h>
#include <objbase.h>
#include <qvlog.h>
#include <wbemdisp.h>
#include <wbemidl.h>

#include <vector>

using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;
using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

constexpr int kMaxQueryAttempts = 5;
constexpr ULONG kBatch = 10;

// A CIM datetime text as a local automation date; false when it cannot be converted.
bool ToLocalDate(const VARIANT& text, VARIANT& date) {
    if (text.vt != VT_BSTR)
        return false;
    ISWbemDateTime* converter = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SWbemDateTime, nullptr, CLSCTX_INPROC_SERVER, IID_ISWbemDateTime,
                                reinterpret_cast<void**>(&converter))))
        return false;
    CScopeExit release([converter] { converter->Release(); });
    DATE value = 0;
    if (FAILED(converter->put_Value(text.bstrVal)) || FAILED(converter->GetVarDate(VARIANT_TRUE, &value)))
        return false;
    VariantClear(&date);
    date.vt = VT_DATE;
    date.date = value;
    return true;
}

// The value of a WQL text: its backslashes and single quotes escaped.
std::wstring EscapeWql(const std::wstring& value) {
    std::wstring out;
    for (wchar_t c : value) {
        if (c == L'\\' || c == L'\'')
            out.push_back(L'\\');
        out.push_back(c);
    }
    return out;
}

} // namespace

WmiProperty::WmiProperty(BYTE dateTime, const wchar_t* name, const VARIANT& value)
    : bDateTime(dateTime), bstrName(SysAllocString(name)) {
    VariantInit(&vtValue);
    VariantCopy(&vtValue, &value);
}

WmiProperty::~WmiProperty() {
    VariantClear(&vtValue);
    SysFreeString(bstrName);
}

WmiData::WmiData() {
    Init();
}

WmiData::~WmiData() {
    Init();
}

void WmiData::Init() {
    CleanData();
    m_sClass.clear();
    m_sProperty.clear();
    m_sValue.clear();
    m_sOperator = L"=";
}

HRESULT WmiData::CleanData() {
    m_Properties.clear();
    return S_OK;
}

HRESULT WmiData::BuildData(const WmiPropertyEntry* entries, size_t count) {
    for (size_t i = 0; i < count; ++i)
        m_Properties[entries[i].pName] =
            std::make_unique<WmiProperty>(entries[i].bDateTime, entries[i].pName, entries[i].vtValue);
    return S_OK;
}

std::wstring WmiData::QueryText() const {
    if (m_sProperty.empty() || m_sOperator.empty() || m_sValue.empty())
        return L"select * from " + m_sClass;
    return L"select * from " + m_sClass + L" where " + m_sProperty + L" " + m_sOperator + L" '" +
           EscapeWql(m_sValue) + L"'";
}

HRESULT WmiData::RetrieveData() {
    HRESULT hr = Connect();
    if (FAILED(hr))
        return hr;
    return GetWmi(QueryText());
}

HRESULT WmiData::GetWmi(const std::wstring& query) {
    static const char* const fn = "QVVOSK::Common::WmiData::GetWmi";
    GetLog()->Write(TraceIn, fn, L"bszQuery: %s", query.c_str());
    HRESULT hr = S_OK;
    CScopeExit exitLog([&] { GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr); });

    const std::wstring* servicesName = nullptr;
    switch (m_lNamespace) {
    case 0:
        servicesName = &Qv::Shared::g_sGitServicesName;
        break;
    case 1:
        servicesName = &Qv::Shared::g_sGitServicesCimV2Name;
        break;
    case 2:
        servicesName = &Qv::Shared::g_sGitServicesInstrumentedBiosName;
        break;
    default:
        return hr = E_NOINTERFACE;
    }
    m_lFlags = m_lNamespace == 2 ? WBEM_FLAG_FORWARD_ONLY : 0;

    IWbemLocator* locator = nullptr;
    hr = Qv::Shared::CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&locator), IID_IWbemLocator,
                                                    Qv::Shared::g_sGitLocatorName);
    if (FAILED(hr))
        return hr;
    CScopeExit releaseLocator([locator] { locator->Release(); });
    IWbemServices* services = nullptr;
    hr = Qv::Shared::CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&services), IID_IWbemServices,
                                                    *servicesName);
    if (FAILED(hr))
        return hr;
    CScopeExit releaseServices([services] { services->Release(); });

    BSTR language = SysAllocString(L"WQL");
    BSTR text = SysAllocString(query.c_str());
    CScopeExit freeTexts([language, text] {
        SysFreeString(language);
        SysFreeString(text);
    });
    IEnumWbemClassObject* items = nullptr;
    HRESULT hrQuery = E_UNEXPECTED;
    bool blanketSet = false;
    for (int attempt = 1; attempt <= kMaxQueryAttempts; ++attempt) {
        GetLog()->Write(Verbose, fn, L"Preparing to invoke pIWbemServices->ExecQuery");
        hrQuery = services->ExecQuery(language, text, m_lFlags, nullptr, &items);
        GetLog()->Write(Verbose, fn, L"pIWbemServices->ExecQuery returns: 0x%08lX", hrQuery);
        if (hrQuery == E_ACCESSDENIED) {
            if (blanketSet)
                return hr = E_UNEXPECTED;
            blanketSet = true;
            GetLog()->Write(Verbose, fn, L"Preparing to invoke CoSetProxyBlanket");
            HRESULT hrBlanket =
                CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                  RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
            GetLog()->Write(Verbose, fn, L"CoSetProxyBlanket returns: 0x%08lX", hrBlanket);
        }
        if (items)
            break;
        GetLog()->Write(Verbose, fn,
                        attempt < kMaxQueryAttempts ? L"iRetries: %d. Will retry"
                                                    : L"iRetries: %d. Will NOT retry",
                        attempt);
    }
    if (hrQuery != S_OK || !items) {
        if (items)
            items->Release();
        return hr = E_UNEXPECTED;
    }
    CScopeExit releaseItems([items] { items->Release(); });

    hr = S_OK;
    bool anyRead = false;
    while (true) {
        IWbemClassObject* objects[kBatch] = {};
        ULONG returned = 0;
        HRESULT hrNext = items->Next(kWmiQueryTimeoutMs, kBatch, objects, &returned);
        if (hrNext == WBEM_S_TIMEDOUT) {
            GetLog()->Write(Verbose, fn, L"No answer from WMI within %d ms", kWmiQueryTimeoutMs);
            for (ULONG i = 0; i < returned; ++i)
                if (objects[i])
                    objects[i]->Release();
            return hr = E_UNEXPECTED;
        }
        if (FAILED(hrNext))
            return hr = E_UNEXPECTED;
        if (returned > 0) {
            for (auto& [name, property] : m_Properties) {
                if (!objects[0]) {
                    GetLog()->Write(Verbose, fn, L"apObj[0] is NULL.");
                    hr = E_UNEXPECTED;
                    continue;
                }
                VARIANT value;
                VariantInit(&value);
                if (FAILED(objects[0]->Get(name.c_str(), 0, &value, nullptr, nullptr)))
                    continue;
                bool taken = true;
                if (property->bDateTime && value.vt != VT_NULL) {
                    VARIANT date;
                    VariantInit(&date);
                    taken = ToLocalDate(value, date);
                    if (taken) {
                        VariantClear(&value);
                        value = date;
                    }
                }
                if (taken) {
                    VariantClear(&property->vtValue);
                    property->vtValue = value;
                    anyRead = true;
                } else {
                    VariantClear(&value);
                }
            }
            for (ULONG i = 0; i < returned; ++i)
                if (objects[i])
                    objects[i]->Release();
        }
        if (returned < kBatch)
            break;
    }
    if (SUCCEEDED(hr) && !anyRead)
        hr = E_NOINTERFACE;
    return hr;
}

HRESULT WmiData::GetValue(const wchar_t* pName, VARIANT* pValue) {
    static const char* const fn = "QVVOSK::Common::WmiData::GetValue";
    if (!pName || !pValue) {
        GetLog()->Write(Verbose, fn, L"pName = 0x%p; pValue = 0x%p. Returning E_POINTER", pName, pValue);
        return E_POINTER;
    }
    if (m_Properties.empty()) {
        HRESULT hr = RetrieveData();
        if (FAILED(hr))
            return hr;
    }
    auto found = m_Properties.find(pName);
    if (found == m_Properties.end())
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return VariantCopy(pValue, &found->second->vtValue);
}

Win32_NetworkAdapter::Win32_NetworkAdapter(const wchar_t* pProperty, const wchar_t* pValue,
                                           const wchar_t* pOperator) {
    m_sProperty = pProperty ? pProperty : L"";
    m_sValue = pValue ? pValue : L"";
    m_sOperator = pOperator ? pOperator : L"";
    m_sClass = L"Win32_NetworkAdapter";
}

HRESULT Win32_NetworkAdapter::Connect() {
    static const char* const fn = "QVVOSK::Common::Win32_NetworkAdapter::Connect";
    HRESULT hr = S_OK;
    if (!m_Properties.empty()) {
        hr = CleanData();
        if (FAILED(hr)) {
            GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
            return hr;
        }
    }
    static const wchar_t* const names[] = {L"AdapterType",
                                           L"AdapterTypeID",
                                           L"AutoSense",
                                           L"Availability",
                                           L"Caption",
                                           L"ConfigManagerErrorCode",
                                           L"ConfigManagerUserConfig",
                                           L"CreationClassName",
                                           L"Description",
                                           L"DeviceID",
                                           L"ErrorCleared",
                                           L"ErrorDescription",
                                           L"GUID",
                                           L"Index",
                                           L"InstallDate",
                                           L"Installed",
                                           L"InterfaceIndex",
                                           L"LastErrorCode",
                                           L"MACAddress",
                                           L"Manufacturer",
                                           L"MaxNumberControlled",
                                           L"MaxSpeed",
                                           L"Name",
                                           L"NetConnectionID",
                                           L"NetConnectionStatus",
                                           L"NetEnabled",
                                           L"NetworkAddresses",
                                           L"PermanentAddress",
                                           L"PhysicalAdapter",
                                           L"PNPDeviceID",
                                           L"PowerManagementCapabilities",
                                           L"PowerManagementSupported",
                                           L"ProductName",
                                           L"ServiceName",
                                           L"Speed",
                                           L"Status",
                                           L"StatusInfo",
                                           L"SystemCreationClassName",
                                           L"SystemName",
                                           L"TimeOfLastReset"};
    std::vector<WmiPropertyEntry> entries;
    for (const wchar_t* name : names) {
        WmiPropertyEntry e{static_cast<BYTE>(std::wstring(name) == L"TimeOfLastReset" ? 1 : 0), name, {}};
        VariantInit(&e.vtValue);
        entries.push_back(e);
    }
    hr = BuildData(entries.data(), entries.size());
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

HRESULT Win32_NetworkAdapter::Guid(CStringW& out) {
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = GetValue(L"GUID", &value);
    if (FAILED(hr))
        return hr;
    if (value.vt != VT_BSTR) {
        VariantClear(&value);
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    out = value.bstrVal;
    VariantClear(&value);
    return S_OK;
}

} // namespace QVVOSK::Common
