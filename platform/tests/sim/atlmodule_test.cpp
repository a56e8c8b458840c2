// ATL modules: the registrar of registry scripts, server registration with the object map and the type
// library, the command-line helpers and the security descriptor of COM security.
#include <atlbase.h>
#include <atlcom.h>
#include <atlmodule.h>

#include <qvmodule.h>
#include <qvresource.h>
#include <sim/com.h>
#include <sim/registry.h>
#include <qv_test.h>

#include <gtest/gtest.h>

#include <string>

// Sets the module path that registration reads. The LocalServer32 and typelib checks compare
// against kModulePath, so the two must hold the same text.
QV_MODULE_IDENTITY(L"C:\\Program Files\\Qv\\Tests\\Server.exe");

namespace {

constexpr const wchar_t* kModulePath = L"C:\\Program Files\\Qv\\Tests\\Server.exe";

// The widget's class ID. The registry script below spells the same value in braces.
DEFINE_GUID(CLSID_Widget, 0x6b1a9e13, 0x3c4d, 0x4e5f, 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x13);

// %APPID% is filled from AddCommonRGSReplacements. NoRemove keeps the AppID key when unregistering
// and removes only what sits below it.
const char* const kAppIdScript = R"(HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'server'
        'Server.EXE'
        {
            val AppID = s '%APPID%'
        }
    }
})";

// ForceRemove deletes the CLSID key with all its subkeys before writing it. %MODULE% becomes the
// quoted module path, and d '0x10' writes the DWORD 16.
const char* const kWidgetScript = R"(HKCR
{
    Qv.Widget.1 = s 'Widget Class'
    {
        CLSID = s '{6B1A9E13-3C4D-4E5F-8A9B-0C1D2E3F4A13}'
    }
    NoRemove CLSID
    {
        ForceRemove {6B1A9E13-3C4D-4E5F-8A9B-0C1D2E3F4A13} = s 'Widget Class'
        {
            ProgID = s 'Qv.Widget.1'
            LocalServer32 = s '%MODULE%'
            val AppID = s '%APPID%'
            val Count = d '0x10'
            'TypeLib' = s '{6B1A9E20-3C4D-4E5F-8A9B-0C1D2E3F4A20}'
        }
    }
})";

const char* const kTypeLib =
    "library {6B1A9E20-3C4D-4E5F-8A9B-0C1D2E3F4A20} 1.0 \"Server 1.0 Type Library\"\n"
    "interface {6B1A9E21-3C4D-4E5F-8A9B-0C1D2E3F4A21} IWidget\n"
    "dispinterface {6B1A9E22-3C4D-4E5F-8A9B-0C1D2E3F4A22} _IWidgetEvents\n";

// Runs during static initialisation, so the resources exist before any test. IDs 100 and 101 match
// the registry resource IDs declared by the module and the class. The text is copied without a
// terminating null.
const bool g_resources = [] {
    auto bytes = [](const char* text) { return std::vector<BYTE>(text, text + std::strlen(text)); };
    qvp::ModuleResources r;
    r.data.push_back({L"REGISTRY", 100, 0x0409, bytes(kAppIdScript)});
    r.data.push_back({L"REGISTRY", 101, 0x0409, bytes(kWidgetScript)});
    r.data.push_back({L"TYPELIB", 1, 0x0409, bytes(kTypeLib)});
    qvp::RegisterModuleResources(r);
    return true;
}();

class CWidget : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CWidget, &CLSID_Widget>,
                public IUnknown {
public:
    // Registration runs resource 101. OBJECT_ENTRY_AUTO puts the class in the object map that
    // RegisterServer and PreMessageLoop walk.
    DECLARE_REGISTRY_RESOURCEID(101)
    BEGIN_COM_MAP(CWidget)
    COM_INTERFACE_ENTRY(IUnknown)
    END_COM_MAP()
};

OBJECT_ENTRY_AUTO(CLSID_Widget, CWidget)

class CServerModule : public ATL::CAtlExeModuleT<CServerModule> {
public:
    DECLARE_REGISTRY_APPID_RESOURCEID(100, "{6B1A9E30-3C4D-4E5F-8A9B-0C1D2E3F4A30}")
    HRESULT AddCommonRGSReplacements(ATL::IRegistrarBase* registrar) override {
        // Supplies the value that replaces %APPID% in both scripts.
        return registrar->AddReplacement(L"APPID", GetAppId());
    }
};

CServerModule g_module;

const std::wstring kClsidKey = L"HKCR\\CLSID\\{6B1A9E13-3C4D-4E5F-8A9B-0C1D2E3F4A13}";

class AtlModule : public SimTest {};

