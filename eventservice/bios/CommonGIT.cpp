// The process-wide table of WMI interfaces.
#include "CommonGIT.h"

#include <mutex>

namespace Qv::Shared {

// Each name is a key of the registration map: the first interface registered under a name keeps
// its cookie, and later registrations under that name answer S_FALSE until it is revoked.
const std::wstring g_sGitLocatorName = L"IWbemLocatorInterface";
const std::wstring g_sGitObjectSinkName = L"IWbemObjectSinkInterface";
const std::wstring g_sGitServicesCimV2Name = L"IWbemServicesInterfaceCimV2";
const std::wstring g_sGitServicesName = L"IWbemServicesInterface";
const std::wstring g_sGitServicesInstrumentedBiosName = L"IWbemServicesInterfaceInstrumentedBios";

namespace {

// The process-wide instance, shared with the calls in flight: taking it out while another thread uses it
// lets that call finish on the object it holds. The slot's lock guards the instance pointer and the
// taken-out flag only; it is let go before the instance is used.
struct InstanceSlot {
    std::mutex lock;
    std::shared_ptr<CommonGIT> instance;
    bool takenOut = false;
};

// Allocated on first use and never deleted, so the slot exists when the initialiser below runs and
// stays usable during static destruction, whatever order the statics are set up or torn down in.
InstanceSlot& Slot() {
    static InstanceSlot* slot = new InstanceSlot;
    return *slot;
}

// Made before the program's main function runs.
const bool g_created = [] {
    InstanceSlot& s = Slot();
    std::lock_guard guard(s.lock);
    s.instance = std::make_shared<CommonGIT>();
    return true;
}();

// A failing GetVersionExW answers false, so the blanket is then set only where the caller always
// asks for it.
bool IsBeforeVista() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    return GetVersionExW(&info) && info.dwMajorVersion < 6;
}

} // namespace

CommonGIT::CommonGIT() = default;

// The services, the locator and then the table are released (the members go in reverse order).
CommonGIT::~CommonGIT() = default;

// The copy is taken under the slot's lock, so the caller keeps the object alive even if the slot
// is emptied meanwhile; null after TakeOut.
std::shared_ptr<CommonGIT> CommonGIT::Instance() {
    InstanceSlot& s = Slot();
    std::lock_guard guard(s.lock);
    return s.instance;
}

std::shared_ptr<CommonGIT> CommonGIT::TakeOut() {
    InstanceSlot& s = Slot();
    std::lock_guard guard(s.lock);
    // The flag stops Initialize from making a new instance; the emptied slot makes the static
    // operations that look the instance up answer CO_E_NOTINITIALIZED, and IsConnected answer
    // false.
    s.takenOut = true;
    return std::move(s.instance);
}

void CommonGIT::ResetForTests() {
    std::shared_ptr<CommonGIT> previous;
    {
        InstanceSlot& s = Slot();
        std::lock_guard guard(s.lock);
        previous = std::move(s.instance);
        s.instance = std::make_shared<CommonGIT>();
        s.takenOut = false;
    }
    // Released outside the slot's lock: its destructor releases interfaces.
}

bool CommonGIT::IsConnected() {
    auto git = Instance();
    // connected is 1 while a Connect run is in progress as well as after a fully good run.
    return git && git->connected.load() != 0;
}

// Creates the standard table at most once per instance; a failure leaves m_pGIT empty, so the next
// caller tries again.
HRESULT CommonGIT::CreateTable() {
    CriticalSectionLockHolder hold(m_lock);
    if (m_pGIT)
        return S_OK;
    return CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&m_pGIT.p));
}

HRESULT CommonGIT::RegisterInterfaceInGIT(IUnknown** ppInterface, REFIID iid, const std::wstring& name) {
    if (!ppInterface || !*ppInterface)
        return E_POINTER;
    auto git = Instance();
    if (!git)
        return CO_E_NOTINITIALIZED;
    // Called from a Connect run on this thread, CreateTable takes m_lock again (its owner may
    // re-enter a critical section) and Connect answers S_FALSE because the run already set
    // connected to 1, so no second run starts.
    HRESULT hr = git->CreateTable();
    if (SUCCEEDED(hr))
        hr = git->Connect();
    if (FAILED(hr))
        return hr;
    CriticalSectionLockHolder hold(git->m_lock);
    // Looked up and inserted under one lock: two threads registering one name keep one cookie.
    if (git->m_registrations.count(name) != 0)
        return S_FALSE;
    CComPtr<IUnknown> held(*ppInterface);
    DWORD cookie = 0;
    hr = git->m_pGIT->RegisterInterfaceInGlobal(held, iid, &cookie);
    // Recorded only on success, so a name whose registration failed can be registered again.
    if (SUCCEEDED(hr))
        git->m_registrations[name] = cookie;
    return hr;
}

