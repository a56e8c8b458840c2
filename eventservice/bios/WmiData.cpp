// The WMI query object: builds the WQL text from its condition, runs it through the services of the WMI
// interface table and keeps the properties of the answer's first object of each batch.
#include "WmiData.h"

#include "CommonGIT.h"

#include <BrenlowTrace.h>
#include <objbase.h>
#include <qvlog.h>
#include <wbemdisp.h>
#include <wbemidl.h>

#include <array>
#include <vector>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

// The number of ExecQuery attempts before the query is given up.
constexpr int kMaxQueryAttempts = 5;
// Objects asked of the enumerator per Next call; only the first of each batch is read.
constexpr ULONG kBatch = 10;

// A CIM datetime text as a local automation date; false when it cannot be converted.
bool ToLocalDate(const VARIANT& text, CComVariant& date) {
    // Only a BSTR can hold a CIM datetime text; any other type, VT_NULL included, fails the
    // conversion.
    if (text.vt != VT_BSTR)
        return false;
    CComPtr<ISWbemDateTime> converter;
    if (FAILED(CoCreateInstance(CLSID_SWbemDateTime, nullptr, CLSCTX_INPROC_SERVER, IID_ISWbemDateTime,
                                reinterpret_cast<void**>(&converter.p))))
        return false;
    DATE value = 0;
    // VARIANT_TRUE asks GetVarDate for the time as local time rather than UTC.
    if (FAILED(converter->put_Value(text.bstrVal)) || FAILED(converter->GetVarDate(VARIANT_TRUE, &value)))
        return false;
    // Clear frees whatever date held before the DATE is stored in it.
    date.Clear();
    date.vt = VT_DATE;
    date.date = value;
    return true;
}