TEST_F(AtlModule, FindOneOfAnswersThePositionAfterTheSeparator) {
    const wchar_t* line = L"Brenlow.exe -RegServer /x";
    // Returns the position after the separator: '-' sits at index 12, so the result is line + 13.
    // '/' at 23 gives line + 24, and no further separator gives null.
    EXPECT_EQ(CAtlModule::FindOneOf(line, L"-/"), line + 13);
    EXPECT_EQ(CAtlModule::FindOneOf(line + 13, L"-/"), line + 24);
    EXPECT_EQ(CAtlModule::FindOneOf(line + 24, L"-/"), nullptr);
    EXPECT_EQ(CAtlModule::FindOneOf(L"", L"-/"), nullptr);
}

TEST_F(AtlModule, WordCmpIComparesOneWordWithoutRegardToCase) {
    struct Case {
        const wchar_t* word;
        const wchar_t* with;
        bool same;
    };
    for (const Case& c :
         {Case{L"regserver", L"RegServer", true}, Case{L"Service /x", L"Service", true},
          Case{L"Service\tx", L"Service", true}, Case{L"Ser", L"Service", false},
          Case{L"Services", L"Service", false}, Case{L"", L"Service", false}, Case{L"", L"", true}})
        EXPECT_EQ(CAtlModule::WordCmpI(c.word, c.with) == 0, c.same) << c.word << " / " << c.with;
}

TEST_F(AtlModule, ScriptsRegisterKeysValuesAndReplacements) {
    ASSERT_EQ(g_module.UpdateRegistryAppId(TRUE), S_OK);
    EXPECT_EQ(sim::GetRegistryString(L"HKCR\\AppID\\{6B1A9E30-3C4D-4E5F-8A9B-0C1D2E3F4A30}", L""), L"server");
    EXPECT_EQ(sim::GetRegistryString(L"HKCR\\AppID\\Server.EXE", L"AppID"),
              L"{6B1A9E30-3C4D-4E5F-8A9B-0C1D2E3F4A30}");
    // A stale subkey below a ForceRemove key goes at registration.
    sim::CreateRegistryKey(kClsidKey + L"\\Stale");
    ASSERT_EQ(g_module.RegisterServer(FALSE), S_OK);
    EXPECT_FALSE(sim::RegistryKeyExists(kClsidKey + L"\\Stale"));
    EXPECT_EQ(sim::GetRegistryString(kClsidKey, L""), L"Widget Class");
    // The module path is written in quotes.
    EXPECT_EQ(sim::GetRegistryString(kClsidKey + L"\\LocalServer32", L""),
              std::wstring(L"\"") + kModulePath + L"\"");
    EXPECT_EQ(sim::GetRegistryString(kClsidKey, L"AppID"), L"{6B1A9E30-3C4D-4E5F-8A9B-0C1D2E3F4A30}");
    EXPECT_EQ(sim::GetRegistryDword(kClsidKey, L"Count"), 0x10u);
    EXPECT_EQ(sim::GetRegistryString(L"HKCR\\Qv.Widget.1\\CLSID", L""),
              L"{6B1A9E13-3C4D-4E5F-8A9B-0C1D2E3F4A13}");
}

// A CLSID key that this module's script never wrote must survive unregistration.
TEST_F(AtlModule, UnregisteringKeepsNoRemoveKeysAndWhatOthersPutThere) {
    sim::CreateRegistryKey(L"HKCR\\CLSID\\{00000000-0000-0000-0000-0000000000AA}");
    ASSERT_EQ(g_module.UpdateRegistryAppId(TRUE), S_OK);
    ASSERT_EQ(g_module.RegisterServer(FALSE), S_OK);
    ASSERT_EQ(g_module.UnregisterServer(FALSE), S_OK);
    ASSERT_EQ(g_module.UpdateRegistryAppId(FALSE), S_OK);
    EXPECT_FALSE(sim::RegistryKeyExists(kClsidKey));
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKCR\\Qv.Widget.1"));
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKCR\\AppID\\Server.EXE"));
    EXPECT_TRUE(sim::RegistryKeyExists(L"HKCR\\AppID"));
    EXPECT_TRUE(sim::RegistryKeyExists(L"HKCR\\CLSID\\{00000000-0000-0000-0000-0000000000AA}"));
    // Unregistering what is not there succeeds.
    EXPECT_EQ(g_module.UnregisterServer(FALSE), S_OK);
}

TEST_F(AtlModule, AScriptWithAnUnknownReplacementOrBadSyntaxFails) {
    CRegObject registrar;
    // An unknown replacement, an unclosed quote and an unknown root key each fail with
    // DISP_E_EXCEPTION. A doubled %% writes a single %.
    EXPECT_EQ(registrar.StringRegister(L"HKCR { Qv.Bad = s '%NOPE%' }"), DISP_E_EXCEPTION);
    EXPECT_EQ(registrar.StringRegister(L"HKCR { Qv.Bad = s 'unclosed }"), DISP_E_EXCEPTION);
    EXPECT_EQ(registrar.StringRegister(L"HKXX { Qv.Bad }"), DISP_E_EXCEPTION);
    EXPECT_EQ(registrar.StringRegister(L"HKCR { Qv.Good = s '100%%' }"), S_OK);
    EXPECT_EQ(sim::GetRegistryString(L"HKCR\\Qv.Good", L""), L"100%");
}