// Each fixed form casts to IUnknown** and pairs one IID with one name; the IID must be the
// interface the pointer really is, since the table marshals by it.
HRESULT CommonGIT::RegisterWbemLocatorInGIT(IWbemLocator** ppLocator) {
    return RegisterInterfaceInGIT(reinterpret_cast<IUnknown**>(ppLocator), IID_IWbemLocator,
                                  g_sGitLocatorName);
}

HRESULT CommonGIT::RegisterWbemServicesInGIT(IWbemServices** ppServices) {
    return RegisterInterfaceInGIT(reinterpret_cast<IUnknown**>(ppServices), IID_IWbemServices,
                                  g_sGitServicesName);
}

HRESULT CommonGIT::RegisterWbemServicesCimV2InGIT(IWbemServices** ppServices) {
    return RegisterInterfaceInGIT(reinterpret_cast<IUnknown**>(ppServices), IID_IWbemServices,
                                  g_sGitServicesCimV2Name);
}

HRESULT CommonGIT::RegisterWbemServicesInstrumentedBiosInGIT(IWbemServices** ppServices) {
    return RegisterInterfaceInGIT(reinterpret_cast<IUnknown**>(ppServices), IID_IWbemServices,
                                  g_sGitServicesInstrumentedBiosName);
}

HRESULT CommonGIT::RegisterWbemObjectSinkInGIT(IWbemObjectSink** ppSink) {
    return RegisterInterfaceInGIT(reinterpret_cast<IUnknown**>(ppSink), IID_IWbemObjectSink,
                                  g_sGitObjectSinkName);
}

HRESULT CommonGIT::GetInterfaceFromGIT(void** ppOut, REFIID iid, const std::wstring& name) {
    if (!ppOut)
        return E_POINTER;
    if (name.empty())
        return E_INVALIDARG;
    auto git = Instance();
    if (!git)
        return CO_E_NOTINITIALIZED;
    HRESULT hr = git->CreateTable();
    if (SUCCEEDED(hr))
        hr = git->Connect();
    if (FAILED(hr))
        return hr;
    CriticalSectionLockHolder hold(git->m_lock);
    auto found = git->m_registrations.find(name);
    if (found == git->m_registrations.end())
        return E_NOINTERFACE;
    // Each successful get hands back a new reference for the calling apartment, which the caller
    // releases.
    return git->m_pGIT->GetInterfaceFromGlobal(found->second, iid, ppOut);
}

HRESULT CommonGIT::GetWbemServicesFromGIT(IWbemServices** ppServices) {
    return GetInterfaceFromGIT(reinterpret_cast<void**>(ppServices), IID_IWbemServices, g_sGitServicesName);
}

// Unlike register and get, revoke makes neither the table nor a connection; the name leaves the
// map before the table is told, so it is forgotten even when the table's revoke fails.
HRESULT CommonGIT::RevokeInterfaceFromGIT(const std::wstring& name) {
    auto git = Instance();
    if (!git)
        return CO_E_NOTINITIALIZED;
    CriticalSectionLockHolder hold(git->m_lock);
    auto found = git->m_registrations.find(name);
    if (found == git->m_registrations.end())
        return S_FALSE;
    DWORD cookie = found->second;
    git->m_registrations.erase(found);
    return git->m_pGIT ? git->m_pGIT->RevokeInterfaceFromGlobal(cookie) : E_UNEXPECTED;
}

HRESULT CommonGIT::ConnectWmiNamespaces() {
    auto git = Instance();
    if (!git)
        return CO_E_NOTINITIALIZED;
    return git->Connect();
}

