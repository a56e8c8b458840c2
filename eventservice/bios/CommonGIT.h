// The process-wide table of WMI interfaces: connects once to root\wmi, root\cimv2 and
// root\qv\instrumentedbios and parks the locator, the three namespace services (and the BIOS event sink) in
// the COM Global Interface Table under fixed names, so that every thread fetches a pointer for its apartment.
#pragma once

#include "CriticalSectionLock.h"

#include <objbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <atlbase.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace Qv::Shared {

// The names under which the interfaces are registered.
extern const std::wstring g_sGitLocatorName;                  // "IWbemLocatorInterface"
extern const std::wstring g_sGitObjectSinkName;               // "IWbemObjectSinkInterface"
extern const std::wstring g_sGitServicesCimV2Name;            // "IWbemServicesInterfaceCimV2"
extern const std::wstring g_sGitServicesName;                 // "IWbemServicesInterface" (root\wmi)
extern const std::wstring g_sGitServicesInstrumentedBiosName; // "IWbemServicesInterfaceInstrumentedBios"

inline constexpr const wchar_t* kNamespaceWmi = L"\\\\.\\root\\wmi";
inline constexpr const wchar_t* kNamespaceCimV2 = L"\\\\.\\root\\cimv2";
inline constexpr const wchar_t* kNamespaceInstrumentedBios = L"\\\\.\\root\\qv\\instrumentedbios";
// Connections to the instrumented-BIOS namespace given up after this many failures.
inline constexpr DWORD kMaxInstrumentedBiosFailures = 10;

class CommonGIT {
public:
    CommonGIT();
    virtual ~CommonGIT();
    CommonGIT(const CommonGIT&) = delete;
    CommonGIT& operator=(const CommonGIT&) = delete;

    static HRESULT RegisterInterfaceInGIT(IUnknown** ppInterface, REFIID iid, const std::wstring& name);
    // The five fixed forms, one per registration name.
    static HRESULT RegisterWbemLocatorInGIT(IWbemLocator** ppLocator);
    static HRESULT RegisterWbemServicesInGIT(IWbemServices** ppServices);
    static HRESULT RegisterWbemServicesCimV2InGIT(IWbemServices** ppServices);
    static HRESULT RegisterWbemServicesInstrumentedBiosInGIT(IWbemServices** ppServices);
    static HRESULT RegisterWbemObjectSinkInGIT(IWbemObjectSink** ppSink);

    static HRESULT GetInterfaceFromGIT(void** ppOut, REFIID iid, const std::wstring& name);
    // The root\wmi services for the calling thread's apartment.
    static HRESULT GetWbemServicesFromGIT(IWbemServices** ppServices);
    static HRESULT RevokeInterfaceFromGIT(const std::wstring& name);
    static HRESULT ConnectWmiNamespaces();
    static HRESULT Initialize();

    // Takes the process-wide instance out (the caller deletes it); from then on every operation answers
    // CO_E_NOTINITIALIZED.
    static std::shared_ptr<CommonGIT> TakeOut();
    // Whether a connection run has been made with all four parts good (or one is running).
    static bool IsConnected();

    // For tests only, which run one machine after another in one process: drops the process-wide instance
    // (as the service's stop does) and puts a fresh, unconnected one in its place, as a new process has.
    // The product never calls it: a process of Brenlow connects once and takes the table out when it stops.
    static void ResetForTests();

private:
    static std::shared_ptr<CommonGIT> Instance();
    HRESULT CreateTable();
    HRESULT Connect();
    HRESULT ConnectNamespace(const wchar_t* nameSpace, CComPtr<IWbemServices>& services, HRESULT& result,
                             const std::wstring& name, LONG flags, bool alwaysBlanket);

    CComPtr<IGlobalInterfaceTable> m_pGIT;
    std::map<std::wstring, DWORD> m_registrations;
    // The object lock guards the table pointer, the registration map, the locator, the three services and
    // their results and the failure count: during a connection run (held through the WMI connection
    // calls) and during each register, get and revoke. It is taken again by the same thread where a
    // connection run registers what it connected. Order: this lock, then the lock of the process-wide
    // instance's slot (in the source; a connection run's registrations look the instance up); the slot's
    // lock is always let go before this one is taken.
    CriticalSectionLock m_lock{0};
    CComPtr<IWbemLocator> m_pLocator;
    CComPtr<IWbemServices> m_pServicesWmi;
    CComPtr<IWbemServices> m_pServicesCimV2;
    CComPtr<IWbemServices> m_pServicesInstrumentedBios;
    HRESULT m_hrLocator = E_FAIL;
    HRESULT m_hrWmi = E_FAIL;
    HRESULT m_hrCimV2 = E_FAIL;
    HRESULT m_hrInstrumentedBios = E_FAIL;
    DWORD m_dwInstrumentedBiosFailures = 0;
    // Set before the object lock is taken, so that a second caller during a run goes on at once.
    std::atomic<BYTE> connected{0};
};

} // namespace Qv::Shared