// The value of a WQL text: its backslashes and single quotes escaped.
std::wstring EscapeWql(const std::wstring& value) {
    // Each backslash or single quote gets a backslash before it, so a'b becomes a\'b and a\b
    // becomes a\\b, and the value cannot end the quoted text early.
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
    : bDateTime(dateTime), bstrName(name) {
    // vtValue takes its own copy, so the caller keeps its VARIANT.
    vtValue.Copy(&value);
}

WmiData::WmiData() {
    Init();
}

WmiData::~WmiData() {
    // Init empties the property table, destroying every property and its value.
    Init();
}

void WmiData::Init() {
    CleanData();
    m_sClass.clear();
    m_sProperty.clear();
    m_sValue.clear();
    // The default operator; a derived constructor runs after this and may replace it.
    m_sOperator = L"=";
}

HRESULT WmiData::CleanData() {
    m_Properties.clear();
    return S_OK;
}

// Entries are keyed by name, so a repeated name replaces the earlier entry; each value starts as a
// copy of the entry's VARIANT.
HRESULT WmiData::BuildData(const WmiPropertyEntry* entries, size_t count) {
    for (size_t i = 0; i < count; ++i)
        m_Properties[entries[i].pName] =
            std::make_unique<WmiProperty>(entries[i].bDateTime, entries[i].pName, entries[i].vtValue);
    return S_OK;
}

std::wstring WmiData::QueryText() const {
    // Any empty part drops the where clause and selects every instance. For class
    // Win32_NetworkAdapter, property GUID, operator = and value a'b give: select * from
    // Win32_NetworkAdapter where GUID = 'a\'b'.
    if (m_sProperty.empty() || m_sOperator.empty() || m_sValue.empty())
        return L"select * from " + m_sClass;
    return L"select * from " + m_sClass + L" where " + m_sProperty + L" " + m_sOperator + L" '" +
           EscapeWql(m_sValue) + L"'";
}

HRESULT WmiData::RetrieveData() {
    // Connect rebuilds the property names before each query, so values from an earlier query are
    // gone.
    HRESULT hr = Connect();
    if (FAILED(hr))
        return hr;
    return GetWmi(QueryText());
}

namespace {

// The steps of a query log under the name of the method that runs it.
constexpr const char* kGetWmiFn = "QVVOSK::Common::WmiData::GetWmi";

using PropertyTable = std::map<std::wstring, std::unique_ptr<WmiProperty>>;

// The GIT table's name of the services of a namespace index; null for an index without one.
const std::wstring* ServicesName(LONG index) {
    // Indexes 0, 1 and 2 map to three services names kept in the GIT; any other index makes GetWmi
    // answer E_NOINTERFACE.
    switch (index) {
    case 0:
        return &Qv::Shared::g_sGitServicesName;
    case 1:
        return &Qv::Shared::g_sGitServicesCimV2Name;
    case 2:
        return &Qv::Shared::g_sGitServicesInstrumentedBiosName;
    default:
        return nullptr;
    }
}

// Runs the query, up to five attempts without a pause, until it gives an enumerator; the first access denied
// sets the proxy's blanket, a second ends the query. S_OK with the enumerator, else E_UNEXPECTED.
HRESULT ExecQueryWithRetry(IWbemServices* services, const std::wstring& query, LONG flags,
                           IEnumWbemClassObject** out) {
    const char* const fn = kGetWmiFn;
    CComBSTR language(L"WQL");
    CComBSTR text(query.c_str());
    CComPtr<IEnumWbemClassObject> items;
    HRESULT hrQuery = E_UNEXPECTED;
    bool blanketSet = false;
    // A failed attempt is retried at once. An access denied is retried once after the blanket is
    // set; a second access denied ends the query with E_UNEXPECTED.
    for (int attempt = 1; attempt <= kMaxQueryAttempts; ++attempt) {
        GetLog()->Write(Verbose, fn, L"Preparing to invoke pIWbemServices->ExecQuery");
        hrQuery = services->ExecQuery(language, text, flags, nullptr, &items);
        GetLog()->Write(Verbose, fn, L"pIWbemServices->ExecQuery returns: 0x%08lX", hrQuery);
        if (hrQuery == E_ACCESSDENIED) {
            if (blanketSet)
                return E_UNEXPECTED;
            blanketSet = true;
            GetLog()->Write(Verbose, fn, L"Preparing to invoke CoSetProxyBlanket");
            // Sets NTLM authentication at connect level with impersonation on the services proxy;
            // the loop then runs the query again.
            HRESULT hrBlanket =
                CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                  RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
            GetLog()->Write(Verbose, fn, L"CoSetProxyBlanket returns: 0x%08lX", hrBlanket);
        }
        // An enumerator ends the loop even when ExecQuery did not answer S_OK; the check below
        // then refuses it.
        if (items)
            break;
        GetLog()->Write(Verbose, fn,
                        attempt < kMaxQueryAttempts ? L"iRetries: %d. Will retry"
                                                    : L"iRetries: %d. Will NOT retry",
                        attempt);
    }
    // After five attempts without an enumerator, or with any answer but S_OK, the caller gets
    // E_UNEXPECTED and any enumerator is released.
    if (hrQuery != S_OK || !items)
        return E_UNEXPECTED;
    *out = items.Detach();
    return S_OK;
}

// Takes every property of the table from the first object of a batch; a property whose read fails keeps its
// value. E_UNEXPECTED when the batch has no first object.
HRESULT TakeProperties(IWbemClassObject* first, PropertyTable& properties, bool* anyRead) {
    HRESULT hr = S_OK;
    for (auto& [name, property] : properties) {
        // With no first object, every property is skipped and keeps its earlier value, and the
        // batch answers E_UNEXPECTED.
        if (!first) {
            GetLog()->Write(Verbose, kGetWmiFn, L"apObj[0] is NULL.");
            hr = E_UNEXPECTED;
            continue;
        }
        CComVariant value;
        // A property the object lacks or cannot give is skipped, keeping the value from an earlier
        // batch or its empty start.
        if (FAILED(first->Get(name.c_str(), 0, &value, nullptr, nullptr)))
            continue;
        // A datetime property is converted to a local DATE. A null date is stored as VT_NULL, and
        // a text that fails conversion is skipped.
        if (property->bDateTime && value.vt != VT_NULL) {
            CComVariant date;
            if (!ToLocalDate(value, date))
                continue;
            // Attach clears value and moves date's content into it, leaving date empty.
            value.Attach(&date);
        }
        // Detach clears the stored VARIANT and moves the new value into it without a copy.
        value.Detach(&property->vtValue);
        *anyRead = true;
    }
    return hr;
}

// The objects of one batch, released when it goes.
using Batch = std::array<CComPtr<IWbemClassObject>, kBatch>;

// Reads the next batch and takes over the objects it answers.
HRESULT NextBatch(IEnumWbemClassObject* items, Batch& batch, ULONG* returned) {
    IWbemClassObject* objects[kBatch] = {};
    // Waits at most kWmiQueryTimeoutMs for up to ten objects; *returned says how many arrived.
    HRESULT hr = items->Next(kWmiQueryTimeoutMs, kBatch, objects, returned);
    for (ULONG i = 0; i < *returned && i < kBatch; ++i)
        batch[i].Attach(objects[i]);
    return hr;
}

// Reads the answer in batches while they are full; E_UNEXPECTED when a read fails or WMI does not answer in
// time, E_NOINTERFACE when no property value was read at all.
HRESULT ReadBatches(IEnumWbemClassObject* items, PropertyTable& properties) {
    HRESULT hr = S_OK;
    bool anyRead = false;
    while (true) {
        Batch batch;
        ULONG returned = 0;
        HRESULT hrNext = NextBatch(items, batch, &returned);
        // WBEM_S_TIMEDOUT is a success code, so it must be tested before FAILED, which would let
        // it through.
        if (hrNext == WBEM_S_TIMEDOUT) {
            GetLog()->Write(Verbose, kGetWmiFn, L"No answer from WMI within %d ms", kWmiQueryTimeoutMs);
            return E_UNEXPECTED;
        }
        if (FAILED(hrNext))
            return E_UNEXPECTED;
        // Each batch's first object overwrites what earlier batches read. For example, 23 objects
        // come in batches of 10, 10 and 3, so the table ends with object 21's values wherever they
        // could be read.
        if (returned > 0 && FAILED(TakeProperties(batch[0], properties, &anyRead)))
            hr = E_UNEXPECTED;
        // A short batch means the enumerator is done. Exactly 10 objects need a second Next, which
        // returns 0 and ends the loop.
        if (returned < kBatch)
            break;
    }
    // E_NOINTERFACE when no object gave any value, as when the query matched nothing.
    if (SUCCEEDED(hr) && !anyRead)
        hr = E_NOINTERFACE;
    return hr;
}

} // namespace

HRESULT WmiData::GetWmi(const std::wstring& query) {
    const char* const fn = kGetWmiFn;
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"bszQuery: %s", query.c_str());

    const std::wstring* servicesName = ServicesName(m_lNamespace);
    if (!servicesName)
        return hr = E_NOINTERFACE;
    // Only namespace index 2 is enumerated forward only; the other indexes use flag 0.
    m_lFlags = m_lNamespace == 2 ? WBEM_FLAG_FORWARD_ONLY : 0;

    CComPtr<IWbemLocator> locator;
    // The locator and the services come from the global interface table; failing to get either
    // ends the query with that error.
    hr = Qv::Shared::CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&locator.p), IID_IWbemLocator,
                                                    Qv::Shared::g_sGitLocatorName);
    if (FAILED(hr))
        return hr;
    CComPtr<IWbemServices> services;
    hr = Qv::Shared::CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&services.p), IID_IWbemServices,
                                                    *servicesName);
    if (FAILED(hr))
        return hr;

    CComPtr<IEnumWbemClassObject> items;
    hr = ExecQueryWithRetry(services, query, m_lFlags, &items.p);
    if (FAILED(hr))
        return hr;
    // The property table is filled in place, so a failure may still leave values from some batches
    // in it.
    return hr = ReadBatches(items, m_Properties);
}

