// The event container: registrations, the supported events and the delivery of raised data.
#include "ContainerInternal.h"

#include <BrenlowHelpers.h>
#include <BrenlowTrace.h>
#include <BrenlowHostServices.h>
#include <QvqVariantArrays.h>
#include <ServiceThreads.h>
#include <VoskPolicy.h>
#include <comdef.h>
#include <qvUniqueHandle.h>
#include <qvlocks.h>
#include <qvlog.h>
#include <qvqWmiBiosInterface.h>

#include <cwctype>
#include <stdexcept>

using Qv::Shared::Information;
using Qv::Shared::Verbose;
using namespace Brenlow::Container;

namespace {

// The process-wide registration state. Never destroyed: threads of clients may still reach it while the
// process ends. The locks and their order are described with CVoskEventContainer.
struct RegistrationState {
    // Serialises Register and Unregister from the look-up of a list through the module's call. Taken first:
    // before the module's lock and the registration lock, never while holding either.
    CriticalSectionLock registerLock;
    // The registration lock: the map, every list and record in it, and the records' cookies. Taken after
    // registerLock and the module's lock; under it only the GIT lock and the latest-data lock are taken.
    CriticalSectionLock lock;
    // The registrations, keyed by normalised event name. Each list holds shared records; a record
    // marked for deletion stays listed until FindActiveRegistration walks past it or CleanupStatic
    // empties the map.
    CVoskEventContainer::mapInterfaces map;

    // The GIT pointer (made on first need, let go by CleanupStatic). Taken alone or after the registration
    // lock; nothing else is taken under it.
    qv::Mutex gitLock;
    // Made by CreateGITPtr on first need and let go by CleanupStatic; the next CreateGITPtr after
    // that makes a new table.
    CComPtr<IGlobalInterfaceTable> git QV_GUARDED_BY(gitLock);

    // The threads that send the current wireless data after a registration. Stopped by CleanupStatic: the
    // forced events still waiting end without sending.
    QVVOSK::Common::ServiceThreads forcedEvents;
};

// Allocated once on first call and never deleted, so no static destructor at process end can run
// while client threads still use the state. The function-local static is initialised once even
// when threads race to the first call.
RegistrationState& State() {
    static RegistrationState* const s_state = new RegistrationState;
    return *s_state;
}

// The count of active "PMC.Data" registrations.
std::atomic<LONG> s_lPmcClients{0};

// Entries into the container for the code below the host.
class ContainerEntries final : public QVVOSK::Common::IEventContainerEntries {
public:
    // Each entry forwards unchanged to the container's static method of the same name; Entries
    // hands out the one instance of this class.
    HRESULT NotifyAllClients(VARIANT* Caller, VARIANT* Data, bool bCheckIdentical) override {
        return CVoskEventContainer::NotifyAllClients(Caller, Data, bCheckIdentical);
    }
    HRESULT SetLatestData(const wchar_t* eventName, VARIANT* data) override {
        return CVoskEventContainer::SetLatestData(eventName, data);
    }
    VARIANT GetLatestDataFromMap(BSTR eventName) override {
        return CVoskEventContainer::GetLatestDataFromMap(eventName);
    }
    HRESULT GetRegisteredClients(const wchar_t* eventName, LONG* count) override {
        return CVoskEventContainer::GetRegisteredClients(eventName, count);
    }
};

// Example: HRESULT_FROM_WIN32(1722) is 0x800706BA; its facility is FACILITY_WIN32 and its code,
// 1722, lies in 1700-1999, so it counts. kRpcCallFailed below falls in the same range, which is
// why SendNotifications tests for it before this check.
bool IsRpcFailure(HRESULT hr) {
    if (HRESULT_FACILITY(hr) == FACILITY_RPC)
        return true;
    // RPC_S_* Win32 codes (1700-1999) as HRESULTs.
    return HRESULT_FACILITY(hr) == FACILITY_WIN32 && HRESULT_CODE(hr) >= 1700 && HRESULT_CODE(hr) < 2000;
}

constexpr HRESULT kRpcCallFailed = static_cast<HRESULT>(0x800706BE);
// Once a record's failure count reaches this, SendNotifications passes it over on every later
// delivery; only CleanupEntry sets the count back to 0.
constexpr DWORD kMaxFailures = 5;
// How long a forced event waits before reading the data; a stop signalled during the wait ends it
// with E_ABORT and sends nothing.
constexpr DWORD kForcedEventDelayMs = 100;

// Runs a COM method's body: a COM error is answered with its HRESULT, any other exception with E_UNEXPECTED.
template <class Body> HRESULT Guarded(const char* fn, Body body) {
    // The body's own HRESULT passes through unchanged; only a thrown exception is turned into a
    // result, so a COM method never lets an exception out.
    try {
        return body();
    } catch (const _com_error& e) {
        GetLog()->Write(Verbose, fn, L"Caught _com_error. hr: 0x%08lX", e.Error());
        return e.Error();
    } catch (...) {
        GetLog()->Write(Verbose, fn, L"Caught unexpected exception. hr: 0x%08lX", E_UNEXPECTED);
        return E_UNEXPECTED;
    }
}

// Logs and answers E_POINTER, the result every method here gives for a null argument.
HRESULT NullValue(const char* fn) {
    GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", E_POINTER);
    return E_POINTER;
}

// Whether the call the thread serves comes from another process of the machine (a client's call through its
// proxy). A direct call, or one through a proxy of another apartment of this process, comes from Brenlow.
bool CalledFromAnotherProcess() {
    // CoGetCallerTID answers S_OK only when the caller is in another process; S_FALSE (same
    // process) and any failure (no incoming call on this thread) both count as Brenlow's own.
    DWORD callerThread = 0;
    return CoGetCallerTID(&callerThread) == S_OK;
}

// Owned by the forced-event thread once it starts. The shared record keeps the registration's
// texts alive even if CleanupEntry erases it meanwhile, and the container reference is released on
// that thread.
struct ForcedEventArgs {
    CVoskEventContainer::InterfaceCallbackPtr record;
    CComPtr<IVoskEventContainer> container;
};

} // namespace

