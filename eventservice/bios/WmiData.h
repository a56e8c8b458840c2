// One WQL query against a namespace of the WMI interface table, with the properties of its answer kept by
// name; Win32_NetworkAdapter fixes the class and its properties.
#pragma once

#include <atlbase.h>
#include <atlstr.h>
#include <oleauto.h>
#include <windows.h>

#include <map>
#include <memory>
#include <string>

namespace QVVOSK::Common {

// How long one read of a query's answer waits for WMI (machine time); a read that gets nothing in time fails
// the query.
inline constexpr LONG kWmiQueryTimeoutMs = 30000;

// One property of the answer: whether it is a CIM datetime (read as a VT_DATE), its name and value.
struct WmiProperty {
    WmiProperty(BYTE dateTime, const wchar_t* name, const VARIANT& value);
    WmiProperty(const WmiProperty&) = delete;
    WmiProperty& operator=(const WmiProperty&) = delete;

    BYTE bDateTime;
    CComBSTR bstrName;
    CComVariant vtValue;
};

// An entry of a class's property table.
struct WmiPropertyEntry {
    BYTE bDateTime;
    const wchar_t* pName;
    VARIANT vtValue;
};

class WmiData {
public:
    WmiData();
    virtual ~WmiData();
    WmiData(const WmiData&) = delete;
    WmiData& operator=(const WmiData&) = delete;

    // Fills the property table with the class's property names and empty values.
    virtual HRESULT Connect() = 0;

    void Init();
    HRESULT CleanData();
    HRESULT BuildData(const WmiPropertyEntry* entries, size_t count);
    HRESULT RetrieveData();
    HRESULT GetWmi(const std::wstring& query);
    HRESULT GetValue(const wchar_t* pName, VARIANT* pValue);

    // The query text RetrieveData runs (the value's quotes and backslashes escaped).
    std::wstring QueryText() const;

protected:
    std::map<std::wstring, std::unique_ptr<WmiProperty>> m_Properties;
    std::wstring m_sClass;
    std::wstring m_sProperty;
    std::wstring m_sValue;
    std::wstring m_sOperator;
    LONG m_lNamespace = 1; // 0 root\wmi, 1 root\cimv2, 2 root\qv\instrumentedbios
    LONG m_lFlags = 0;
};

class Win32_NetworkAdapter : public WmiData {
public:
    Win32_NetworkAdapter(const wchar_t* pProperty, const wchar_t* pValue, const wchar_t* pOperator);
    HRESULT Connect() override;
    HRESULT Guid(CStringW& out);
};

} // namespace QVVOSK::Common
