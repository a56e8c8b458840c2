// Brenlow's event container: the one COM object through which the service publishes its named events.
// Clients register for event names, connect to _IVoskEventContainerEvents and are called back, each on a
// thread of its own, whenever a source raises data for a name that has an active registration.
#pragma once

#include "BrenlowContainerIds.h"
#include "BrenlowHostServices.h"

#include <BrenlowEventNames.h>
#include <CriticalSectionLock.h>
#include <atlbase.h>
#include <atlcom.h>
#include <atlmodule.h>
#include <atlstr.h>
#include <qvUniqueHandle.h>
#include <qvlocks.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Brenlow {

// The arguments shared by the callback threads of one pass, in the order IDispatch::Invoke wants them.
struct CallbackArguments;
struct CPCallbackThreadParam;
// The connections whose callback thread still runs: such a connection gets no second thread. An event that
// comes meanwhile is handed to that thread, which calls the connection with it, in order, once its call
// returned; the thread leaves the mark when nothing is left for it.
struct CallbackConnections {
    struct Mark {
        std::deque<std::shared_ptr<CPCallbackThreadParam>> waiting; // handed to the thread, in order
        bool givenUp = false; // a pass stopped waiting for the thread: later passes do not wait for it
    };
    // Guards `running` and every mark in it. A lock of its own, taken under no other lock and taking none:
    // no client is called, and no connection let go, while it is held.
    qv::Mutex lock;
    std::map<IUnknown*, Mark> running QV_GUARDED_BY(lock);
};

// One client call of one pass.
struct CPCallbackThreadParam {
    DISPPARAMS* pDispParams = nullptr;
    CComPtr<IDispatch> pConnection;
    VARTYPE vt = VT_EMPTY;
    std::atomic<LONG> busy{0}; // 1 while the client is being called (its tries included)

    std::shared_ptr<CallbackArguments> arguments; // keeps pDispParams alive
    // Set on the call whose thread holds the connection's mark (not on calls handed to that thread).
    std::shared_ptr<CallbackConnections> running;
    CComPtr<IUnknown> connection;    // the connection's mark; null once left
    Qv::Shared::CScopedHandle hDone; // set when this call has returned

    // The next call handed to this thread; null once nothing is left, the mark then being left.
    std::shared_ptr<CPCallbackThreadParam> TakeNextOrLeaveMark();
    ~CPCallbackThreadParam();
};

int CPCallbackThread(CPCallbackThreadParam* param);
HRESULT CPCallbackThreadHelper(CPCallbackThreadParam* param);

// Calls every connection once, each on a thread of its own, and waits for them, bounded.
HRESULT FireCallbacks(const std::vector<CComPtr<IUnknown>>& connections, BSTR* Sender, VARIANT* Data,
                      const std::shared_ptr<CallbackConnections>& running);

// The bound of one pass, in milliseconds.
inline constexpr DWORD kCallbackPassTimeoutMs = 20000;
// Tries of a disconnected client and the pause between them.
inline constexpr int kCallbackTries = 5;
inline constexpr DWORD kCallbackRetryPauseMs = 200;
// Handles waited for at once.
inline constexpr DWORD kMaxWaitHandles = 64;
// Calls that may wait for a connection whose thread still runs; beyond, the oldest is dropped.
inline constexpr size_t kMaxHandedOverCallbacks = 16;

} // namespace Brenlow

template <class T>
class CProxy_IVoskEventContainerEvents
    : public ATL::IConnectionPointImpl<T, &DIID__IVoskEventContainerEvents> {
public:
    HRESULT Fire_Callback(BSTR* Sender, VARIANT* Data) {
        return Brenlow::FireCallbacks(this->GetConnections(), Sender, Data, m_spRunning);
    }

private:
    std::shared_ptr<Brenlow::CallbackConnections> m_spRunning =
        std::make_shared<Brenlow::CallbackConnections>();
};