namespace Brenlow::Container {

// Sizes are compared first, so no upper-casing is done for names of different length; example
// "abc" and "ABC" are equal, "abc" and "abcd" are not.
bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

// Null when the host's services are not installed yet or carry no back end; callers answer
// E_POINTER then.
IEventContainerBackEnd* BackEnd() {
    const Brenlow::HostServices* host = Brenlow::GetHostServices();
    return host ? host->containerBackEnd : nullptr;
}

} // namespace Brenlow::Container

// A null or empty name gives an empty result, which callers treat as invalid. A name equal,
// ignoring case, to one of the four known names comes back spelled exactly as that constant; any
// other name comes back as given.
std::wstring NormalizeEventName(const wchar_t* name) {
    static const char* const fn = "NormalizeEventName";
    static const wchar_t* const kNames[] = {kWirelessEventName, kPmcEventName, kFolioEventName,
                                            kVisibleScreenSpaceEventName};
    std::wstring sNormalized;
    CBrenlowFunctionTrace trace(fn, nullptr, L"pszEventName: %s", name ? name : L"(null)");
    trace.OnExit([&](const auto& out) { out(L"sNormalized: %s", sNormalized.c_str()); });
    if (name && *name) {
        sNormalized = name;
        for (const wchar_t* known : kNames) {
            if (EqualsNoCase(sNormalized, known)) {
                sNormalized = known;
                break;
            }
        }
    }
    // A copy: the exit line reads sNormalized after the result is made.
    return std::wstring(sNormalized);
}

// The four supported names are fixed at construction; NormalizeEventName maps each to itself, so
// they are the map's keys as spelled.
CVoskEventContainer::CVoskEventContainer() {
    SetEventInList(kPmcEventName);
    SetEventInList(kFolioEventName);
    SetEventInList(kWirelessEventName);
    SetEventInList(kVisibleScreenSpaceEventName);
}

CVoskEventContainer::~CVoskEventContainer() = default;

// One instance for the process, made on first call; the code below the host reaches the
// container's static methods through it.
QVVOSK::Common::IEventContainerEntries* CVoskEventContainer::Entries() {
    static ContainerEntries s_entries;
    return &s_entries;
}

LONG CVoskEventContainer::GetPmcClientCount() {
    return s_lPmcClients.load();
}

// Key and value are both the normalised name; adding a name twice overwrites and still answers
// S_OK. An empty or null name is refused.
HRESULT CVoskEventContainer::SetEventInList(const wchar_t* eventName) {
    std::wstring name = NormalizeEventName(eventName);
    if (name.empty())
        return E_INVALIDARG;
    m_mapSupportedEvents[name] = name;
    return S_OK;
}

// Creates the table only when none is held; a call with one present answers S_OK without work. The
// result of a failed creation is returned, and the next call tries again.
HRESULT CVoskEventContainer::CreateGITPtr() {
    static const char* const fn = "CVoskEventContainer::CreateGITPtr";
    RegistrationState& s = State();
    qv::MutexLock guard(s.gitLock);
    HRESULT hr = S_OK;
    if (!s.git) {
        hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&s.git));
        GetLog()->Write(Verbose, fn, L"Instantiated global interface table. Result of invocation: 0x%08x",
                        hr);
    }
    return hr;
}

// The creation's result is ignored here: callers get null when the table could not be made and
// must check it. The returned pointer holds its own reference, so it stays usable after
// CleanupStatic lets the stored one go.
CComPtr<IGlobalInterfaceTable> CVoskEventContainer::GetGIT() {
    CreateGITPtr();
    RegistrationState& s = State();
    qv::MutexLock guard(s.gitLock);
    return s.git;
}

// ---- IVoskEventContainer ----------------------------------------------------------------------------------

STDMETHODIMP CVoskEventContainer::IsEventSupported(BSTR eventName, LONG* pbSupported) {
    // *pbSupported is written only on success; a name that normalises to empty answers E_FAIL and
    // leaves it untouched.
    static const char* const fn = "CVoskEventContainer::IsEventSupported";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!eventName || !pbSupported) {
        hr = NullValue(fn);
    } else {
        std::wstring name = NormalizeEventName(eventName);
        if (name.empty())
            hr = E_FAIL;
        else
            *pbSupported = m_mapSupportedEvents.count(name) ? 1 : 0;
    }
    return hr;
}

