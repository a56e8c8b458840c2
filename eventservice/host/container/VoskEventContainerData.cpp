// The event container's data: the latest data of every event name in memory and, for texts and byte arrays,
// in a registry cache that answers requests of the next run before its sources have run.
#include "ContainerInternal.h"

#include <BrenlowRegistryKeys.h>
#include <BrenlowTrace.h>
#include <QvqDevices.h>
#include <QvqVariantArrays.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>
#include <setupapi.h>
#include <devguid.h>

#include <atomic>
#include <memory>

using Qv::Shared::Verbose;
using namespace Brenlow::Container;

namespace {

// An empty value name, or this one compared without regard to case, asks for an event's latest
// data (IsDefaultValueName).
constexpr const wchar_t* kDefaultData = L"Default.Data";
// GetData skips the registry cache for this name and leaves the cached value in place. It then
// treats the request as the default name, so the memory map or the back end answers.
constexpr const wchar_t* kBustTheCacheData = L"Bust.The.Cache.Data";
// DWORD under the cached-data key holding the count of present network devices that reported a
// location at the last check.
constexpr const wchar_t* kNetworkDeviceCount = L"NetworkDeviceCount";
// First buffer size in characters for a cached text, and the least step by which each retry grows
// it. A first try allocates 8192 characters plus one for the terminator.
constexpr DWORD kRegDataChunkChars = 8192;
// Rounds of the cache read: a value that keeps growing between reads is given up after these.
constexpr int kMaxCacheReadRounds = 4;

// The latest data of every event name. The lock guards the map (made on first store) and every value in it;
// it is taken alone or after the registration lock (CleanupStatic) or the module's lock (the module stores
// what it read from a source), and nothing is called out to while it is held: the values are texts and byte
// arrays of Brenlow's own sources, so letting go of one calls no client.
struct LatestData {
    std::mutex lock;
    std::unique_ptr<std::map<std::wstring, CComVariant>> map; // made on first store
};

// Made on first call (function-local statics start once even across threads) and never deleted
// here, so every thread reaches the same lock and map.
LatestData& Latest() {
    static LatestData* const s_latest = new LatestData;
    return *s_latest;
}

// The data's switches and its count of cached reads: each is one value read and changed on its own, by COM
// threads, event sources and the resume threads.
std::atomic<LONG> s_bUseCachedDataAtStartup{0};
// When 1, GetData sends default-name requests to the back end even if the map holds the event.
// ForceRetrievalOfDataFromSource sets it, only to 0 or 1.
std::atomic<LONG> s_bForceRetrievalOfDataFromSource{0};
// Counts answers GetData took from the registry cache. The increment that reaches 3 deletes that
// event's cached value and turns the startup switch off.
std::atomic<LONG> s_lCachedReads{0};

bool IsDefaultValueName(const std::wstring& valueName) {
    return valueName.empty() || EqualsNoCase(valueName, kDefaultData);
}

// Reads the cached text of an event; false when it is missing, not text, or cannot be read.
bool ReadCachedText(CRegKey& key, const std::wstring& name, std::wstring& text, HRESULT& hrMemory) {
    static const char* const fn = "CVoskEventContainer::GetData";
    DWORD type = 0;
    DWORD bytes = 0;
    // This sizing query only checks the type. The size it reports is not used; the read loop
    // starts at one chunk.
    LONG lResult = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes);
    if (lResult != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    ULONG chars = kRegDataChunkChars;
    for (int round = 1; round <= kMaxCacheReadRounds; ++round) {
        std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[chars + 1]);
        if (!buffer) {
            GetLog()->Write(Verbose, fn, L"Unable to allocate memory for pszRegData");
            hrMemory = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        ULONG read = chars;
        lResult = key.QueryStringValue(name.c_str(), buffer.get(), &read);
        if (lResult == ERROR_SUCCESS) {
            // read is at most chars on success, and the buffer has chars+1 slots, so the index
            // stays in range. A value stored without a terminator still ends in one.
            buffer[std::min<ULONG>(read, chars)] = L'\0';
            text = buffer.get();
            return true;
        }
        if (lResult != ERROR_MORE_DATA)
            return false;
        // To the size the registry reports, at least one more chunk.
        chars = std::max<ULONG>(read, chars + kRegDataChunkChars);
        GetLog()->Write(Verbose, fn, L"ERROR_MORE_DATA result.  Allocate %d WCHARS for try # %d",
                        static_cast<int>(chars), round + 1);
    }
    // A value still too large after four rounds counts as unreadable, and the caller goes on to
    // memory or the source.
    return false;
}

} // namespace

