// Brenlow's boolean machine policy values under HKLM\SOFTWARE\Policies\Morvane\Sarvex: the one reader, the
// per-value accessors with their defaults and once-per-process caches, and the forced wireless refresh
// thread that runs while "ForceBiosWirelessEventCNB" is on.
#pragma once

#include <windows.h>

#include <qvUniqueHandle.h>

#include <atomic>
#include <string>

namespace QVVOSK::Common {

// Reads a boolean policy value: a REG_DWORD is true exactly when it is 1; a text (REG_SZ, REG_EXPAND_SZ) when
// it is "true", "yes", "on", "enabled" or "1" without regard to case. *result keeps the default when the key
// is missing (its error is answered) or the value is missing or of another type (S_FALSE).
HRESULT GetBoolPolicyValue(const std::wstring& valueName, BOOL* result, BOOL defaultValue);

class VoskPolicy {
public:
    // Reads through the cache: only a cache of 0xFFFFFFFF (not read yet) reads the registry.
    static HRESULT RetrieveAndPersistBoolPolicy(const std::wstring& valueName, BOOL* cache,
                                                BOOL defaultValue);

    static BOOL AllowUnsignedAssemblies();
    static BOOL AllowWirelessGetDataNoCache();
    static BOOL LoadWiMaxNdisDeviceManually();

    // For tests only, which run one machine after another in one process: forgets every cached policy value
    // (of SPolicy too) and the notice of unsigned assemblies, as a new process starts. The product never
    // calls it: a policy value changed in the registry takes effect at the next start of the process.
    static void ResetCachesForTests();
};

// What the forced-refresh thread needs of the service module: the host installs it at start-up.
class IServiceModuleHost {
public:
    // Makes the wireless event source raise a wireless event on a thread of its own.
    virtual HRESULT ForceWirelessEvents() = 0;

protected:
    ~IServiceModuleHost() = default;
};

// The host's accessor of the module object (the module's GetServiceObject); null until the host installs it.
using ServiceObjectAccessor = HRESULT (*)(IServiceModuleHost** ppModule);
void SetServiceObjectAccessor(ServiceObjectAccessor accessor);

} // namespace QVVOSK::Common

class SPolicy {
public:
    static BOOL BlockResendOfIdenticalData();
    static BOOL TellwisePmc();
    static BOOL TrapComPortHandleEvents();
    static BOOL LoadAndKeepEvents();
    static BOOL AlwaysRefreshBiosData();
    static BOOL ForceBiosWirelessEventCNB();
    static BOOL FireOn_DBT_DEVNODES_CHANGED();

    // bState 1 asks for a forced wireless event (starting the refresh thread when there is none); 0 cancels
    // a pending one, and with bStop 1 also ends the thread.
    static HRESULT set_ForceBiosWirelessEventState(LONG bState, LONG bStop);
    static LONG get_ForceBiosWirelessEventState();
    // Signals the named event "Global\{860423DA-CC15-4673-B2FA-BB7C32ABE291}".
    static HRESULT SetForceBiosWirelessEvent();
    // Waits (bounded) for a refresh thread that was told to stop, and closes its handle. True when no such
    // thread is left running.
    static bool WaitForForceBiosWirelessThread(DWORD dwTimeoutMs);
    // Whether a refresh thread has been started and not yet awaited.
    static bool HasForceBiosWirelessThread();
    // For tests only, which run one machine after another in one process: ends a refresh thread that still
    // runs (bounded by dwTimeoutMs) and puts the forced state, the stop flag and the thread's events back as
    // a new process has them; false when a thread did not end. The product never calls it: a process of
    // Brenlow stops the refresh once, at the service's stop.
    static bool ResetForceBiosWirelessForTests(DWORD dwTimeoutMs);

    static std::atomic<LONG> s_bForceBiosWirelessEventState;
    static std::atomic<LONG> s_bForceBiosWirelessStop;
    // The running refresh thread. It, the thread told to stop and the thread's events are guarded by the
    // refresh lock (a std::mutex of this file). The module lock may be held when the refresh lock is taken
    // (the service's start asks for a forced event under it), never the other way round: under the refresh
    // lock only the module accessor (which takes no lock) and the thread's start are called, and the
    // refresh lock is let go before the event is signalled, a thread is waited for or the module is called.
    static Qv::Shared::CScopedHandle s_hThreadForceBiosWirelessEvent;
};

inline constexpr const wchar_t* kForceBiosWirelessEventName =
    L"Global\\{860423DA-CC15-4673-B2FA-BB7C32ABE291}";
inline constexpr DWORD kForceBiosWirelessDelayMs = 250;
inline constexpr DWORD kForceBiosWirelessWaitMs = 30000;

// The refresh thread: its argument is the module (QVVOSK::Common::IServiceModuleHost*).
unsigned __stdcall ThreadForceBiosWirelessEvent(void* pModule);