STDMETHODIMP CVoskEventContainer::SupportedEvents(VARIANT* pEvents) {
    // After CleanupMember empties the supported events, this answers E_INVALIDARG from
    // SetSafeArrayValue.
    static const char* const fn = "CVoskEventContainer::SupportedEvents";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!pEvents) {
        hr = NullValue(fn);
    } else {
        hr = SetSafeArrayValue(m_mapSupportedEvents, pEvents);
    }
    return hr;
}

HRESULT CVoskEventContainer::SetSafeArrayValue(const mapStrStr& events, VARIANT* pVarOut) {
    // Builds a BSTR array of the map's keys in the map's order; the values are not used. The
    // CComBSTRs in `names` own the strings while `texts` lends their pointers to the conversion.
    static const char* const fn = "CVoskEventContainer::SetSafeArrayValue";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (events.empty()) {
        GetLog()->Write(Verbose, fn, L"mapStrStr is empty, returning E_INVALIDARG");
        return hr = E_INVALIDARG;
    }
    if (!pVarOut) {
        GetLog()->Write(Verbose, fn, L"pVarOut is NULL, returning E_POINTER");
        return hr = E_POINTER;
    }
    std::vector<CComBSTR> names;
    std::vector<BSTR> texts;
    for (const auto& entry : events) {
        names.emplace_back(entry.first.c_str());
        texts.push_back(names.back().m_str);
    }
    return hr = QVVOSK::Common::BstrVectorToVariantArray(texts, pVarOut);
}

STDMETHODIMP CVoskEventContainer::Register(BSTR eventName, BSTR WindowsEventName) {
    // The GIT is made before the registration because InsertRegistration registers this container
    // in it; a failure to make it is the answer and nothing is added.
    static const char* const fn = "CVoskEventContainer::Register";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"eventName: %s, ClientUniqueId: %s",
                                eventName ? eventName : L"(null)",
                                WindowsEventName ? WindowsEventName : L"(null)");
    hr = Guarded(fn, [&] {
        if (!eventName || !WindowsEventName)
            return NullValue(fn);
        HRESULT hrGit = CreateGITPtr();
        return FAILED(hrGit) ? hrGit : AddInterfaceToList(eventName, WindowsEventName);
    });
    return hr;
}

STDMETHODIMP CVoskEventContainer::Unregister(BSTR eventName, BSTR WindowsEventName) {
    // Unregister only marks matching records (and revokes their GIT entries); erasing them is left
    // to a later registration of the name or to CleanupStatic.
    static const char* const fn = "CVoskEventContainer::Unregister";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"eventName: %s, ClientUniqueId: %s",
                                eventName ? eventName : L"(null)",
                                WindowsEventName ? WindowsEventName : L"(null)");
    hr = Guarded(fn, [&] {
        if (!eventName || !WindowsEventName)
            return NullValue(fn);
        return RemoveInterfaceFromList(eventName, WindowsEventName, true, true);
    });
    return hr;
}

// The caller's process is read here, on the thread serving the call, so that SendNotifications can
// deliver in-process without being taken for a client.
STDMETHODIMP CVoskEventContainer::Notify(VARIANT Caller, VARIANT Data) {
    return NotifyFrom(CalledFromAnotherProcess(), Caller, Data);
}

// Refuses a Caller that is not a BSTR or Data that is VT_NULL with E_INVALIDARG. A caller from
// another process naming a supported event is refused with E_ACCESSDENIED; everything else goes to
// Fire_Callback with the caller's name and the data.
HRESULT CVoskEventContainer::NotifyFrom(bool bFromAnotherProcess, VARIANT Caller, VARIANT Data) {
    static const char* const fn = "CVoskEventContainer::Notify";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"Caller: %s, Data.vt: 0x%4X",
                                Caller.vt == VT_BSTR && Caller.bstrVal ? Caller.bstrVal : L"", Data.vt);
    hr = Guarded(fn, [&] {
        if (Caller.vt != VT_BSTR || Data.vt == VT_NULL)
            return E_INVALIDARG;
        // Any client may send, but not as one of the events this container raises: their receivers act on
        // them as on Brenlow's own data. Only Brenlow's own process raises them, whatever the apartment of
        // its calling thread.
        if (bFromAnotherProcess && m_mapSupportedEvents.count(NormalizeEventName(Caller.bstrVal))) {
            GetLog()->Write(Information, fn, L"Caller %s names an event of Brenlow's own sources: refused.",
                            Caller.bstrVal);
            return E_ACCESSDENIED;
        }
        return Fire_Callback(&Caller.bstrVal, &Data);
    });
    return hr;
}

// ---- Registrations ----------------------------------------------------------------------------------------

namespace {

// The steps of a registration log under the name of the method that adds it.
constexpr const char* kAddInterfaceFn = "CVoskEventContainer::AddInterfaceToList";

// A new "PMC.Data" registration: the first one allows the power-monitoring reads.
void CountPmcClient() {
    // Only the change from 0 to 1 registration turns retrieval on, and only when it is not already
    // allowed; later registrations change nothing but the count.
    const char* const fn = kAddInterfaceFn;
    GetLog()->Write(Verbose, fn, L"CompareNoCase(PMC_DATA_STRING) returns 0");
    LONG count = ++s_lPmcClients;
    GetLog()->Write(Verbose, fn, L"InterlockedIncrement returns: %d, s_lPmcClients: %d", count, count);
    if (count == 1 && !CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed())
        CqvqWmiBiosInterface::AllowPmcDataRetrieval(TRUE);
}

} // namespace

