// WMI: connecting to namespaces, enumerating class instances and reading their properties.
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <string>

namespace {

// The WMI status codes as HRESULTs (some headers give them as an enumeration).
const HRESULT kNoError = WBEM_S_NO_ERROR;
const HRESULT kFalse = WBEM_S_FALSE;
const HRESULT kInvalidNamespace = WBEM_E_INVALID_NAMESPACE;
const HRESULT kInvalidClass = WBEM_E_INVALID_CLASS;
const HRESULT kInvalidParameter = WBEM_E_INVALID_PARAMETER;
const HRESULT kNotFound = WBEM_E_NOT_FOUND;
const HRESULT kNotSupported = WBEM_E_NOT_SUPPORTED;

// Each test gets its own apartment and locator; tests connect through Connect and release what
// they get.
class Wmi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                         reinterpret_cast<void**>(&m_locator)));
    }
    void TearDown() override {
        if (m_locator)
            m_locator->Release();
        CoUninitialize();
    }
    // The null user, password and authority connect with the caller's own credentials; on failure
    // UnknownNamespaceIsRefused expects services to stay null.
    HRESULT Connect(const wchar_t* ns, IWbemServices** services) {
        BSTR name = SysAllocString(ns);
        HRESULT hr = m_locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
        SysFreeString(name);
        return hr;
    }

    IWbemLocator* m_locator = nullptr;
};

TEST_F(Wmi, ConnectsToLocalNamespacesWithoutRegardToCase) {
    for (const wchar_t* ns : {L"root\\wmi", L"ROOT\\WMI", L"\\\\.\\root\\wmi", L"root\\cimv2", L"ROOT\\CIMV2",
                              L"\\\\.\\root\\cimv2"}) {
        IWbemServices* services = nullptr;
        EXPECT_EQ(kNoError, Connect(ns, &services)) << ns;
        // ASSERT stops the test at the first namespace that gave no object, before services would
        // be used.
        ASSERT_NE(nullptr, services);
        services->Release();
    }
}

TEST_F(Wmi, UnknownNamespaceIsRefused) {
    IWbemServices* services = nullptr;
    EXPECT_EQ(kInvalidNamespace, Connect(L"root\\no_such_namespace_qv", &services));
    EXPECT_EQ(nullptr, services);
}

TEST_F(Wmi, UnknownClassIsRefused) {
    QV_SKIP_UNDER_WINE("CreateInstanceEnum answers S_OK with an empty enumeration for an unknown class");
    IWbemServices* services = nullptr;
    ASSERT_EQ(kNoError, Connect(L"root\\wmi", &services));
    BSTR name = SysAllocString(L"NoSuchClassQv");
    IEnumWbemClassObject* items = nullptr;
    // An unknown class is refused at once, not answered by an empty enumeration, and no enumerator
    // is returned.
    EXPECT_EQ(kInvalidClass, services->CreateInstanceEnum(name, 0, nullptr, &items));
    EXPECT_EQ(nullptr, items);
    SysFreeString(name);
    services->Release();
}

