// Brenlow's policy values.
#include "VoskPolicy.h"

#include <BrenlowErrors.h>
#include <BrenlowRegistryKeys.h>
#include <BrenlowTrace.h>
#include <atlregkey.h>
#include <qvlog.h>

#include <array>
#include <atomic>

using Qv::Shared::Information;

namespace QVVOSK::Common {

namespace {

// The registry value names, equal to the names of their accessors.
const std::wstring s_sAllowUnsignedAssemblies = L"AllowUnsignedAssemblies";
const std::wstring s_sAllowWirelessGetDataNoCache = L"AllowWirelessGetDataNoCache";
const std::wstring s_sLoadWiMaxNdisDeviceManually = L"LoadWiMaxNdisDeviceManually";

// All bits set marks a cache not read yet; every shown read and default is TRUE or FALSE, so the
// mark is never taken for a value.
constexpr BOOL kNotRead = static_cast<BOOL>(0xFFFFFFFF);
// The text buffer in characters; a longer text fails the read and the default stays.
constexpr DWORD kMaxPolicyText = 260;

// The process-wide cache of each policy value: kNotRead until the value is first read, then the value for the
// rest of the process.
enum PolicyCache {
    kCacheAllowUnsignedAssemblies,
    kCacheAllowWirelessGetDataNoCache,
    kCacheLoadWiMaxNdisDeviceManually,
    // From here on, each name after kCache must match its SPolicy accessor, because the accessor
    // macro pastes kCache before the accessor's name; kPolicyCacheCount sizes s_caches.
    kCacheBlockResendOfIdenticalData,
    kCacheTellwisePmc,
    kCacheTrapComPortHandleEvents,
    kCacheLoadAndKeepEvents,
    kCacheAlwaysRefreshBiosData,
    kCacheForceBiosWirelessEventCNB,
    kCacheFireOn_DBT_DEVNODES_CHANGED,
    kPolicyCacheCount
};

// Evaluated at compile time, so s_caches is constant-initialized and every slot holds kNotRead
// before any code of the process runs.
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

// Matches the whole text only: "TRUE" and "On" pass, while " true" or "1 " do not.
bool IsTrueText(const wchar_t* text) {
    for (const wchar_t* word : {L"true", L"yes", L"on", L"enabled", L"1"}) {
        if (_wcsicmp(text, word) == 0)
            return true;
    }
    return false;
}

// The accessor of one row of the policy table: the default when the read failed, else the cache.
BOOL ReadPolicy(const std::wstring& name, BOOL* cache, BOOL defaultValue) {
    // When the read fails the default answers. The cache still received the default, so later
    // calls skip the registry and answer the default through the cache.
    HRESULT hr = VoskPolicy::RetrieveAndPersistBoolPolicy(name, cache, defaultValue);
    return FAILED(hr) ? defaultValue : LoadCache(cache);
}

} // namespace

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
        // Sized for a DWORD. A longer text fails this query with ERROR_MORE_DATA, and a short text
        // comes back with another type; both are read again as text below.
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
            // A missing value, another type or a text longer than the buffer leaves hr at S_FALSE
            // and *result at the default.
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
    // The exchange lets only the first caller that finds the policy on write the notice, once per
    // process.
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
    // Every slot is reset, the SPolicy accessors' included, since they all live in s_caches.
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

// Each line defines one SPolicy accessor whose registry value name is its own name, made into a
// wide literal by L## #name; AlwaysRefreshBiosData alone defaults to TRUE.
QV_SPOLICY_ACCESSOR(BlockResendOfIdenticalData, FALSE)
QV_SPOLICY_ACCESSOR(TellwisePmc, FALSE)
QV_SPOLICY_ACCESSOR(TrapComPortHandleEvents, FALSE)
QV_SPOLICY_ACCESSOR(LoadAndKeepEvents, FALSE)
QV_SPOLICY_ACCESSOR(AlwaysRefreshBiosData, TRUE)
QV_SPOLICY_ACCESSOR(ForceBiosWirelessEventCNB, FALSE)
QV_SPOLICY_ACCESSOR(FireOn_DBT_DEVNODES_CHANGED, FALSE)

#undef QV_SPOLICY_ACCESSOR