// Walks the name's list under the registration lock, erasing every marked record it passes, and
// stops at the first unmarked record with the same client id (ignoring case). Example: list [A
// marked, B, C marked], id of B: A is erased, B is found, C stays listed. A list left empty takes
// its map entry with it.
bool CVoskEventContainer::FindActiveRegistration(const std::wstring& name, const std::wstring& id) {
    const char* const fn = kAddInterfaceFn;
    RegistrationState& s = State();
    CriticalSectionLockHolder lock(s.lock);
    bool FoundIt = false;
    GetLog()->Write(Verbose, fn, L"Name: %s, s_mapInterfaces.size: %d", name.c_str(),
                    static_cast<int>(s.map.size()));
    auto entry = s.map.find(name);
    if (entry != s.map.end()) {
        callbacksList& list = entry->second;
        GetLog()->Write(Verbose, fn, L"Found: %s, callbacksList.size: %d", name.c_str(),
                        static_cast<int>(list.size()));
        for (auto it = list.begin(); it != list.end();) {
            if ((*it)->bMarkedForDeletion.load()) {
                if (FAILED(CleanupEntry(list, it)))
                    ++it;
                GetLog()->Write(Verbose, fn, L"callbacksList.size: %d", static_cast<int>(list.size()));
                continue;
            }
            if (EqualsNoCase((*it)->sClientUniqueId, id)) {
                FoundIt = true;
                GetLog()->Write(Verbose, fn,
                                L"Found matching UniqueID already in list, not marked for deletion");
                break;
            }
            ++it;
        }
        if (!list.empty()) {
            GetLog()->Write(Verbose, fn, L"Using existing, nonempty callback list");
        } else {
            GetLog()->Write(Verbose, fn, L"Erasing map entry for %s - no callbacks remaining", name.c_str());
            s.map.erase(entry);
            GetLog()->Write(Verbose, fn, L"s_mapInterfaces.size: %d", static_cast<int>(s.map.size()));
        }
    }
    GetLog()->Write(Verbose, fn, L"FoundIt: %d", FoundIt ? 1 : 0);
    return FoundIt;
}

// Registers this container's IUnknown under IID_IVoskEventContainer; SendNotifications later gets
// it back by cookie in its own apartment. Runs under the registration lock, and GetGIT takes the
// GIT lock after it, in the allowed order.
HRESULT CVoskEventContainer::RegisterInGIT(DWORD* cookie) {
    const char* const fn = kAddInterfaceFn;
    CComPtr<IUnknown> unknown;
    HRESULT hr = QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
    GetLog()->Write(Verbose, fn, L"QueryInterface returns 0x%08X", hr);
    CComPtr<IGlobalInterfaceTable> git = GetGIT();
    if (FAILED(hr))
        return hr;
    if (!git)
        return E_POINTER;
    return git->RegisterInterfaceInGlobal(unknown, IID_IVoskEventContainer, cookie);
}

// Answers null when the GIT registration fails, and nothing is listed then. s.map[name] makes the
// list when the name has none (FindActiveRegistration may just have erased it). A "PMC.Data"
// registration is counted only once it is listed.
CVoskEventContainer::InterfaceCallbackPtr
CVoskEventContainer::InsertRegistration(const std::wstring& name, const std::wstring& id, BSTR eventName) {
    const char* const fn = kAddInterfaceFn;
    RegistrationState& s = State();
    CriticalSectionLockHolder lock(s.lock);
    InterfaceCallbackPtr added;
    InterfaceCallbackPtr record;
    GetLog()->Write(Verbose, fn, L"pCallback before new InterfaceCallback: %p",
                    static_cast<void*>(record.get()));
    record = std::make_shared<InterfaceCallback>();
    GetLog()->Write(Verbose, fn, L"pCallback after new InterfaceCallback: %p",
                    static_cast<void*>(record.get()));
    DWORD cookie = 0;
    HRESULT hrGit = RegisterInGIT(&cookie);
    if (SUCCEEDED(hrGit)) {
        record->pContainer = this;
        record->dwCookie = cookie;
        record->sClientUniqueId = id;
        record->sEventName.assign(eventName, SysStringLen(eventName));
        // The current list of the name: a registration made meanwhile stays in it.
        callbacksList& list = s.map[name];
        list.push_back(record);
        GetLog()->Write(Verbose, fn, L"callbackListToUpdate.size: %d", static_cast<int>(list.size()));
        added = record;
        if (EqualsNoCase(name, kPmcEventName))
            CountPmcClient();
    } else {
        GetLog()->Write(Verbose, fn, L"RegisterInterfaceInGlobal failed: 0x%08lX", hrGit);
    }
    GetLog()->Write(Verbose, fn, L"s_mapInterfaces.size: %d", static_cast<int>(s.map.size()));
    return added;
}

