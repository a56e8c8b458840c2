// Brenlow's policy values and the forced wireless refresh.
#include "VoskPolicy.h"

#include <BrenlowRegistryKeys.h>
#include <process.h>
#include <qvlog.h>

#include <array>
#include <atomic>
#include <mutex>

using Qv::Shared::Information;
using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;
using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

const std::wstring s_sAllowUnsignedAssemblies = L"AllowUnsignedAssemblies";
const std::wstring s_sAllowWirelessGetDataNoCache = L"AllowWirelessGetDataNoCache";
const std::wstring s_sLoadWiMaxNdisDeviceManually = L"LoadWiMaxNdisDeviceManually";

constexpr BOOL kNotRead = static_cast<BOOL>(0xFFFFFFFF);
constexpr DWORD kMaxPolicyText = 260;

HRESULT HrFromWin32(DWORD code) {
    return code == 0 ? E_FAIL : HRESULT_FROM_WIN32(code);
}

// The process-wide cache of each policy value: kNotRead until the value is first read, then the value for the
// rest of the process.
enum PolicyCache {
    kCacheAllowUnsignedAssemblies,
    kCacheAllowWirelessGetDataNoCache,
    kCacheLoadWiMaxNdisDeviceManually,
    kCacheBlockResendOfIdenticalData,
    kCacheTellwisePmc,
    kCacheTrapComPortHandleEvents,
    kCacheLoadAndKeepEvents,
    kCacheAlwaysRefreshBiosData,
    kCacheForceBiosWirelessEventCNB,
    kCacheFireOn_DBT_DEVNODES_CHANGED,
    kPolicyCacheCount
};

constexpr std::array<BOOL, kPolicyCacheCount> NotReadCaches() {
    std::array<BOOL, kPolicyCacheCount> caches{};
    caches.fill(kNotRead);
    return caches;
}

std::array<BOOL, kPolicyCacheCount> s_caches = NotReadCaches();
// Whether the notice of "AllowUnsignedAssemblies" was written in this process.
std::atomic<bool> s_bUnsignedNoticeWritten{false};

// The caches are filled by whichever thread reads a value first; reads and writes are atomic.
BOOL LoadCache(BOOL* cache) {
    return static_cast<BOOL>(InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(cache), 0, 0));
}

bool IsTrueText(const wchar_t* text) {
    for (const wchar_t* word : {L"true", L"yes", L"on", L"enabled", L"1"}) {
        if (_wcsicmp(text, word) == 0)
            return true;
    }
    return false;
}

std::atomic<ServiceObjectAccessor> s_serviceObjectAccessor{nullptr};

// The accessor of one row of the policy table: the default when the read failed, else the cache.
BOOL ReadPolicy(const std::wstring& name, BOOL* cache, BOOL defaultValue) {
    HRESULT hr = VoskPolicy::RetrieveAndPersistBoolPolicy(name, cache, defaultValue);
    return FAILED(hr) ? defaultValue : LoadCache(cache);
}

} // namespace

void SetServiceObjectAccessor(ServiceObjectAccessor accessor) {
    s_serviceObjectAccessor.store(accessor);
}

HRESULT GetBoolPolicyValue(const std::wstring& valueName, BOOL* result, BOOL defaultValue) {
    static const char* const fn = "QVVOSK::Common::GetBoolPolicyValue";
    GetLog()->Write(TraceIn, fn, L"valueName: %s, bDefault: %d", valueName.c_str(), defaultValue);
    if (!result) {
        GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", E_POINTER);
        return E_POINTER;
    }
    *result = defaultValue;
    HRESULT hr = S_FALSE;
    HKEY hKey = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Brenlow::kPolicyKeyPath, 0, KEY_READ, &hKey);
    if (status != ERROR_SUCCESS) {
        hr = HrFromWin32(static_cast<DWORD>(status));
    } else {
        DWORD dwValue = 0;
        DWORD dwType = 0;
        DWORD cbData = sizeof(dwValue);
        status = RegQueryValueExW(hKey, valueName.c_str(), nullptr, &dwType,
                                  reinterpret_cast<LPBYTE>(&dwValue), &cbData);
        if (status == ERROR_SUCCESS && dwType == REG_DWORD) {
            *result = dwValue == 1 ? TRUE : FALSE;
            hr = S_OK;
        } else {
            WCHAR text[kMaxPolicyText] = {};
            DWORD cbText = sizeof(text);
            status = RegGetValueW(hKey, nullptr, valueName.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                                  nullptr, text, &cbText);
            if (status == ERROR_SUCCESS) {
                *result = IsTrueText(text) ? TRUE : FALSE;
                hr = S_OK;
            }
        }
        RegCloseKey(hKey);
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX, bResult: %d", hr, *result);
    return hr;
}