namespace Brenlow::Container {

// Empties the map but keeps it allocated. The registry cache is left as it is.
void ClearLatestData() {
    LatestData& latest = Latest();
    std::lock_guard guard(latest.lock);
    if (latest.map)
        latest.map->clear();
}

// With copy null, only tells whether the event has data. A failed copy counts as no data.
// VariantCopy clears copy first, so copy must hold an initialized VARIANT.
bool HasLatestData(const std::wstring& name, VARIANT* copy) {
    LatestData& latest = Latest();
    std::lock_guard guard(latest.lock);
    if (!latest.map)
        return false;
    auto it = latest.map->find(name);
    if (it == latest.map->end())
        return false;
    if (copy && FAILED(VariantCopy(copy, &it->second)))
        return false;
    return true;
}

// Puts all three process-wide switches back to their start values, so one test's state does not
// reach the next.
void ResetDataSwitchesForTests() {
    s_bUseCachedDataAtStartup.store(0);
    s_bForceRetrievalOfDataFromSource.store(0);
    s_lCachedReads.store(0);
}

} // namespace Brenlow::Container

LONG CVoskEventContainer::GetCachedReadCount() {
    return s_lCachedReads.load();
}

LONG CVoskEventContainer::GetUseCachedDataAtStartup() {
    return s_bUseCachedDataAtStartup.load();
}

LONG CVoskEventContainer::GetForceRetrievalOfDataFromSource() {
    return s_bForceRetrievalOfDataFromSource.load();
}

void CVoskEventContainer::InitializeCachedDataAtStartup() {
    // The cache may answer at startup only when the present network device count equals the stored
    // one. A changed count also rewrites parts of the cache (GetNetDevCtUnchanged).
    s_bUseCachedDataAtStartup.store(GetNetDevCtUnchanged() ? 1 : 0);
}

