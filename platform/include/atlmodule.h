// ATL modules: the registrar of REGISTRY resources, the module classes of a COM server (lock count, object
// map, class objects, server registration with its type library), the command-line helpers and the
// security descriptor that COM security is built from. The service module of a server that runs as a
// Windows service is in atlsvc.h.
#pragma once

#include "atlcom.h"

#include <libloaderapi.h>
#include <libloaderresources.h>
#include <oleauto.h>
#include <qvlocks.h>
#include <securitybaseapi.h>

#include <string>
#include <utility>
#include <vector>

namespace ATL {

// ---- Registrar ------------------------------------------------------------------------------------------

// What a module adds to the replacements of its registry scripts (%NAME% in a script).
class IRegistrarBase {
public:
    virtual HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) = 0;
    virtual HRESULT ClearReplacements() = 0;

protected:
    ~IRegistrarBase() = default;
};

// Runs registry scripts: keys below a root key in braces, each optionally "= s 'text'" or "= d 'number'"
// for its default value, "val name = s|d 'x'" for a named value; NoRemove keys stay when unregistering,
// ForceRemove keys are deleted with their whole tree before registering, other keys are removed when
// unregistering once nothing is left below them.
class CRegObject final : public IRegistrarBase {
public:
    HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) override;
    HRESULT ClearReplacements() override;
    // A script held as REGISTRY resource `id` of the module `hModule` (its bytes are UTF-8 text).
    HRESULT ResourceRegister(HMODULE hModule, UINT id, BOOL bRegister);
    HRESULT StringRegister(LPCOLESTR script) { return Run(script, true); }
    HRESULT StringUnregister(LPCOLESTR script) { return Run(script, false); }

private:
    HRESULT Run(const std::wstring& script, bool bRegister);
    std::vector<std::pair<std::wstring, std::wstring>> m_replacements;
};

struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

// ---- Type library registration ----------------------------------------------------------------------------

// Loads the type library (TYPELIB resource 1) of the module whose path is given, and registers or
// unregisters it (HKCR\TypeLib and the interface keys).
HRESULT AtlRegisterTypeLib(HMODULE hModule, LPCOLESTR lpszIndex);
HRESULT AtlUnRegisterTypeLib(HMODULE hModule, LPCOLESTR lpszIndex);

// ---- Object map -------------------------------------------------------------------------------------------

struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
    _ATL_CREATORFUNC* pfnGetClassObject; // null: registered but not creatable
    _ATL_CREATORFUNC* pfnCreateInstance;
    IUnknown* pCF = nullptr;
    DWORD dwRegister = 0;
};

// The object map of the module that includes this header (each module has its own, as each module
// has its own copy of these inline functions).
inline std::vector<_ATL_OBJMAP_ENTRY*>& AtlObjectMap() {
    static std::vector<_ATL_OBJMAP_ENTRY*> s_map;
    return s_map;
}

struct _AtlObjectMapAdder {
    explicit _AtlObjectMapAdder(_ATL_OBJMAP_ENTRY* entry) { AtlObjectMap().push_back(entry); }
};

// ---- Modules ----------------------------------------------------------------------------------------------

class CAtlModule;
inline CAtlModule* _pAtlModule = nullptr;

class CAtlModule {
public:
    CAtlModule() noexcept { _pAtlModule = this; }
    virtual ~CAtlModule() {
        if (m_pGIT)
            m_pGIT->Release();
        if (_pAtlModule == this)
            _pAtlModule = nullptr;
    }
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    virtual LONG Lock() { return CComGlobalsThreadModel::Increment(&m_nLockCnt); }
    virtual LONG Unlock() { return CComGlobalsThreadModel::Decrement(&m_nLockCnt); }
    virtual LONG GetLockCount() { return __atomic_load_n(&m_nLockCnt, __ATOMIC_SEQ_CST); }
    virtual HRESULT GetGITPtr(IGlobalInterfaceTable** ppGIT) {
        if (!ppGIT)
            return E_POINTER;
        *ppGIT = nullptr;
        qv::MutexLock guard(m_gitLock);
        if (!m_pGIT) {
            HRESULT hr = ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&m_pGIT));
            if (FAILED(hr))
                return hr;
        }
        m_pGIT->AddRef();
        *ppGIT = m_pGIT;
        return S_OK;
    }
    // The module's own replacements for its registry scripts (%MODULE% is always there).
    virtual HRESULT AddCommonRGSReplacements(IRegistrarBase*) { return S_OK; }

    // Runs the module's REGISTRY resource `nResID` with %MODULE% and the module's replacements.
    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr);

    // Finds the first character of p1 that is one of p2 and answers the position after it; null when none.
    static LPCWSTR FindOneOf(LPCWSTR p1, LPCWSTR p2);
    // Compares the word at psz1 (up to a blank, a tab or the end) with psz2, without regard to case: 0 when
    // they are the same word.
    static int WordCmpI(LPCWSTR psz1, LPCWSTR psz2);

    LONG m_nLockCnt = 0;
    bool m_bInitFailed = false;