// The container's state is process-wide; its locks live beside the code that uses them. In the order in which
// they are taken (a path that holds one takes only locks further down the list):
//  1. The register lock (CriticalSectionLock): one Register or Unregister at a time, from the look-up of the
//     name's list through the module's Register or Unregister.
//  2. The module's lock (CBrenlowModule), taken by the module's calls that 1 makes and by the module's own
//     paths; the module takes 3 and 5 under it (CleanupStatic at the stop, SetLatestData of what it read from
//     a source, the power-monitoring source's GetRegisteredClients when the module sets its rate).
//  3. The registration lock (CriticalSectionLock): the map of registrations, every list and record in it, and
//     the records' GIT cookies. Under it the GIT is asked for the container itself only.
//  4. The GIT lock (qv::Mutex): the GIT pointer. Takes none.
//  5. The latest-data lock (std::mutex): the latest data of every name. Takes none.
//  The lock of the forced wireless events' threads' owner (ServiceThreads): taken alone or under 1, takes
//  none, and no thread is waited for under it.
//  CallbackConnections::lock (qv::Mutex, one per connection point): the callback threads' marks; taken under
//  no other lock, takes none.
// None of them is held while a COM client is called or let go: delivery copies a list under 3 and calls
// Notify with no lock held, Fire_Callback calls every client on a thread of its own and waits for them with
// no lock held, and the forced wireless event sends from its own thread. Under 1 the module starts and stops
// the event sources: a source must not call its clients on that thread.
class CVoskEventContainer : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CVoskEventContainer, &CLSID_VoskEventContainer>,
                            public IConnectionPointContainerImpl<CVoskEventContainer>,
                            public CProxy_IVoskEventContainerEvents<CVoskEventContainer>,
                            public IVoskEventContainer {
public:
    // One registration.
    struct InterfaceCallback {
        CVoskEventContainer* pContainer = nullptr;
        DWORD dwCookie = 0;
        std::wstring sClientUniqueId;
        std::wstring sEventName;
        std::atomic<DWORD> dwFailureCount{0};
        std::atomic<DWORD> bMarkedForDeletion{0};
    };
    typedef std::shared_ptr<InterfaceCallback> InterfaceCallbackPtr;
    typedef std::list<InterfaceCallbackPtr> callbacksList;
    typedef std::map<std::wstring, callbacksList> mapInterfaces;
    typedef std::map<std::wstring, std::wstring> mapStrStr;

    CVoskEventContainer();
    ~CVoskEventContainer();

    DECLARE_REGISTRY_RESOURCEID(IDR_VOSKEVENTCONTAINER)
    DECLARE_CLASSFACTORY_SINGLETON(CVoskEventContainer)

    BEGIN_COM_MAP(CVoskEventContainer)
    COM_INTERFACE_ENTRY(IVoskEventContainer)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CVoskEventContainer)
    CONNECTION_POINT_ENTRY(DIID__IVoskEventContainerEvents)
    END_CONNECTION_POINT_MAP()

    DECLARE_PROTECT_FINAL_CONSTRUCT()
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() { CleanupMember(); }

    // IVoskEventContainer
    STDMETHOD(IsEventSupported)(BSTR eventName, LONG* pbSupported) override;
    STDMETHOD(Register)(BSTR eventName, BSTR WindowsEventName) override;
    STDMETHOD(SupportedEvents)(VARIANT* pEvents) override;
    STDMETHOD(Unregister)(BSTR eventName, BSTR WindowsEventName) override;
    STDMETHOD(Notify)(VARIANT Caller, VARIANT Data) override;
    // Notify as a caller of another process (a client through its proxy) or of Brenlow's own process calls
    // it.
    HRESULT NotifyFrom(bool bFromAnotherProcess, VARIANT Caller, VARIANT Data);
    STDMETHOD(GetData)(BSTR eventName, BSTR DataValueName, VARIANT* pData) override;
    STDMETHOD(SetData)(BSTR eventName, BSTR DataValueName, VARIANT DataValue) override;

    // The entries of the event sources and of the module.
    static HRESULT NotifyAllClients(VARIANT* Caller, VARIANT* Data, bool bCheckIdentical);
    static HRESULT GetRegisteredClients(const wchar_t* eventName, LONG* count);
    static VARIANT GetLatestDataFromMap(BSTR eventName);
    static HRESULT SetLatestData(const wchar_t* eventName, VARIANT* data);
    // Forgets the latest data of an event name, in memory and in the registry cache: the module calls it
    // when it stops the name's source, so later requests are answered from a source again.
    static HRESULT ForgetLatestData(const wchar_t* eventName);
    static HRESULT ForceRetrievalOfDataFromSource(LONG bForce);
    static HRESULT UseCachedDataAtStartup(BOOL bUse);
    // Ends every registration and empties the process-wide state (service stop).
    static HRESULT CleanupStatic();

    // Sets the cache switch from GetNetDevCtUnchanged; the host calls it once at process start.
    static void InitializeCachedDataAtStartup();
    // The entries for the code below the host, which the host installs with its services.
    static QVVOSK::Common::IEventContainerEntries* Entries();
    // Waits (bounded) for the threads that send the current wireless data after a registration; true when
    // none is left. The service stop calls it after CleanupStatic.
    static bool WaitForForcedEvents(DWORD dwTimeoutMs);

    // The thread that sends the current wireless data to the clients 100 ms after a registration.
    static unsigned __stdcall ForceEventFun(void* pRecord);

    static LONG GetPmcClientCount();
    static LONG GetCachedReadCount();
    static LONG GetUseCachedDataAtStartup();
    // Whether data requests are answered from the sources now.
    static LONG GetForceRetrievalOfDataFromSource();

    // For tests only, which run one machine after another in one process: ends every registration, waits
    // (bounded) for the forced wireless events and puts the process-wide state back as a new process has it
    // (no latest data, no client count, the start-up switches off, forced events allowed again); false when a
    // forced event did not end. The product never calls it: a process of Brenlow empties its container once,
    // at the service's stop, and ends.
    static bool ResetForTests(DWORD dwTimeoutMs);

    // The keys of a map of event names, in the map's order, as a VT_ARRAY | VT_BSTR VARIANT; an empty map
    // answers E_INVALIDARG, a null output E_POINTER.
    static HRESULT SetSafeArrayValue(const mapStrStr& events, VARIANT* pVarOut);