STDMETHODIMP CVoskEventContainer::GetData(BSTR eventName, BSTR DataValueName, VARIANT* pData) {
    static const char* const fn = "CVoskEventContainer::GetData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventName = '%s', DataValueName = '%s'",
                                eventName ? eventName : L"", DataValueName ? DataValueName : L"");
    // A null DataValueName is allowed and counts as empty, which is the default name.
    if (!eventName || !pData)
        return hr = E_POINTER;
    const std::wstring name = NormalizeEventName(eventName);
    if (name.empty()) {
        GetLog()->Write(Verbose, fn, L"EventName is zero length");
        return hr = E_INVALIDARG;
    }
    std::wstring valueName;
    if (DataValueName && SysStringLen(DataValueName) > 0)
        valueName.assign(DataValueName, SysStringLen(DataValueName));

    // The comparison ignores case, like IsDefaultValueName.
    if (EqualsNoCase(valueName, kBustTheCacheData)) {
        valueName = kDefaultData;
    } else {
        CRegKey key;
        // Create opens the key, making it if missing. A failure only skips the cache; the request
        // goes on to the map and the back end.
        LONG lCreate = key.Create(HKEY_LOCAL_MACHINE, Brenlow::kLatestDataCacheKeyPath, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
        if (lCreate != ERROR_SUCCESS) {
            GetLog()->Write(Verbose, fn, L"reg.Create('%s') failed: %d", Brenlow::kLatestDataCacheKeyPath,
                            lCreate);
        } else if (s_bUseCachedDataAtStartup.load() == 1 && IsDefaultValueName(valueName)) {
            std::wstring text;
            HRESULT hrMemory = S_OK;
            if (ReadCachedText(key, name, text, hrMemory)) {
                GetLog()->Write(Verbose, fn, L"csRegData: %s", text.c_str());
                // An empty cached text is not an answer. The value is deleted, and the request
                // falls through to the map and the back end.
                if (text.empty()) {
                    GetLog()->Write(Verbose, fn,
                                    L"Registry data does not exist - will get data from source.");
                    key.DeleteValue(name.c_str());
                } else {
                    CComVariant answer(text.c_str());
                    // Detach clears pData before filling it, so the caller must pass an
                    // initialized VARIANT.
                    hr = answer.vt == VT_BSTR ? answer.Detach(pData) : E_OUTOFMEMORY;
                    // Example: the first two cached answers only count. The third also deletes its
                    // value and turns the startup switch off, so later requests skip the cache.
                    if (SUCCEEDED(hr) && ++s_lCachedReads > 2) {
                        key.DeleteValue(name.c_str());
                        HRESULT hrCache = UseCachedDataAtStartup(FALSE);
                        if (FAILED(hrCache))
                            GetLog()->Write(Verbose, fn, L"FAILED UseCachedDataAtStartup, hrCache: 0x%08lX",
                                            hrCache);
                    }
                    return hr;
                }
            } else if (FAILED(hrMemory)) {
                GetLog()->Write(Verbose, fn, L"hr: 0x%08lX", hrMemory);
            }
        } else {
            GetLog()->Write(Verbose, fn,
                            L"s_bUseCachedDataAtStartup was FALSE or DataValueName was neither empty nor "
                            L"'Default.Data'.  Will get data from source.");
            // Outside the startup window, or for a named value, the event's cached value is
            // deleted. The next SetLatestData writes it again.
            key.DeleteValue(name.c_str());
        }
    }

    // Only the default name is answered from memory. Named values always go to the back end.
    if (IsDefaultValueName(valueName)) {
        LONG bForce = s_bForceRetrievalOfDataFromSource.load();
        GetLog()->Write(Verbose, fn, L"s_bForceRetrievalOfDataFromSource: %d", bForce);
        CComVariant latest;
        if (bForce == 0 && HasLatestData(name, &latest)) {
            latest.Detach(pData);
            GetLog()->Write(Verbose, fn, L"Successfully retrieved latest data. hr: 0x%08lX", S_OK);
            return hr = S_OK;
        }
    }
    IEventContainerBackEnd* backEnd = BackEnd();
    // Without a back end the call fails with E_POINTER.
    hr = backEnd ? backEnd->GetData(CString(name.c_str()), CString(valueName.c_str()), pData) : E_POINTER;
    return hr;
}

STDMETHODIMP CVoskEventContainer::SetData(BSTR eventName, BSTR DataValueName, VARIANT DataValue) {
    static const char* const fn = "CVoskEventContainer::SetData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // SysStringLen returns 0 for a null BSTR, so null names are rejected with E_INVALIDARG like
    // empty ones.
    UINT nEventNameLen = SysStringLen(eventName);
    UINT nDataValueNameLen = SysStringLen(DataValueName);
    if (nEventNameLen == 0 || nDataValueNameLen == 0) {
        GetLog()->Write(Verbose, fn, L"Null string input. nEventNameLen: %u, nDataValueNameLen: %u",
                        nEventNameLen, nDataValueNameLen);
        hr = E_INVALIDARG;
    } else {
        std::wstring name = NormalizeEventName(eventName);
        IEventContainerBackEnd* backEnd = BackEnd();
        // Unlike GetData, the value name is passed on as given, with no default-name handling.
        hr = backEnd ? backEnd->SetData(CString(name.c_str()), CString(DataValueName), DataValue) : E_POINTER;
    }
    return hr;
}