HRESULT WmiData::GetValue(const wchar_t* pName, VARIANT* pValue) {
    static const char* const fn = "QVVOSK::Common::WmiData::GetValue";
    if (!pName || !pValue) {
        GetLog()->Write(Verbose, fn, L"pName = 0x%p; pValue = 0x%p. Returning E_POINTER", pName, pValue);
        return E_POINTER;
    }
    // Only an empty table starts a query; once Connect has filled it, later calls answer from the
    // stored values without querying again.
    if (m_Properties.empty()) {
        HRESULT hr = RetrieveData();
        if (FAILED(hr))
            return hr;
    }
    auto found = m_Properties.find(pName);
    // A name the table does not hold answers ERROR_NOT_FOUND.
    if (found == m_Properties.end())
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    // VariantCopy frees what *pValue held and gives the caller its own copy.
    return VariantCopy(pValue, &found->second->vtValue);
}

Win32_NetworkAdapter::Win32_NetworkAdapter(const wchar_t* pProperty, const wchar_t* pValue,
                                           const wchar_t* pOperator) {
    // Null pointers become empty texts, and any empty part makes QueryText drop the where clause;
    // a null operator also replaces the "=" that Init set.
    m_sProperty = pProperty ? pProperty : L"";
    m_sValue = pValue ? pValue : L"";
    m_sOperator = pOperator ? pOperator : L"";
    m_sClass = L"Win32_NetworkAdapter";
}

HRESULT Win32_NetworkAdapter::Connect() {
    static const char* const fn = "QVVOSK::Common::Win32_NetworkAdapter::Connect";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // An earlier answer is dropped before the names are rebuilt.
    if (!m_Properties.empty()) {
        hr = CleanData();
        if (FAILED(hr))
            return hr;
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
        // Only TimeOfLastReset is marked as a datetime and converted to a local date; every value
        // starts as VT_EMPTY.
        WmiPropertyEntry e{static_cast<BYTE>(std::wstring(name) == L"TimeOfLastReset" ? 1 : 0), name, {}};
        VariantInit(&e.vtValue);
        entries.push_back(e);
    }
    // The 40 names become the table; BuildData copies each entry's empty VARIANT.
    return hr = BuildData(entries.data(), entries.size());
}

HRESULT Win32_NetworkAdapter::Guid(CStringW& out) {
    CComVariant value;
    HRESULT hr = GetValue(L"GUID", &value);
    if (FAILED(hr))
        return hr;
    // A GUID read as VT_NULL, or never read and still VT_EMPTY, answers ERROR_INVALID_DATA rather
    // than an empty text.
    if (value.vt != VT_BSTR)
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    out = value.bstrVal;
    return S_OK;
}

} // namespace QVVOSK::Common