// Order: check for an active duplicate, insert, ask the back end to register the name, then start
// a forced wireless event. A duplicate answers S_FALSE and skips the back end. The answer is the
// back end's; the forced event follows only for the wireless event, a record actually inserted and
// a back end that succeeded.
HRESULT CVoskEventContainer::AddInterfaceToList(BSTR eventName, BSTR clientId) {
    const char* const fn = kAddInterfaceFn;
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!eventName || !clientId)
        return hr = E_POINTER;
    if (SysStringLen(eventName) == 0 || SysStringLen(clientId) == 0)
        return hr = E_INVALIDARG;

    const std::wstring name = NormalizeEventName(eventName);
    const std::wstring id(clientId, SysStringLen(clientId));
    // One registration or removal at a time: the check and the insert below are separate regions of the
    // registration lock.
    CriticalSectionLockHolder serial(State().registerLock);

    if (FindActiveRegistration(name, id)) {
        GetLog()->Write(Verbose, fn, L"Returning S_FALSE because %s was already in callback list",
                        id.c_str());
        return hr = S_FALSE;
    }
    InterfaceCallbackPtr added = InsertRegistration(name, id, eventName);

    IEventContainerBackEnd* backEnd = BackEnd();
    hr = backEnd ? backEnd->Register(CString(name.c_str())) : E_POINTER;
    if (SUCCEEDED(hr) && added && EqualsNoCase(name, kWirelessEventName))
        StartForcedEvent(added);
    return hr;
}

HRESULT CVoskEventContainer::RemoveInterfaceFromList(BSTR eventName, BSTR clientId, bool bMarkForDeletionOnly,
                                                     bool bServiceUnregister) {
    // Answers S_FALSE when no record of the id is listed. Every record with the id is marked, so
    // duplicates all go. The back end unregisters the name only when no unmarked record of another
    // id is left. Example: list [X, Y]; removing X counts Y as active, so the back end keeps the
    // name; removing Y then counts nothing (X is marked) and the back end unregisters it.
    static const char* const fn = "CVoskEventContainer::RemoveInterfaceFromList";
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(
        fn, &hr, L"EventName: %s, ClientUniqueId: %s, bMarkForDeletionOnly: %d, bServiceUnregister: %d",
        eventName ? eventName : L"(null)", clientId ? clientId : L"(null)", bMarkForDeletionOnly ? 1 : 0,
        bServiceUnregister ? 1 : 0);
    if (!eventName || !clientId)
        return hr = E_POINTER;
    if (SysStringLen(eventName) == 0 || SysStringLen(clientId) == 0)
        return hr = E_INVALIDARG;
    const std::wstring name = NormalizeEventName(eventName);
    const std::wstring id(clientId, SysStringLen(clientId));
    RegistrationState& s = State();
    CriticalSectionLockHolder serial(s.registerLock);

    bool FoundIt = false;
    int nActiveCallbacksCt = 0;
    // Counts only records this call newly marked, so a second Unregister of the same id lowers the
    // PMC count no further.
    LONG nNewlyMarkedPmc = 0;
    {
        CriticalSectionLockHolder lock(s.lock);
        GetLog()->Write(Verbose, fn, L"s_mapInterfaces.size: %d, Name: %s", static_cast<int>(s.map.size()),
                        name.c_str());
        auto entry = s.map.find(name);
        if (entry != s.map.end()) {
            callbacksList& list = entry->second;
            GetLog()->Write(Verbose, fn, L"Found: %s, callbacksList.size: %d", name.c_str(),
                            static_cast<int>(list.size()));
            for (const InterfaceCallbackPtr& record : list) {
                const bool marked = record->bMarkedForDeletion.load() != 0;
                if (!EqualsNoCase(record->sClientUniqueId, id)) {
                    if (!marked)
                        ++nActiveCallbacksCt;
                    continue;
                }
                FoundIt = true;
                hr = S_OK;
                if (!marked) {
                    GetLog()->Write(Verbose, fn, L"Marking entry for deletion");
                    record->bMarkedForDeletion.store(1);
                    // The record stays listed until a later registration of the name walks past it (a second
                    // Unregister still finds it); its GIT entry goes now, or a name nobody registers again
                    // keeps one for the life of the process.
                    RevokeCookie(*record);
                    if (EqualsNoCase(name, kPmcEventName))
                        ++nNewlyMarkedPmc;
                } else {
                    GetLog()->Write(Verbose, fn, L"Found entry that was already marked for deletion");
                }
            }
        }
        GetLog()->Write(Verbose, fn, L"FoundIt: %d, nActiveCallbacksCt: %d", FoundIt ? 1 : 0,
                        nActiveCallbacksCt);
    }

    if (FoundIt && nActiveCallbacksCt == 0) {
        IEventContainerBackEnd* backEnd = BackEnd();
        hr = backEnd ? backEnd->Unregister(CString(name.c_str())) : E_POINTER;
    }
    if (FoundIt && EqualsNoCase(name, kPmcEventName)) {
        GetLog()->Write(Verbose, fn, L"CompareNoCase returned 0. s_lPmcClients: %d", GetPmcClientCount());
        // The count follows the active records: one down for each record that this call marked.
        for (LONG i = 0; i < nNewlyMarkedPmc; ++i) {
            // Down by one unless it is already 0; a failed exchange reads the count anew.
            LONG current = s_lPmcClients.load();
            // On a failed exchange compare_exchange_weak reloads `current`, so the loop retries
            // with the count now held; it ends once it stores or sees 0. Example: count 2, one
            // record newly marked: 2 becomes 1.
            while (current > 0) {
                if (s_lPmcClients.compare_exchange_weak(current, current - 1)) {
                    GetLog()->Write(Verbose, fn, L"InterlockedDecrement returns: %d, s_lPmcClients",
                                    current - 1);
                    break;
                }
            }
        }
    }
    return hr;
}