HRESULT VoskPolicy::RetrieveAndPersistBoolPolicy(const std::wstring& valueName, BOOL* cache,
                                                 BOOL defaultValue) {
    static const char* const fn = "QVVOSK::Common::VoskPolicy::RetrieveAndPersistBoolPolicy";
    GetLog()->Write(TraceIn, fn, L"valueName: %s", valueName.c_str());
    HRESULT hr = S_FALSE;
    if (!cache) {
        hr = E_POINTER;
    } else if (LoadCache(cache) == kNotRead) {
        BOOL value = defaultValue;
        hr = GetBoolPolicyValue(valueName, &value, defaultValue);
        InterlockedExchange(reinterpret_cast<LONG volatile*>(cache), static_cast<LONG>(value));
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

BOOL VoskPolicy::AllowUnsignedAssemblies() {
    static const char* const fn = "QVVOSK::Common::VoskPolicy::AllowUnsignedAssemblies";
    GetLog()->Write(TraceIn, fn, L"");
    BOOL bResult = ReadPolicy(s_sAllowUnsignedAssemblies, &s_caches[kCacheAllowUnsignedAssemblies], FALSE);
    if (bResult == TRUE && !s_bUnsignedNoticeWritten.exchange(true)) {
        GetLog()->Write(
            Information, fn,
            L"Sarvex is allowing assemblies that have not been signed by Qv. This is due to the policy "
            L"set by the local administrator of this machine.");
    }
    GetLog()->Write(TraceOut, fn, L"bResult: %d", bResult);
    return bResult;
}

BOOL VoskPolicy::AllowWirelessGetDataNoCache() {
    return ReadPolicy(s_sAllowWirelessGetDataNoCache, &s_caches[kCacheAllowWirelessGetDataNoCache], FALSE);
}

BOOL VoskPolicy::LoadWiMaxNdisDeviceManually() {
    return ReadPolicy(s_sLoadWiMaxNdisDeviceManually, &s_caches[kCacheLoadWiMaxNdisDeviceManually], FALSE);
}

void VoskPolicy::ResetCachesForTests() {
    for (BOOL& cache : s_caches)
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&cache), static_cast<LONG>(kNotRead));
    s_bUnsignedNoticeWritten.store(false);
}

} // namespace QVVOSK::Common

using QVVOSK::Common::ReadPolicy;

// ---- SPolicy accessors ------------------------------------------------------------------------------------