protected:
    // The module that holds the code of the most derived module object (its REGISTRY resources).
    HMODULE m_hInstResource = nullptr;

private:
    qv::Mutex m_gitLock;
    IGlobalInterfaceTable* m_pGIT QV_GUARDED_BY(m_gitLock) = nullptr;
};

template <class T> class CAtlModuleT : public CAtlModule {
public:
    CAtlModuleT() noexcept { m_hInstResource = qvp_ModuleOf(); }

    // Registers (or unregisters) every class of the object map, and the type library with bRegTypeLib.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
        for (_ATL_OBJMAP_ENTRY* entry : AtlObjectMap()) {
            if (pCLSID && *pCLSID != *entry->pclsid)
                continue;
            HRESULT hr = entry->pfnUpdateRegistry(TRUE);
            if (FAILED(hr))
                return hr;
        }
        return bRegTypeLib ? AtlRegisterTypeLib(m_hInstResource, nullptr) : S_OK;
    }
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr) {
        for (_ATL_OBJMAP_ENTRY* entry : AtlObjectMap()) {
            if (pCLSID && *pCLSID != *entry->pclsid)
                continue;
            HRESULT hr = entry->pfnUpdateRegistry(FALSE);
            if (FAILED(hr))
                return hr;
        }
        return bUnRegTypeLib ? AtlUnRegisterTypeLib(m_hInstResource, nullptr) : S_OK;
    }

    static HRESULT WINAPI UpdateRegistryAppId(BOOL) { return S_OK; }

protected:
    static HMODULE qvp_ModuleOf();
};

template <class T> HMODULE CAtlModuleT<T>::qvp_ModuleOf() {
    HMODULE hModule = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&AtlObjectMap), &hModule);
    return hModule;
}