// Marks the record, revokes its GIT entry, drops its container and failure count, and erases it,
// leaving `it` on the next record so callers' loops go on. E_INVALIDARG only when handed the end
// of the list.
HRESULT CVoskEventContainer::CleanupEntry(callbacksList& list, callbacksList::iterator& it) {
    static const char* const fn = "CVoskEventContainer::CleanupEntry";
    if (it == list.end())
        return E_INVALIDARG;
    InterfaceCallback& record = **it;
    GetLog()->Write(Verbose, fn, L"EntryName: %s, UniqueIdentifier: %s", record.sEventName.c_str(),
                    record.sClientUniqueId.c_str());
    record.bMarkedForDeletion.store(1);
    RevokeCookie(record);
    // The texts stay with the record: a delivery or the forced event may still read them; the record goes
    // with its last owner.
    record.pContainer = nullptr;
    record.dwFailureCount.store(0);
    it = list.erase(it);
    return S_OK;
}

// A zero cookie means no GIT entry; the cookie is zeroed after the revoke, so a second call on the
// same record (Unregister, then CleanupEntry) revokes nothing twice.
void CVoskEventContainer::RevokeCookie(InterfaceCallback& record) {
    if (record.dwCookie != 0) {
        if (CComPtr<IGlobalInterfaceTable> git = GetGIT())
            git->RevokeInterfaceFromGlobal(record.dwCookie);
    }
    record.dwCookie = 0;
}

// Empties the supported events: IsEventSupported then reports 0 for every name.
void CVoskEventContainer::CleanupMember() {
    m_mapSupportedEvents.clear();
}

// Looks up the name as given, without normalising. For any listed name the count reported is the
// PMC registration count, not the list's size; the list also holds marked records, and a
// difference is only logged.
HRESULT CVoskEventContainer::GetRegisteredClients(const wchar_t* eventName, LONG* count) {
    static const char* const fn = "CVoskEventContainer::GetRegisteredClients";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!eventName || !count)
        return hr = E_POINTER;
    RegistrationState& s = State();
    CriticalSectionLockHolder lock(s.lock);
    auto entry = s.map.find(eventName);
    if (entry != s.map.end()) {
        *count = GetPmcClientCount();
        if (static_cast<size_t>(*count) != entry->second.size())
            GetLog()->Write(Verbose, fn, L"s_lPmcClients: %d, callbacksList.size: %d", *count,
                            static_cast<int>(entry->second.size()));
    } else {
        *count = 0;
    }
    return hr;
}

// Under the registration lock: every record is erased with its GIT entry revoked, the map and PMC
// count are cleared, latest data is emptied and the GIT is let go (its lock taken after the
// registration lock, as allowed). Exceptions are logged and become the answer.
HRESULT CVoskEventContainer::CleanupStatic() {
    static const char* const fn = "CVoskEventContainer::CleanupStatic";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    RegistrationState& s = State();
    {
        CriticalSectionLockHolder lock(s.lock);
        try {
            for (auto& entry : s.map) {
                callbacksList& list = entry.second;
                for (auto it = list.begin(); it != list.end();) {
                    if (FAILED(CleanupEntry(list, it)))
                        ++it;
                }
            }
            s.map.clear();
            s_lPmcClients.store(0);
            ClearLatestData();
            qv::MutexLock guard(s.gitLock);
            s.git.Release();
        } catch (const _com_error& e) {
            hr = e.Error();
            GetLog()->Write(Verbose, fn, L"Error purging s_mapInterfaces, hr: 0x%08lX", hr);
        } catch (...) {
            hr = E_UNEXPECTED;
            GetLog()->Write(Verbose, fn, L"Unexpected Error purging s_mapInterfaces, hr: 0x%08lX", hr);
        }
    }
    // The forced events still waiting end without sending; the stop waits for them outside every lock.
    s.forcedEvents.Stop();
    return hr;
}

// ---- Delivery ---------------------------------------------------------------------------------------------

