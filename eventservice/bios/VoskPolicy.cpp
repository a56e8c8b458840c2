// Brenlow's policy values and the forced wireless refresh.
#include "VoskPolicy.h"

#include <BrenlowErrors.h>
#include <BrenlowRegistryKeys.h>
#include <BrenlowTrace.h>
#include <atlregkey.h>
#include <process.h>
#include <qvlog.h>

#include <array>
#include <atomic>
#include <mutex>

using Qv::Shared::CScopedHandle;
using Qv::Shared::Information;
using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

const std::wstring s_sAllowUnsignedAssemblies = L"AllowUnsignedAssemblies";
const std::wstring s_sAllowWirelessGetDataNoCache = L"AllowWirelessGetDataNoCache";
const std::wstring s_sLoadWiMaxNdisDeviceManually = L"LoadWiMaxNdisDeviceManually";

constexpr BOOL kNotRead = static_cast<BOOL>(0xFFFFFFFF);
constexpr DWORD kMaxPolicyText = 260;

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

// The caches are filled by whichever thread reads a value first; reads and writes are atomic. A cache is a
// BOOL the caller owns, so it is reached through an atomic reference.
BOOL LoadCache(BOOL* cache) {
    return std::atomic_ref<BOOL>(*cache).load();
}

void StoreCache(BOOL* cache, BOOL value) {
    std::atomic_ref<BOOL>(*cache).store(value);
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
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, nullptr, L"valueName: %s, bDefault: %d", valueName.c_str(), defaultValue);
    trace.OnExit([&](const auto& out) {
        if (result)
            out(L"hr: 0x%08lX, bResult: %d", hr, *result);
        else
            out(L"hr: 0x%08lX", hr);
    });
    if (!result)
        return hr = E_POINTER;
    *result = defaultValue;
    ATL::CRegKey hKey;
    LSTATUS status = hKey.Open(HKEY_LOCAL_MACHINE, Brenlow::kPolicyKeyPath, KEY_READ);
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
    }
    return hr;
}

HRESULT VoskPolicy::RetrieveAndPersistBoolPolicy(const std::wstring& valueName, BOOL* cache,
                                                 BOOL defaultValue) {
    static const char* const fn = "QVVOSK::Common::VoskPolicy::RetrieveAndPersistBoolPolicy";
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, &hr, L"valueName: %s", valueName.c_str());
    if (!cache) {
        hr = E_POINTER;
    } else if (LoadCache(cache) == kNotRead) {
        BOOL value = defaultValue;
        hr = GetBoolPolicyValue(valueName, &value, defaultValue);
        StoreCache(cache, value);
    }
    return hr;
}

BOOL VoskPolicy::AllowUnsignedAssemblies() {
    static const char* const fn = "QVVOSK::Common::VoskPolicy::AllowUnsignedAssemblies";
    BOOL bResult = FALSE;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& out) { out(L"bResult: %d", bResult); });
    bResult = ReadPolicy(s_sAllowUnsignedAssemblies, &s_caches[kCacheAllowUnsignedAssemblies], FALSE);
    if (bResult == TRUE && !s_bUnsignedNoticeWritten.exchange(true)) {
        GetLog()->Write(
            Information, fn,
            L"Sarvex is allowing assemblies that have not been signed by Qv. This is due to the policy "
            L"set by the local administrator of this machine.");
    }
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
        StoreCache(&cache, kNotRead);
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

std::atomic<LONG> SPolicy::s_bForceBiosWirelessEventState{0};
std::atomic<LONG> SPolicy::s_bForceBiosWirelessStop{0};
CScopedHandle SPolicy::s_hThreadForceBiosWirelessEvent;

namespace {

// The refresh thread's handles besides the running thread's, with the lock that guards them all. Never
// destroyed: a refresh thread may still wait on them while the process ends.
struct ForceRefresh {
    std::mutex lock;
    // Ends the refresh thread's waits at a stop (manual reset); made with the thread.
    CScopedHandle stopEvent;
    // A thread told to stop, until the owner has waited for it.
    CScopedHandle stoppingThread;
    // The named event held open from the thread's start to its end, so that the first signal, given before
    // the new thread has opened the event itself, is not lost with the event object.
    CScopedHandle eventHeld;
};

ForceRefresh& Force() {
    static ForceRefresh* force = new ForceRefresh;
    return *force;
}

} // namespace

LONG SPolicy::get_ForceBiosWirelessEventState() {
    return s_bForceBiosWirelessEventState.load();
}