HRESULT CVoskEventContainer::SetLatestData(const wchar_t* eventName, VARIANT* data) {
    static const char* const fn = "CVoskEventContainer::SetLatestData";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!eventName || !data)
        return hr = E_POINTER;
    const std::wstring name = NormalizeEventName(eventName);
    // A name that normalizes to empty leaves hr at E_FAIL. The call then returns through the
    // failure log without touching the registry.
    if (!name.empty()) {
        LatestData& latest = Latest();
        std::lock_guard guard(latest.lock);
        if (!latest.map)
            latest.map = std::make_unique<std::map<std::wstring, CComVariant>>();
        // A new name gets an entry here. Clear drops the old value before the copy.
        CComVariant& stored = (*latest.map)[name];
        stored.Clear();
        hr = stored.Copy(data);
    }
    // A failed memory store also skips the registry write.
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"VariantCopy latest data failed. hr: 0x%08lX", hr);
        return hr;
    }

    CRegKey key;
    LONG lResult = key.Create(HKEY_LOCAL_MACHINE, Brenlow::kLatestDataCacheKeyPath, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    if (lResult != ERROR_SUCCESS) {
        GetLog()->Write(
            Verbose, fn,
            L"Failed to open or create '%s' registry key, lResult: 0x%08lX, GetLastError: 0x%08lX",
            Brenlow::kLatestDataCacheKeyPath, lResult, GetLastError());
    } else {
        // Only texts and byte arrays reach the registry. Other types stay in memory only and still
        // return success.
        if (data->vt == VT_BSTR) {
            // A null BSTR is stored as empty text, which GetData treats as no cached data and
            // deletes.
            lResult = key.SetStringValue(name.c_str(), data->bstrVal ? data->bstrVal : L"");
        } else if (data->vt == (VT_ARRAY | VT_UI1)) {
            std::vector<BYTE> bytes;
            HRESULT hrCopy = QVVOSK::Common::VariantArrayToVector(data, bytes);
            if (FAILED(hrCopy)) {
                GetLog()->Write(Verbose, fn, L"Failed ::VariantArrayToVector, hrCopy: 0x%08lX", hrCopy);
                lResult = -1;
            } else {
                lResult = key.SetBinaryValue(name.c_str(), bytes.data(), static_cast<ULONG>(bytes.size()));
            }
        } else {
            GetLog()->Write(Verbose, fn, L"Unsupported VARIANT data type provided");
            lResult = -1;
        }
        if (lResult == ERROR_SUCCESS)
            GetLog()->Write(Verbose, fn, L"successfully serialized data to registry");
        else
            GetLog()->Write(Verbose, fn,
                            L"Failed to serialize data to registry, lResult: 0x%08lX, GetLastError: 0x%08lX",
                            lResult, GetLastError());
    }
    // hr reflects only the memory store. Registry failures are logged, not returned.
    return hr;
}

HRESULT CVoskEventContainer::ForgetLatestData(const wchar_t* eventName) {
    static const char* const fn = "CVoskEventContainer::ForgetLatestData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"eventName: %s", eventName ? eventName : L"(null)");
    const std::wstring name = NormalizeEventName(eventName);
    hr = name.empty() ? E_INVALIDARG : S_OK;
    if (SUCCEEDED(hr)) {
        {
            LatestData& latest = Latest();
            std::lock_guard guard(latest.lock);
            if (latest.map)
                latest.map->erase(name);
        }
        CRegKey key;
        // Open rather than Create, so forgetting never makes the cache key.
        if (key.Open(HKEY_LOCAL_MACHINE, Brenlow::kLatestDataCacheKeyPath, KEY_ALL_ACCESS) == ERROR_SUCCESS)
            key.DeleteValue(name.c_str());
    }
    return hr;
}

// Looks up the name as given, without NormalizeEventName, so it matches only a name already in
// normalized form. The name is measured with SysStringLen, so it must be a BSTR.
VARIANT CVoskEventContainer::GetLatestDataFromMap(BSTR eventName) {
    static const char* const fn = "CVoskEventContainer::GetLatestDataFromMap";
    CBrenlowFunctionTrace trace(fn, nullptr, L"bsEventName: %s", eventName ? eventName : L"");
    // Handed to the caller, who owns it.
    VARIANT varResult;
    // An event with no entry returns VT_EMPTY.
    VariantInit(&varResult);
    if (eventName) {
        LatestData& latest = Latest();
        std::lock_guard guard(latest.lock);
        if (latest.map) {
            auto it = latest.map->find(std::wstring(eventName, SysStringLen(eventName)));
            if (it != latest.map->end()) {
                GetLog()->Write(Verbose, fn, L"Found value in map, second.vt: 0x%4X", it->second.vt);
                VariantCopy(&varResult, &it->second);
            }
        }
    }
    GetLog()->Write(Verbose, fn, L"varResult.vt: 0x%4X", varResult.vt);
    return varResult;
}