// The module of an out-of-process server: class objects and the message loop.
template <class T> class CAtlExeModuleT : public CAtlModuleT<T> {
public:
    CAtlExeModuleT() noexcept : m_dwMainThreadID(::GetCurrentThreadId()) {}

    static HRESULT InitializeCom() { return ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    static void UninitializeCom() { ::CoUninitialize(); }

    LONG Unlock() override {
        LONG left = CAtlModuleT<T>::Unlock();
        if (left == 0 && !m_bDelayShutdown)
            ::PostThreadMessageW(m_dwMainThreadID, WM_QUIT, 0, 0);
        return left;
    }

    // Registers the class object of every creatable class of the object map.
    HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags) {
        for (_ATL_OBJMAP_ENTRY* entry : AtlObjectMap()) {
            if (!entry->pfnGetClassObject)
                continue;
            if (!entry->pCF) {
                HRESULT hr = entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance),
                                                      IID_IUnknown, reinterpret_cast<void**>(&entry->pCF));
                if (FAILED(hr))
                    return hr;
            }
            HRESULT hr = ::CoRegisterClassObject(*entry->pclsid, entry->pCF, dwClsContext, dwFlags,
                                                 &entry->dwRegister);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
    // Revokes the class objects and lets go of them.
    HRESULT RevokeClassObjects() {
        HRESULT result = S_OK;
        for (_ATL_OBJMAP_ENTRY* entry : AtlObjectMap()) {
            if (entry->dwRegister) {
                HRESULT hr = ::CoRevokeClassObject(entry->dwRegister);
                entry->dwRegister = 0;
                if (FAILED(hr))
                    result = hr;
            }
            if (entry->pCF) {
                entry->pCF->Release();
                entry->pCF = nullptr;
            }
        }
        return result;
    }

    HRESULT PreMessageLoop(int) {
        HRESULT hr = static_cast<T*>(this)->RegisterClassObjects(CLSCTX_LOCAL_SERVER,
                                                                 REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
        if (SUCCEEDED(hr))
            hr = ::CoResumeClassObjects();
        return hr;
    }
    HRESULT PostMessageLoop() { return static_cast<T*>(this)->RevokeClassObjects(); }
    void RunMessageLoop() {
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }

    DWORD m_dwMainThreadID;
    bool m_bDelayShutdown = true;
    bool m_bComInitialized = false;
};

// ---- Security descriptor
// ------------------------------------------------------------------------------------

// A security descriptor with a DACL of access-allowed entries.
class CSecurityDescriptor {
public:
    CSecurityDescriptor() = default;
    ~CSecurityDescriptor() = default;
    CSecurityDescriptor(const CSecurityDescriptor&) = delete;
    CSecurityDescriptor& operator=(const CSecurityDescriptor&) = delete;

    // An empty descriptor (no DACL yet).
    HRESULT Initialize();
    // A descriptor for the process: the process token must be readable.
    HRESULT InitializeFromProcessToken(BOOL bDefaulted = FALSE);
    // Adds an access-allowed entry for the SID to the DACL.
    HRESULT Allow(PSID pSid, DWORD dwAccessMask);

    operator PSECURITY_DESCRIPTOR() { return m_bInitialized ? &m_sd : nullptr; }

private:
    HRESULT RebuildDacl();

    SECURITY_DESCRIPTOR m_sd{};
    bool m_bInitialized = false;
    std::vector<std::pair<std::vector<BYTE>, DWORD>> m_entries; // SID bytes and access mask
    std::vector<BYTE> m_acl;
};

} // namespace ATL

// Declares the class's registry script (REGISTRY resource `x`).
#define DECLARE_REGISTRY_RESOURCEID(x)                                                                       \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                                                   \
        return ATL::_pAtlModule ? ATL::_pAtlModule->UpdateRegistryFromResource(x, bRegister) : E_UNEXPECTED; \
    }

// The module's AppID script (REGISTRY resource `resid`) with the replacement APPID.
#define DECLARE_REGISTRY_APPID_RESOURCEID(resid, appid)                                                      \
    static LPCOLESTR GetAppId() {                                                                            \
        return L"" appid;                                                                                    \
    }                                                                                                        \
    static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {                                              \
        ATL::_ATL_REGMAP_ENTRY entries[] = {{L"APPID", GetAppId()}, {nullptr, nullptr}};                     \
        return ATL::_pAtlModule ? ATL::_pAtlModule->UpdateRegistryFromResource(resid, bRegister, entries)    \
                                : E_UNEXPECTED;                                                              \
    }

#define QV_ATL_CONCAT2(a, b) a##b
#define QV_ATL_CONCAT(a, b) QV_ATL_CONCAT2(a, b)

// A class of the object map: registered by its script and creatable through its class object.
#define OBJECT_ENTRY_AUTO(clsid, class)                                                                      \
    static ATL::_ATL_OBJMAP_ENTRY QV_ATL_CONCAT(qv_objmap_entry_, __LINE__) = {                              \
        &clsid, class ::UpdateRegistry, class ::_ClassFactoryCreatorClass::CreateInstance,                   \
        class ::_CreatorClass::CreateInstance};                                                              \
    static ATL::_AtlObjectMapAdder QV_ATL_CONCAT(qv_objmap_adder_,                                           \
                                                 __LINE__)(&QV_ATL_CONCAT(qv_objmap_entry_, __LINE__));

// A class of the object map that is registered by its script but has no class object.
#define OBJECT_ENTRY_NON_CREATEABLE_EX_AUTO(clsid, class)                                                    \
    static ATL::_ATL_OBJMAP_ENTRY QV_ATL_CONCAT(qv_objmap_entry_, __LINE__) = {                              \
        &clsid, class ::UpdateRegistry, nullptr, nullptr};                                                   \
    static ATL::_AtlObjectMapAdder QV_ATL_CONCAT(qv_objmap_adder_,                                           \
                                                 __LINE__)(&QV_ATL_CONCAT(qv_objmap_entry_, __LINE__));