TEST_F(AtlModule, TheTypeLibraryIsRegisteredWithItsInterfacesAndRemoved) {
    ASSERT_EQ(g_module.RegisterServer(TRUE), S_OK);
    const std::wstring lib = L"HKCR\\TypeLib\\{6B1A9E20-3C4D-4E5F-8A9B-0C1D2E3F4A20}\\1.0";
    EXPECT_EQ(sim::GetRegistryString(lib, L""), L"Server 1.0 Type Library");
    // The win32 entry is the module path, and HELPDIR is the folder that contains the module.
    EXPECT_EQ(sim::GetRegistryString(lib + L"\\0\\win32", L""), kModulePath);
    EXPECT_EQ(sim::GetRegistryString(lib + L"\\FLAGS", L""), L"0");
    EXPECT_EQ(sim::GetRegistryString(lib + L"\\HELPDIR", L""), L"C:\\Program Files\\Qv\\Tests");
    const std::wstring widget = L"HKCR\\Interface\\{6B1A9E21-3C4D-4E5F-8A9B-0C1D2E3F4A21}";
    EXPECT_EQ(sim::GetRegistryString(widget, L""), L"IWidget");
    // The interface and the dispinterface receive different proxy-stub class IDs.
    EXPECT_EQ(sim::GetRegistryString(widget + L"\\ProxyStubClsid32", L""),
              L"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(sim::GetRegistryString(widget + L"\\TypeLib", L""), L"{6B1A9E20-3C4D-4E5F-8A9B-0C1D2E3F4A20}");
    EXPECT_EQ(sim::GetRegistryString(widget + L"\\TypeLib", L"Version"), L"1.0");
    EXPECT_EQ(sim::GetRegistryString(
                  L"HKCR\\Interface\\{6B1A9E22-3C4D-4E5F-8A9B-0C1D2E3F4A22}\\ProxyStubClsid32", L""),
              L"{00020420-0000-0000-C000-000000000046}");

    ASSERT_EQ(g_module.UnregisterServer(TRUE), S_OK);
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKCR\\TypeLib\\{6B1A9E20-3C4D-4E5F-8A9B-0C1D2E3F4A20}"));
    EXPECT_FALSE(sim::RegistryKeyExists(widget));
    // Unregistering removes the library and interface keys but keeps the shared Interface root.
    EXPECT_TRUE(sim::RegistryKeyExists(L"HKCR\\Interface"));
}

TEST_F(AtlModule, ClassObjectsAreRegisteredSuspendedAndRevoked) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Registers one class object per object map entry, which is only the widget here.
    // PostMessageLoop revokes them, and no object may remain alive afterwards.
    ASSERT_EQ(g_module.PreMessageLoop(SW_HIDE), S_OK);
    EXPECT_EQ(sim::RegisteredClassObjectCount(), 1u);
    CComPtr<IUnknown> widget;
    EXPECT_EQ(widget.CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    widget.Release();
    EXPECT_EQ(g_module.PostMessageLoop(), S_OK);
    EXPECT_EQ(sim::RegisteredClassObjectCount(), 0u);
    EXPECT_EQ(sim::LiveComObjectCount(), 0);
    CoUninitialize();
}

TEST_F(AtlModule, TheSecurityDescriptorCarriesItsEntriesIntoComSecurity) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CSecurityDescriptor sd;
    // Allow fails with E_UNEXPECTED before the descriptor is initialised. After initialisation a
    // null SID gives E_INVALIDARG.
    EXPECT_EQ(sd.Allow(nullptr, 1), E_UNEXPECTED);
    ASSERT_EQ(sd.InitializeFromProcessToken(), S_OK);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinBuiltinUsersSid}) {
        DWORD size = sizeof(sid);
        ASSERT_TRUE(CreateWellKnownSid(type, nullptr, sid, &size));
        ASSERT_EQ(sd.Allow(sid, 1), S_OK);
    }
    EXPECT_EQ(sd.Allow(nullptr, 1), E_INVALIDARG);
    ASSERT_EQ(CoInitializeSecurity(sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    auto settings = sim::ComSecuritySettings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_TRUE(settings->daclPresent);
    // The entries appear in the order of the Allow calls, each with access mask 1.
    EXPECT_EQ(settings->dacl, (std::vector<sim::AccessEntry>{
                                  {0, 1, L"S-1-5-18"}, {0, 1, L"S-1-5-32-544"}, {0, 1, L"S-1-5-32-545"}}));
    CoUninitialize();
}

} // namespace