// The result goes into the caller's field and out as the answer. Without a locator it is S_FALSE,
// which Connect counts as good. A blanket or registration failure becomes the result while
// services stays set, so a later run does not connect this namespace again.
HRESULT CommonGIT::ConnectNamespace(const wchar_t* nameSpace, CComPtr<IWbemServices>& services,
                                    HRESULT& result, const std::wstring& name, LONG flags,
                                    bool alwaysBlanket) {
    if (!m_pLocator) {
        result = S_FALSE;
        return result;
    }
    CComBSTR bstrNamespace(nameSpace);
    HRESULT hr = m_pLocator->ConnectServer(bstrNamespace, nullptr, nullptr, nullptr, flags, nullptr, nullptr,
                                           &services.p);
    if (SUCCEEDED(hr)) {
        if (alwaysBlanket || IsBeforeVista()) {
            hr = CoSetProxyBlanket(services, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, nullptr,
                                   RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        } else {
            hr = S_FALSE;
        }
        if (SUCCEEDED(hr))
            hr = RegisterInterfaceInGIT(reinterpret_cast<IUnknown**>(&services.p), IID_IWbemServices, name);
    }
    result = hr;
    return hr;
}

HRESULT CommonGIT::Connect() {
    BYTE expected = 0;
    // Only the caller that moves connected from 0 to 1 runs; others, during a run or after a fully
    // good one, get S_FALSE without waiting. The run rebuilds only what is missing or failed.
    if (!connected.compare_exchange_strong(expected, 1))
        return S_FALSE;
    {
        CriticalSectionLockHolder hold(m_lock);
        if (!m_pLocator || FAILED(m_hrLocator)) {
            // Released first because writing through .p bypasses CComPtr and would drop a held
            // pointer without releasing it.
            m_pLocator.Release();
            HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                          reinterpret_cast<void**>(&m_pLocator.p));
            if (SUCCEEDED(hr))
                hr = RegisterWbemLocatorInGIT(&m_pLocator.p);
            m_hrLocator = hr;
        } else {
            m_hrLocator = S_FALSE;
        }
        if (SUCCEEDED(m_hrLocator)) {
            if (!m_pServicesWmi)
                ConnectNamespace(kNamespaceWmi, m_pServicesWmi, m_hrWmi, g_sGitServicesName, 0, false);
            if (!m_pServicesCimV2)
                ConnectNamespace(kNamespaceCimV2, m_pServicesCimV2, m_hrCimV2, g_sGitServicesCimV2Name, 0,
                                 false);
            if (!m_pServicesInstrumentedBios) {
                // Each failed attempt that left no services counts; once 10 have failed the
                // namespace is no longer tried and its result is S_FALSE, so it stops holding
                // connected at 0.
                if (m_dwInstrumentedBiosFailures < kMaxInstrumentedBiosFailures) {
                    HRESULT hr = ConnectNamespace(kNamespaceInstrumentedBios, m_pServicesInstrumentedBios,
                                                  m_hrInstrumentedBios, g_sGitServicesInstrumentedBiosName,
                                                  WBEM_FLAG_CONNECT_USE_MAX_WAIT, true);
                    if (FAILED(hr) && !m_pServicesInstrumentedBios)
                        ++m_dwInstrumentedBiosFailures;
                } else {
                    m_hrInstrumentedBios = S_FALSE;
                }
            }
        }
        bool good = SUCCEEDED(m_hrLocator) && SUCCEEDED(m_hrWmi) && SUCCEEDED(m_hrCimV2) &&
                    SUCCEEDED(m_hrInstrumentedBios);
        connected.store(good ? 1 : 0);
        // The OR carries the severity bit whenever any part failed: E_FAIL (0x80004005) with three
        // S_FALSE (1) gives 0x80004005; two different errors give a blend of their bits.
        HRESULT all =
            static_cast<HRESULT>(static_cast<DWORD>(m_hrLocator) | static_cast<DWORD>(m_hrWmi) |
                                 static_cast<DWORD>(m_hrCimV2) | static_cast<DWORD>(m_hrInstrumentedBios));
        if (FAILED(m_hrLocator))
            return all;
        // With a good locator one good namespace is enough for S_OK, though connected stays 0 and
        // the next caller runs again.
        if (SUCCEEDED(m_hrCimV2) || SUCCEEDED(m_hrWmi) || SUCCEEDED(m_hrInstrumentedBios))
            return S_OK;
        return all;
    }
}

HRESULT CommonGIT::Initialize() {
    std::shared_ptr<CommonGIT> git;
    {
        InstanceSlot& s = Slot();
        std::lock_guard guard(s.lock);
        // The slot's lock is let go before CreateTable and Connect: a connection run takes the
        // object lock and then looks the instance up, so holding the slot's lock here would take
        // the two in the other order.
        if (s.takenOut)
            return CO_E_NOTINITIALIZED;
        if (!s.instance)
            s.instance = std::make_shared<CommonGIT>();
        git = s.instance;
    }
    HRESULT hr = git->CreateTable();
    if (FAILED(hr))
        return hr;
    return git->Connect();
}

} // namespace Qv::Shared