#define QV_SPOLICY_ACCESSOR(name, defaultValue)                                                              \
    BOOL SPolicy::name() {                                                                                   \
        return ReadPolicy(std::wstring(L## #name), &QVVOSK::Common::s_caches[QVVOSK::Common::kCache##name],  \
                          defaultValue);                                                                     \
    }

QV_SPOLICY_ACCESSOR(BlockResendOfIdenticalData, FALSE)
QV_SPOLICY_ACCESSOR(TellwisePmc, FALSE)
QV_SPOLICY_ACCESSOR(TrapComPortHandleEvents, FALSE)
QV_SPOLICY_ACCESSOR(LoadAndKeepEvents, FALSE)
QV_SPOLICY_ACCESSOR(AlwaysRefreshBiosData, TRUE)
QV_SPOLICY_ACCESSOR(ForceBiosWirelessEventCNB, FALSE)
QV_SPOLICY_ACCESSOR(FireOn_DBT_DEVNODES_CHANGED, FALSE)

#undef QV_SPOLICY_ACCESSOR

// ---- The forced wireless refresh --------------------------------------------------------------------------

volatile LONG SPolicy::s_bForceBiosWirelessEventState = 0;
volatile LONG SPolicy::s_bForceBiosWirelessStop = 0;
HANDLE SPolicy::s_hThreadForceBiosWirelessEvent = nullptr;

namespace {

// Guards the thread handles, so that racing first requests start one thread.
std::mutex& ThreadLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
// Ends the refresh thread's waits at a stop (manual reset); made with the thread.
HANDLE s_hForceStopEvent = nullptr;
// A thread told to stop, until the owner has waited for it.
HANDLE s_hStoppingThread = nullptr;
// The named event held open from the thread's start to its end, so that the first signal, given before the
// new thread has opened the event itself, is not lost with the event object.
HANDLE s_hForceEventHeld = nullptr;

LONG LoadLong(volatile LONG* value) {
    return InterlockedCompareExchange(value, 0, 0);
}

HRESULT HrFromLastError() {
    DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

} // namespace

LONG SPolicy::get_ForceBiosWirelessEventState() {
    return LoadLong(&s_bForceBiosWirelessEventState);
}

HRESULT SPolicy::set_ForceBiosWirelessEventState(LONG bState, LONG bStop) {
    static const char* const fn = "SPolicy::set_ForceBiosWirelessEventState";
    GetLog()->Write(TraceIn, fn, L"bState: %d, bStop: %d", bState, bStop);
    if (bState != 0 && bState != 1) {
        GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX.", E_INVALIDARG);
        return E_INVALIDARG;
    }
    GetLog()->Write(Verbose, fn, L"BEFORE set, bState: %d, SPolicy::s_bForceBiosWirelessEventState: %d",
                    bState, LoadLong(&s_bForceBiosWirelessEventState));
    InterlockedExchange(&s_bForceBiosWirelessEventState, bState);
    GetLog()->Write(Verbose, fn, L"AFTER set, bState: %d, SPolicy::s_bForceBiosWirelessEventState: %d",
                    bState, LoadLong(&s_bForceBiosWirelessEventState));
    if (bState == 1) {
        GetLog()->Write(Verbose, fn, L"TRUE == bState.");
        bool bSignal = true;
        {
            std::lock_guard guard(ThreadLock());
            if (!s_hThreadForceBiosWirelessEvent) {
                GetLog()->Write(Verbose, fn, L"SPolicy::s_hThreadForceBiosWirelessEvent is NULL");
                auto accessor = QVVOSK::Common::s_serviceObjectAccessor.load();
                QVVOSK::Common::IServiceModuleHost* pModule = nullptr;
                if (!accessor || FAILED(accessor(&pModule)) || !pModule) {
                    bSignal = false;
                } else {
                    if (!s_hForceStopEvent)
                        s_hForceStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                    if (!s_hForceEventHeld)
                        s_hForceEventHeld = CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName);
                    if (s_hForceStopEvent) {
                        s_hThreadForceBiosWirelessEvent = reinterpret_cast<HANDLE>(
                            _beginthreadex(nullptr, 0, &ThreadForceBiosWirelessEvent, pModule, 0, nullptr));
                    }
                    GetLog()->Write(
                        Verbose, fn, L"SPolicy::s_hThreadForceBiosWirelessEvent is now set: 0x%08lX.",
                        static_cast<DWORD>(reinterpret_cast<UINT_PTR>(s_hThreadForceBiosWirelessEvent)));
                }
            }
        }
        if (bSignal)
            SetForceBiosWirelessEvent();
    } else {
        GetLog()->Write(Verbose, fn, L"FALSE == bState.");
        if (bStop == 1) {
            GetLog()->Write(Verbose, fn, L"BEFORE set, bStop: %d, SPolicy::s_bForceBiosWirelessStop: %d",
                            bStop, LoadLong(&s_bForceBiosWirelessStop));
            InterlockedExchange(&s_bForceBiosWirelessStop, 1);
            GetLog()->Write(Verbose, fn, L"AFTER set, bStop: %d, SPolicy::s_bForceBiosWirelessStop: %d",
                            bStop, LoadLong(&s_bForceBiosWirelessStop));
            GetLog()->Write(Verbose, fn, L"Preparing to stop.");
            HANDLE hThread = nullptr;
            {
                std::lock_guard guard(ThreadLock());
                hThread = s_hThreadForceBiosWirelessEvent;
                s_hThreadForceBiosWirelessEvent = nullptr;
                if (hThread) {
                    if (s_hForceStopEvent)
                        SetEvent(s_hForceStopEvent);
                    if (s_hStoppingThread)
                        CloseHandle(s_hStoppingThread);
                    // Kept until the owner has waited for the thread.
                    s_hStoppingThread = hThread;
                }
            }
            if (hThread) {
                GetLog()->Write(Verbose, fn, L"Thread is non-NULL.");
                SetForceBiosWirelessEvent();
                Sleep(50);
            }
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX.", S_OK);
    return S_OK;
}

HRESULT SPolicy::SetForceBiosWirelessEvent() {
    static const char* const fn = "SPolicy::SetForceBiosWirelessEvent";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = S_OK;
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName);
    if (!hEvent) {
        hr = HrFromLastError();
    } else {
        if (!SetEvent(hEvent))
            hr = HrFromLastError();
        CloseHandle(hEvent);
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08X", hr);
    return hr;
}

bool SPolicy::WaitForForceBiosWirelessThread(DWORD dwTimeoutMs) {
    HANDLE hThread = nullptr;
    {
        std::lock_guard guard(ThreadLock());
        hThread = s_hStoppingThread;
    }
    if (!hThread)
        return true;
    if (WaitForSingleObject(hThread, dwTimeoutMs) != WAIT_OBJECT_0)
        return false;
    std::lock_guard guard(ThreadLock());
    if (s_hStoppingThread == hThread) {
        CloseHandle(s_hStoppingThread);
        s_hStoppingThread = nullptr;
    }
    if (!s_hThreadForceBiosWirelessEvent && s_hForceEventHeld) {
        CloseHandle(s_hForceEventHeld);
        s_hForceEventHeld = nullptr;
    }
    return true;
}

bool SPolicy::HasForceBiosWirelessThread() {
    std::lock_guard guard(ThreadLock());
    return s_hThreadForceBiosWirelessEvent != nullptr || s_hStoppingThread != nullptr;
}

bool SPolicy::ResetForceBiosWirelessForTests(DWORD dwTimeoutMs) {
    bool running = false;
    {
        std::lock_guard guard(ThreadLock());
        running = s_hThreadForceBiosWirelessEvent != nullptr;
    }
    if (running)
        set_ForceBiosWirelessEventState(0, 1);
    if (!WaitForForceBiosWirelessThread(dwTimeoutMs))
        return false;
    std::lock_guard guard(ThreadLock());
    for (HANDLE* handle : {&s_hForceStopEvent, &s_hForceEventHeld}) {
        if (*handle)
            CloseHandle(*handle);
        *handle = nullptr;
    }
    InterlockedExchange(&s_bForceBiosWirelessEventState, 0);
    InterlockedExchange(&s_bForceBiosWirelessStop, 0);
    return true;
}

unsigned __stdcall ThreadForceBiosWirelessEvent(void* pModule) {
    static const char* const fn = "ThreadForceBiosWirelessEvent";
    GetLog()->Write(TraceIn, fn, L"pModule: %p", pModule);
    auto* module = static_cast<QVVOSK::Common::IServiceModuleHost*>(pModule);
    HRESULT hr = S_OK;
    HANDLE hStop = nullptr;
    {
        std::lock_guard guard(ThreadLock());
        hStop = s_hForceStopEvent;
    }
    if (!module) {
        hr = E_POINTER;
    } else {
        HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName);
        if (!hEvent) {
            hr = HrFromLastError();
        } else {
            const HANDLE waits[2] = {hEvent, hStop};
            const DWORD count = hStop ? 2 : 1;
            for (;;) {
                DWORD wait = WaitForMultipleObjects(count, waits, FALSE, kForceBiosWirelessWaitMs);
                if (wait == WAIT_FAILED) {
                    hr = HrFromLastError();
                    break;
                }
                if (wait == WAIT_OBJECT_0) {
                    // The delay ends early when the service stops.
                    if (hStop && WaitForSingleObject(hStop, kForceBiosWirelessDelayMs) == WAIT_OBJECT_0)
                        break;
                    if (!hStop)
                        Sleep(kForceBiosWirelessDelayMs);
                    if (SPolicy::get_ForceBiosWirelessEventState() == 1) {
                        GetLog()->Write(
                            Verbose, fn,
                            L"TRUE == SPolicy::get_ForceBiosWirelessEventState() STILL. Attempting to "
                            L"force the event");
                        module->ForceWirelessEvents();
                    } else {
                        GetLog()->Write(
                            Verbose, fn,
                            L"FALSE == SPolicy::get_ForceBiosWirelessEventState(). WILL NOT attempt to "
                            L"force the event");
                    }
                }
                if (LoadLong(&SPolicy::s_bForceBiosWirelessStop) == 1)
                    break;
            }
            CloseHandle(hEvent);
        }
    }
    GetLog()->Write(TraceOut, fn, L"uResult: 0x%08lX", hr);
    return static_cast<unsigned>(hr);
}