HRESULT CVoskEventContainer::CopyMap(const std::wstring& name, mapInterfaces& copy) {
    // Called with the registration lock held. The copy holds the records' shared pointers, so
    // delivery runs outside the lock while Unregister or cleanup may change the real list.
    // E_NOINTERFACE when the name has no registrations.
    RegistrationState& s = State();
    auto entry = s.map.find(name);
    if (entry == s.map.end())
        return E_NOINTERFACE;
    try {
        copy[name] = entry->second;
    } catch (const std::length_error&) {
        GetLog()->Write(Verbose, "CVoskEventContainer::CopyMap", L"list<T> too long");
        return E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Validates, records the data as the latest for the name (only when a GIT is at hand), then
// delivers to a copy of the name's registrations. The answer is CopyMap's result; a failed
// delivery is only logged.
HRESULT CVoskEventContainer::NotifyAllClients(VARIANT* Caller, VARIANT* Data, bool bCheckIdentical) {
    static const char* const fn = "CVoskEventContainer::NotifyAllClients";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"Caller.vt: 0x%4X, Data.vt: 0x%4X", Caller ? Caller->vt : 0,
                                Data ? Data->vt : 0);
    if (!Caller || Caller->vt != VT_BSTR || SysStringLen(Caller->bstrVal) == 0) {
        GetLog()->Write(Verbose, fn, L"Caller is not a valid BSTR. Caller.vt: %u, Caller.bstrVal: %p",
                        Caller ? Caller->vt : 0u,
                        Caller && Caller->vt == VT_BSTR ? static_cast<void*>(Caller->bstrVal) : nullptr);
        hr = E_INVALIDARG;
    } else if (!Data) {
        hr = E_POINTER;
    } else if (Data->vt == VT_BSTR && SysStringLen(Data->bstrVal) == 0) {
        GetLog()->Write(Verbose, fn, L"Data is a BSTR type, but invalid. Data.bstrVal: %p, SysStringLen: %u",
                        static_cast<void*>(Data->bstrVal), SysStringLen(Data->bstrVal));
        hr = E_INVALIDARG;
    }
    if (FAILED(hr))
        return hr;

    const std::wstring name = NormalizeEventName(Caller->bstrVal);
    GetLog()->Write(Verbose, fn, L"Normalized EventName: %s", name.c_str());
    CComPtr<IGlobalInterfaceTable> git = GetGIT();
    bool bIdentical = false;
    const bool bBlock = SPolicy::BlockResendOfIdenticalData() != FALSE;
    if (git) {
        if (!bBlock) {
            GetLog()->Write(Verbose, fn,
                            L"Policy is NOT allowing for a block to be placed on the resend of identical "
                            L"data. This is a good thing.");
        } else {
            GetLog()->Write(Verbose, fn,
                            L"Policy is allowing for a block to be placed on the resend of identical data. "
                            L"This can be dangerous in busy systems");
            CComVariant stored;
            // The stored data is read before SetLatestData below overwrites it. Example: policy
            // blocks, bCheckIdentical is true and the new data equals the stored: bIdentical
            // becomes true and nothing is sent, yet the answer is still S_OK.
            if (bCheckIdentical && HasLatestData(name, &stored))
                Brenlow::CompareVariants(stored, *Data, &bIdentical);
        }
        SetLatestData(name.c_str(), Data);
    }

    mapInterfaces copy;
    {
        CriticalSectionLockHolder lock(State().lock);
        hr = CopyMap(name, copy);
    }
    const bool bSendNotifications = SUCCEEDED(hr) && !(bBlock && bIdentical);
    GetLog()->Write(Verbose, fn, L"bSendNotifications: %d, hr: 0x%08lX", bSendNotifications ? 1 : 0, hr);
    if (bSendNotifications) {
        HRESULT hrSend = SendNotifications(copy, name, Caller, Data);
        if (FAILED(hrSend))
            GetLog()->Write(Verbose, fn, L"SendNotifications failed: 0x%08lX", hrSend);
        DestroyMapMap(copy);
    }
    return hr;
}

// Clearing the copy drops its shared references; a record already erased from the real list goes
// with its last owner here.
void CVoskEventContainer::DestroyMapMap(mapInterfaces& map) {
    map.clear();
}

HRESULT CVoskEventContainer::SendNotifications(mapInterfaces& map, const std::wstring& name, VARIANT* Caller,
                                               VARIANT* Data) {
    // Tries the records in order until one delivery succeeds. A record's own road failing (no GIT
    // entry, or an RPC failure) adds to its failure count and moves on; a plain error from Notify
    // stops the loop. Example: [A, B]; A's call answers an RPC server-unavailable error, its count
    // rises, B succeeds and its count goes back to 0.
    static const char* const fn = "CVoskEventContainer::SendNotifications";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventName: %s, Caller: %s, Data.vt: 0x%4X", name.c_str(),
                                Caller && Caller->vt == VT_BSTR ? Caller->bstrVal : L"", Data ? Data->vt : 0);
    auto entry = map.find(name);
    if (entry == map.end() || !Caller || !Data)
        return hr = E_FAIL;
    for (const InterfaceCallbackPtr& record : entry->second) {
        // Records that do not qualify are passed over; only a failure of a record's own road counts.
        if (!EqualsNoCase(record->sEventName, name) || record->bMarkedForDeletion.load() ||
            record->dwFailureCount.load() >= kMaxFailures)
            continue;
        CComPtr<IVoskEventContainer> target;
        CVoskEventContainer* container = nullptr;
        HRESULT hrGit = E_FAIL;
        {
            // Cookie and container are read under the registration lock so CleanupEntry cannot
            // zero them between the two reads; the GIT lock is taken inside it, in the allowed
            // order.
            RegistrationState& s = State();
            CriticalSectionLockHolder lock(s.lock);
            CComPtr<IGlobalInterfaceTable> git;
            {
                qv::MutexLock guard(s.gitLock);
                git = s.git;
            }
            container = record->pContainer;
            if (record->dwCookie != 0 && git)
                hrGit = git->GetInterfaceFromGlobal(record->dwCookie, IID_IVoskEventContainer,
                                                    reinterpret_cast<void**>(&target));
        }
        if (FAILED(hrGit) || !target) {
            GetLog()->Write(Verbose, fn, L"GetInterfaceFromGlobal failed: 0x%08lX", hrGit);
            record->dwFailureCount.fetch_add(1);
            hr = FAILED(hrGit) ? hrGit : E_POINTER;
            continue;
        }
        // The table answers the container itself in the registration's apartment: then the call is this
        // delivery's own, whatever call the thread serves (a source may raise while its thread serves a
        // client's call, which COM would name as the caller). Otherwise it answers a proxy, through which the
        // call comes from this process.
        if (container && target.p == static_cast<IVoskEventContainer*>(container))
            hr = container->NotifyFrom(false, *Caller, *Data);
        else
            hr = target->Notify(*Caller, *Data);
        if (SUCCEEDED(hr)) {
            record->dwFailureCount.store(0);
            break;
        }
        GetLog()->Write(Verbose, fn, L"Notify failed: 0x%08lX", hr);
        // The RPC call failure counts against the record, but ends the delivery: the other records
        // are not tried.
        if (hr == kRpcCallFailed) {
            record->dwFailureCount.fetch_add(1);
            break;
        }
        if (!IsRpcFailure(hr))
            break; // every record reaches the same connections: none answered
        record->dwFailureCount.fetch_add(1);
    }
    return hr;
}