// The panel's brightness, where the machine has a panel with brightness control.
TEST_F(Wmi, MonitorBrightnessHasCurrentValueAndLevelTable) {
    IWbemServices* services = nullptr;
    ASSERT_EQ(kNoError, Connect(L"\\\\.\\root\\wmi", &services));
    BSTR name = SysAllocString(L"WmiMonitorBrightness");
    IEnumWbemClassObject* items = nullptr;
    // Return-immediately with forward-only makes the enumeration semi-synchronous: instances are
    // fetched by Next, not before this call returns.
    HRESULT hr = services->CreateInstanceEnum(name, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                              nullptr, &items);
    SysFreeString(name);
    // The services are released at once; the enumerator stays usable on its own.
    services->Release();
    ASSERT_EQ(kNoError, hr);
    // Next needs somewhere to put the objects and the count; without them it answers
    // WBEM_E_INVALID_PARAMETER.
    EXPECT_EQ(kInvalidParameter, items->Next(static_cast<LONG>(WBEM_INFINITE), 1, nullptr, nullptr));
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    hr = items->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
    items->Release();
    // A machine without such a panel either refuses the class's instances or ends at once with
    // none returned; either case is skipped.
    if (hr == kNotSupported || (hr == kFalse && returned == 0))
        GTEST_SKIP() << "no panel with brightness control";
    ASSERT_EQ(kNoError, hr);
    ASSERT_EQ(1u, returned);

    VARIANT current;
    CIMTYPE type = 0;
    ASSERT_EQ(kNoError, object->Get(L"CurrentBrightness", 0, &current, &type, nullptr));
    EXPECT_EQ(VT_UI1, current.vt);
    EXPECT_EQ(CIM_UINT8, type);
    VARIANT level;
    ASSERT_EQ(kNoError, object->Get(L"level", 0, &level, &type, nullptr)); // names without case
    EXPECT_EQ(VT_ARRAY | VT_UI1, level.vt);
    EXPECT_EQ(CIM_UINT8 | CIM_FLAG_ARRAY, type);
    // Levels counts the entries of the level array, whose bounds start at 0: an array indexed 0 to
    // 100 has upper + 1 = 101 entries.
    LONG lower = -1, upper = -1;
    ASSERT_EQ(S_OK, SafeArrayGetLBound(level.parray, 1, &lower));
    ASSERT_EQ(S_OK, SafeArrayGetUBound(level.parray, 1, &upper));
    EXPECT_EQ(0, lower);
    VARIANT levels;
    ASSERT_EQ(kNoError, object->Get(L"Levels", 0, &levels, &type, nullptr));
    EXPECT_EQ(VT_I4, levels.vt); // uint32 travels as VT_I4
    EXPECT_EQ(upper + 1, levels.lVal);
    // Only level holds an allocation; current and levels hold plain numbers.
    VariantClear(&level);

    VARIANT missing;
    VariantInit(&missing);
    EXPECT_EQ(kNotFound, object->Get(L"NoSuchPropertyQv", 0, &missing, nullptr, nullptr));
    VARIANT className;
    // The system property __CLASS gives the class the object is an instance of.
    ASSERT_EQ(kNoError, object->Get(L"__CLASS", 0, &className, nullptr, nullptr));
    ASSERT_EQ(VT_BSTR, className.vt);
    EXPECT_EQ(std::wstring(L"WmiMonitorBrightness"), className.bstrVal);
    VariantClear(&className);
    object->Release();
}

TEST_F(Wmi, EnumerationEndsWithFalseAndNothingReturned) {
    IWbemServices* services = nullptr;
    ASSERT_EQ(kNoError, Connect(L"root\\wmi", &services));
    BSTR name = SysAllocString(L"WmiMonitorBrightness");
    IEnumWbemClassObject* items = nullptr;
    ASSERT_EQ(kNoError, services->CreateInstanceEnum(name, 0, nullptr, &items));
    SysFreeString(name);
    services->Release();
    IWbemClassObject* objects[64] = {};
    // Preset to 99 so the test sees Next overwrite it.
    ULONG returned = 99;
    // Asking for more objects than exist ends the enumeration with WBEM_S_FALSE and the count
    // actually returned, which is less than 64.
    HRESULT hr = items->Next(static_cast<LONG>(WBEM_INFINITE), 64, objects, &returned);
    items->Release();
    if (hr == kNotSupported)
        GTEST_SKIP() << "no panel with brightness control";
    EXPECT_EQ(kFalse, hr);
    EXPECT_LT(returned, 64u);
    // Each object returned is owned by the caller and released here.
    for (ULONG i = 0; i < returned; ++i)
        objects[i]->Release();
}

// A WQL data query: network adapters selected by a LIKE pattern; a pattern that no id matches answers an
// empty enumeration, and a text that is no query is refused.
TEST_F(Wmi, NetworkAdapterQueryByPnpId) {
    IWbemServices* services = nullptr;
    ASSERT_EQ(kNoError, Connect(L"root\\cimv2", &services));
    BSTR language = SysAllocString(L"WQL");
    BSTR query =
        SysAllocString(L"select * from Win32_NetworkAdapter where PNPDeviceID like 'QV\\\\NO[_]SUCH%'");
    IEnumWbemClassObject* items = nullptr;
    HRESULT hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY, nullptr, &items);
    SysFreeString(query);
    ASSERT_EQ(kNoError, hr);
    IWbemClassObject* object = nullptr;
    // Preset to 1 so the test sees Next set it to 0.
    ULONG returned = 1;
    EXPECT_EQ(kFalse, items->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned));
    EXPECT_EQ(0u, returned);
    items->Release();

    // FROM is missing, so the text is refused and items stays null.
    query = SysAllocString(L"select * Win32_NetworkAdapter");
    items = nullptr;
    EXPECT_EQ(static_cast<HRESULT>(WBEM_E_INVALID_QUERY),
              services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY, nullptr, &items));
    EXPECT_EQ(nullptr, items);
    SysFreeString(query);
    // language served both queries and is freed only after the second.
    SysFreeString(language);
    services->Release();
}

} // namespace