HRESULT SPolicy::set_ForceBiosWirelessEventState(LONG bState, LONG bStop) {
    static const char* const fn = "SPolicy::set_ForceBiosWirelessEventState";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, nullptr, L"bState: %d, bStop: %d", bState, bStop);
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX.", hr); });
    if (bState != 0 && bState != 1)
        return hr = E_INVALIDARG;
    GetLog()->Write(Verbose, fn, L"BEFORE set, bState: %d, SPolicy::s_bForceBiosWirelessEventState: %d",
                    bState, s_bForceBiosWirelessEventState.load());
    s_bForceBiosWirelessEventState.exchange(bState);
    GetLog()->Write(Verbose, fn, L"AFTER set, bState: %d, SPolicy::s_bForceBiosWirelessEventState: %d",
                    bState, s_bForceBiosWirelessEventState.load());
    ForceRefresh& force = Force();
    if (bState == 1) {
        GetLog()->Write(Verbose, fn, L"TRUE == bState.");
        bool bSignal = true;
        {
            std::lock_guard guard(force.lock);
            if (s_bForceBiosWirelessStop.load() == 1) {
                // The stop clean-up has begun (its flag is set before it takes this lock): no thread starts
                // that the service main would not wait for. The named event is still signalled.
                GetLog()->Write(Verbose, fn, L"The service is stopping: no refresh thread is started.");
            } else if (!s_hThreadForceBiosWirelessEvent) {
                GetLog()->Write(Verbose, fn, L"SPolicy::s_hThreadForceBiosWirelessEvent is NULL");
                auto accessor = QVVOSK::Common::s_serviceObjectAccessor.load();
                QVVOSK::Common::IServiceModuleHost* pModule = nullptr;
                if (!accessor || FAILED(accessor(&pModule)) || !pModule) {
                    bSignal = false;
                } else {
                    if (!force.stopEvent)
                        force.stopEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
                    if (!force.eventHeld)
                        force.eventHeld.Reset(
                            CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName));
                    if (force.stopEvent) {
                        s_hThreadForceBiosWirelessEvent.Reset(reinterpret_cast<HANDLE>(
                            _beginthreadex(nullptr, 0, &ThreadForceBiosWirelessEvent, pModule, 0, nullptr)));
                    }
                    GetLog()->Write(Verbose, fn,
                                    L"SPolicy::s_hThreadForceBiosWirelessEvent is now set: 0x%08lX.",
                                    static_cast<DWORD>(
                                        reinterpret_cast<UINT_PTR>(s_hThreadForceBiosWirelessEvent.Get())));
                }
            }
        }
        if (bSignal)
            SetForceBiosWirelessEvent();
    } else {
        GetLog()->Write(Verbose, fn, L"FALSE == bState.");
        if (bStop == 1) {
            GetLog()->Write(Verbose, fn, L"BEFORE set, bStop: %d, SPolicy::s_bForceBiosWirelessStop: %d",
                            bStop, s_bForceBiosWirelessStop.load());
            s_bForceBiosWirelessStop.exchange(1);
            GetLog()->Write(Verbose, fn, L"AFTER set, bStop: %d, SPolicy::s_bForceBiosWirelessStop: %d",
                            bStop, s_bForceBiosWirelessStop.load());
            GetLog()->Write(Verbose, fn, L"Preparing to stop.");
            bool hadThread = false;
            {
                std::lock_guard guard(force.lock);
                hadThread = static_cast<bool>(s_hThreadForceBiosWirelessEvent);
                if (hadThread) {
                    if (force.stopEvent)
                        SetEvent(force.stopEvent.Get());
                    // Kept until the owner has waited for the thread.
                    force.stoppingThread = std::move(s_hThreadForceBiosWirelessEvent);
                }
            }
            if (hadThread) {
                GetLog()->Write(Verbose, fn, L"Thread is non-NULL.");
                SetForceBiosWirelessEvent();
                Sleep(50);
            }
        }
    }
    return hr;
}

HRESULT SPolicy::SetForceBiosWirelessEvent() {
    static const char* const fn = "SPolicy::SetForceBiosWirelessEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    CScopedHandle hEvent(CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName));
    if (!hEvent)
        hr = HrFromLastError();
    else if (!SetEvent(hEvent.Get()))
        hr = HrFromLastError();
    return hr;
}

bool SPolicy::WaitForForceBiosWirelessThread(DWORD dwTimeoutMs) {
    ForceRefresh& force = Force();
    HANDLE hThread = nullptr;
    {
        std::lock_guard guard(force.lock);
        hThread = force.stoppingThread.Get();
    }
    if (!hThread)
        return true;
    if (WaitForSingleObject(hThread, dwTimeoutMs) != WAIT_OBJECT_0)
        return false;
    std::lock_guard guard(force.lock);
    if (force.stoppingThread.Get() == hThread)
        force.stoppingThread.Reset();
    if (!s_hThreadForceBiosWirelessEvent)
        force.eventHeld.Reset();
    return true;
}

bool SPolicy::HasForceBiosWirelessThread() {
    ForceRefresh& force = Force();
    std::lock_guard guard(force.lock);
    return s_hThreadForceBiosWirelessEvent || force.stoppingThread;
}

bool SPolicy::ResetForceBiosWirelessForTests(DWORD dwTimeoutMs) {
    ForceRefresh& force = Force();
    bool running = false;
    {
        std::lock_guard guard(force.lock);
        running = static_cast<bool>(s_hThreadForceBiosWirelessEvent);
    }
    if (running)
        set_ForceBiosWirelessEventState(0, 1);
    if (!WaitForForceBiosWirelessThread(dwTimeoutMs))
        return false;
    std::lock_guard guard(force.lock);
    force.stopEvent.Reset();
    force.eventHeld.Reset();
    s_bForceBiosWirelessEventState.exchange(0);
    s_bForceBiosWirelessStop.exchange(0);
    return true;
}

unsigned __stdcall ThreadForceBiosWirelessEvent(void* pModule) {
    static const char* const fn = "ThreadForceBiosWirelessEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, nullptr, L"pModule: %p", pModule);
    trace.OnExit([&](const auto& out) { out(L"uResult: 0x%08lX", hr); });
    auto* module = static_cast<QVVOSK::Common::IServiceModuleHost*>(pModule);
    HANDLE hStop = nullptr;
    {
        ForceRefresh& force = Force();
        std::lock_guard guard(force.lock);
        hStop = force.stopEvent.Get();
    }
    if (!module) {
        hr = E_POINTER;
    } else {
        CScopedHandle hEvent(CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName));
        if (!hEvent) {
            hr = HrFromLastError();
        } else {
            const HANDLE waits[2] = {hEvent.Get(), hStop};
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
                if (SPolicy::s_bForceBiosWirelessStop.load() == 1)
                    break;
            }
        }
    }
    return static_cast<unsigned>(hr);
}