// ---- The forced wireless event
// -----------------------------------------------------------------------------

HRESULT CVoskEventContainer::StartForcedEvent(const InterfaceCallbackPtr& record) {
    // The record and a reference to this container go to a thread of forcedEvents. A failed
    // QueryInterface leaves the container null, and the thread then ends with E_POINTER. The args
    // are released only when the thread owns them, otherwise they are freed here.
    static const char* const fn = "CVoskEventContainer::StartForcedEvent";
    RegistrationState& s = State();
    auto args = std::make_unique<ForcedEventArgs>(ForcedEventArgs{record, nullptr});
    QueryInterface(IID_IVoskEventContainer, reinterpret_cast<void**>(&args->container));
    if (s.forcedEvents.Start(&ForceEventFun, args.get())) {
        args.release(); // the thread owns them now
        return S_OK;
    }
    // The stop signal is already set, so ForceEventFun's wait returns at once and it ends with
    // E_ABORT, freeing the args on this thread.
    if (WaitForSingleObject(s.forcedEvents.StopSignal(), 0) == WAIT_OBJECT_0) {
        // After the stop's clean-up no thread starts: the event ends here as its thread would have, without
        // sending.
        ForceEventFun(args.release());
        return S_OK;
    }
    GetLog()->Write(Verbose, fn, L"Failed to spawn auto callback");
    return HRESULT_FROM_WIN32(GetLastError());
}

unsigned __stdcall CVoskEventContainer::ForceEventFun(void* pRecord) {
    // Waits kForcedEventDelayMs on the stop signal, then asks the container for the record's event
    // data with an empty value name, and delivers it to this one record through a one-entry map
    // with the record's event name as the caller. Any registration of the name other than this
    // record is not sent to.
    static const char* const fn = "CVoskEventContainer::ForceEventFun";
    HRESULT uResult = S_OK;
    CBrenlowFunctionTrace trace(fn, &uResult);
    std::unique_ptr<ForcedEventArgs> args(static_cast<ForcedEventArgs*>(pRecord));
    if (!args || !args->record || !args->container) {
        uResult = E_POINTER;
    } else if (WaitForSingleObject(State().forcedEvents.StopSignal(), kForcedEventDelayMs) == WAIT_OBJECT_0) {
        uResult = E_ABORT;
    } else {
        const InterfaceCallbackPtr& record = args->record;
        CComBSTR eventName(record->sEventName.c_str());
        CComBSTR noValueName(L"");
        CComVariant data;
        uResult = args->container->GetData(eventName, noValueName, &data);
        if (SUCCEEDED(uResult)) {
            mapInterfaces map;
            map[record->sEventName].push_back(record);
            CComVariant caller(record->sEventName.c_str());
            uResult = SendNotifications(map, record->sEventName, &caller, &data);
        }
    }
    GetLog()->Write(Verbose, fn, L"uResult: 0x%08lX", uResult);
    // The container is let go here, on this thread.
    args.reset();
    return static_cast<unsigned>(uResult);
}

// True when every forced-event thread ended within the timeout.
bool CVoskEventContainer::WaitForForcedEvents(DWORD dwTimeoutMs) {
    return State().forcedEvents.Wait(dwTimeoutMs);
}

// The order matters: cleanup signals the stop, the wait lets waiting forced events end, and only
// then Open clears the stop so the next test can start threads again. Answers whether the threads
// ended in time.
bool CVoskEventContainer::ResetForTests(DWORD dwTimeoutMs) {
    CleanupStatic();
    const bool ended = WaitForForcedEvents(dwTimeoutMs);
    State().forcedEvents.Open();
    ResetDataSwitchesForTests();
    return ended;
}