HRESULT CVoskEventContainer::ForceRetrievalOfDataFromSource(LONG bForce) {
    static const char* const fn = "CVoskEventContainer::ForceRetrievalOfDataFromSource";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"bForce: %d", bForce);
    // Any value other than 0 or 1 is rejected and leaves the switch unchanged.
    if (bForce != 0 && bForce != 1) {
        hr = E_INVALIDARG;
    } else {
        LONG previous = s_bForceRetrievalOfDataFromSource.exchange(bForce);
        GetLog()->Write(Verbose, fn,
                        L"InterlockedExchange returns: %d, s_bForceRetrievalOfDataFromSource: %d", previous,
                        bForce);
    }
    return hr;
}

HRESULT CVoskEventContainer::UseCachedDataAtStartup(BOOL bUse) {
    static const char* const fn = "CVoskEventContainer::UseCachedDataAtStartup";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"bUse: %d", bUse);
    // The switch only ever goes off in a process.
    LONG previous = s_bUseCachedDataAtStartup.exchange(0);
    GetLog()->Write(Verbose, fn, L"InterlockedExchange returns: %d, s_bUseCachedDataAtStartup: %d", previous,
                    0);
    return hr;
}

BOOL GetNetDevCtUnchanged() {
    static const char* const fn = "GetNetDevCtUnchanged";
    CBrenlowFunctionTrace trace(fn);
    // FALSE whenever either key cannot be opened or made; nothing is then written.
    BOOL bUnchanged = FALSE;
    CRegKey policy;
    CRegKey cache;
    if (policy.Create(HKEY_LOCAL_MACHINE, Brenlow::kPolicyKeyPath, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE) == ERROR_SUCCESS &&
        cache.Create(policy, Brenlow::kCachedDataKey, nullptr, REG_OPTION_NON_VOLATILE,
                     KEY_READ | KEY_WRITE) == ERROR_SUCCESS) {
        DWORD stored = 0;
        // A missing value reads as 0. A machine with no located network devices and no stored
        // count therefore counts as unchanged.
        if (cache.QueryDWORDValue(kNetworkDeviceCount, stored) != ERROR_SUCCESS)
            stored = 0;
        DWORD count = 0;
        Qv::Shared::CDevInfoSet devices(
            SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, DIGCF_PRESENT));
        if (devices) {
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof(device);
            // Enumeration ends at the first index past the last device. Only devices with a
            // location property count: three adapters of which two report one give 2.
            for (DWORD index = 0; SetupDiEnumDeviceInfo(devices.Get(), index, &device); ++index) {
                QVVOSK::Common::DeviceRegistryProperty location;
                if (QVVOSK::Common::ReadDeviceRegistryProperty(devices.Get(), &device,
                                                               SPDRP_LOCATION_INFORMATION, location))
                    ++count;
            }
        }
        if (count == stored) {
            bUnchanged = TRUE;
        } else {
            // A changed count is stored and the wireless event's cached text is blanked. The GPS
            // subkey "0" under the radio cache is then deleted with everything below it.
            cache.SetDWORDValue(kNetworkDeviceCount, count);
            cache.SetStringValue(kWirelessEventName, L"");
            CRegKey gps;
            if (gps.Open(HKEY_LOCAL_MACHINE, (std::wstring(Brenlow::kRadioCacheKeyPath) + L"\\GPS").c_str(),
                         KEY_ALL_ACCESS) == ERROR_SUCCESS)
                gps.RecurseDeleteKey(L"0");
        }
    }
    GetLog()->Write(Verbose, fn, L"bUnchanged: %s", bUnchanged ? L"TRUE" : L"FALSE");
    return bUnchanged;
}