private:
    HRESULT SetEventInList(const wchar_t* eventName);
    static HRESULT CreateGITPtr();
    static CComPtr<IGlobalInterfaceTable> GetGIT();
    HRESULT AddInterfaceToList(BSTR eventName, BSTR clientId);
    // The two regions of AddInterfaceToList, each under the registration lock: whether the client has an
    // active registration of the name (removing marked ones on the way), and the insert of a new one (null
    // when the container could not be registered in the GIT).
    bool FindActiveRegistration(const std::wstring& name, const std::wstring& id);
    InterfaceCallbackPtr InsertRegistration(const std::wstring& name, const std::wstring& id, BSTR eventName);
    // Registers the container's IUnknown in the GIT.
    HRESULT RegisterInGIT(DWORD* cookie);
    HRESULT RemoveInterfaceFromList(BSTR eventName, BSTR clientId, bool bMarkForDeletionOnly,
                                    bool bServiceUnregister);
    static HRESULT CleanupEntry(callbacksList& list, callbacksList::iterator& it);
    // Revokes a record's GIT entry (none is left for it): a marked record reaches nobody. Under the
    // registration lock.
    static void RevokeCookie(InterfaceCallback& record);
    void CleanupMember();
    static HRESULT CopyMap(const std::wstring& name, mapInterfaces& copy);
    // Frees a copied map's nodes; the records stay with their other holders.
    static void DestroyMapMap(mapInterfaces& map);
    static HRESULT SendNotifications(mapInterfaces& map, const std::wstring& name, VARIANT* Caller,
                                     VARIANT* Data);
    HRESULT StartForcedEvent(const InterfaceCallbackPtr& record);

    mapStrStr m_mapSupportedEvents;
};

// Lower-case, upper-case or mixed spellings of the supported names become the names' own spelling; other
// names are returned unchanged, null or empty give an empty text.
std::wstring NormalizeEventName(const wchar_t* name);

// TRUE when the count of present network adapters equals the one stored by the last run; else stores the
// new count and empties the wireless caches.
BOOL GetNetDevCtUnchanged();
