// The SMBIOS reader. The table comes from the BIOS and is read as outside input: a structure is taken only
// when it lies wholly inside the table, and its strings are read only inside it.
#include "qvqWmiSmBios.h"

#include <BrenlowTrace.h>
#include <ScopeExit.h>
#include <atlbase.h>
#include <objbase.h>
#include <oleauto.h>
#include <qvlog.h>
#include <wbemidl.h>

#include <algorithm>
#include <cstring>
#include <map>

using Qv::Shared::Verbose;

namespace Qv::Shared {

namespace {

// The process-wide cache. Its lock is the Windows critical section the cache has always had (entered and
// left through a scope guard); it guards every field, is held through the WMI round trip of the first load,
// and no other lock is taken while it is held.
struct SmBiosCache {
    SmBiosCache() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    DWORD tableSize = 0;
    CComVariant raw;
    std::multimap<DWORD, SmBiosStructure> structures;
    BYTE major = 0;
    BYTE minor = 0;
    // Set by the first load that succeeded, whatever version WMI reported: the table is never loaded again
    // (the split points into it).
    bool loaded = false;
    const BYTE* data = nullptr; // the raw table, locked for the life of the process once split
};

SmBiosCache& Cache() {
    static SmBiosCache* cache = new SmBiosCache;
    return *cache;
}

HRESULT GetInt(IWbemClassObject* object, LPCWSTR name, VARTYPE vt, VARIANT* value) {
    HRESULT hr = object->Get(name, 0, value, nullptr, nullptr);
    if (SUCCEEDED(hr) && value->vt != vt)
        hr = VariantChangeType(value, value, 0, vt);
    return hr;
}

// Splits the loaded table into structures (under the cache lock).
void Split(SmBiosCache& c) {
    static const char* const fn = "Qv::Shared::CqvqWmiSmBios::Split";
    if (!c.structures.empty() || c.tableSize == 0 || c.raw.vt != (VT_ARRAY | VT_UI1) || !c.raw.parray)
        return;
    if (!c.data) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(c.raw.parray, &data)))
            return;
        c.data = static_cast<const BYTE*>(data);
    }
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(c.raw.parray, 1, &lower);
    SafeArrayGetUBound(c.raw.parray, 1, &upper);
    const size_t elements = upper >= lower ? static_cast<size_t>(upper - lower) + 1 : 0;
    const size_t size = std::min<size_t>(c.tableSize, elements);
    const BYTE* d = c.data;
    size_t offset = 0;
    while (offset + 2 <= size) {
        const BYTE type = d[offset];
        const BYTE length = d[offset + 1];
        if (length < 4 || offset + length > size) {
            GetLog()->Write(Verbose, fn, L"Structure at offset %u does not fit the table.",
                            static_cast<unsigned>(offset));
            break;
        }
        SmBiosStructure structure{d + offset, {}};
        size_t pos = offset + length;
        bool whole = false;
        if (pos < size && d[pos] == 0) {
            // An empty string set: two zero bytes.
            whole = pos + 1 < size;
            pos += 2;
        } else {
            while (pos < size) {
                size_t end = pos;
                while (end < size && d[end] != 0)
                    ++end;
                if (end >= size)
                    break; // a string that runs past the table
                std::wstring text;
                for (size_t i = pos; i < end && text.size() < kSmBiosMaxStringLength; ++i)
                    text.push_back(static_cast<wchar_t>(d[i]));
                if (!text.empty())
                    structure.strings.push_back(std::move(text));
                pos = end + 1;
                if (pos < size && d[pos] == 0) {
                    whole = true;
                    ++pos;
                    break;
                }
            }
        }
        if (!whole) {
            GetLog()->Write(Verbose, fn, L"Strings of the structure at offset %u run past the table.",
                            static_cast<unsigned>(offset));
            break;
        }
        c.structures.emplace(type, std::move(structure));
        offset = pos;
    }
}

} // namespace

CqvqWmiSmBios::CqvqWmiSmBios() : m_hrLoad(LoadRawSmBiosTables()) {}

HRESULT CqvqWmiSmBios::LoadRawSmBiosTables() {
    static const char* const fn = "Qv::Shared::CqvqWmiSmBios::LoadRawSmBiosTables";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    SmBiosCache& c = Cache();
    EnterCriticalSection(&c.lock);
    CScopeExit leave([&] { LeaveCriticalSection(&c.lock); });
    if (c.loaded)
        return hr;
    CComPtr<IWbemLocator> locator;
    CComPtr<IWbemServices> services;
    CComPtr<IEnumWbemClassObject> instances;
    CComPtr<IWbemClassObject> instance;
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<void**>(&locator.p));
    if (SUCCEEDED(hr)) {
        CComBSTR ns(L"\\\\.\\root\\wmi");
        hr = ns ? locator.p->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services.p)
                : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (SUCCEEDED(hr)) {
        CComBSTR name(L"MSSmBios_RawSMBiosTables");
        hr = name ? services.p->CreateInstanceEnum(name, WBEM_FLAG_SHALLOW, nullptr, &instances.p)
                  : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        ULONG returned = 0;
        // Bounded: the cache lock is held meanwhile. A time-out returns nothing and fails the load.
        hr = instances.p->Next(kSmBiosLoadTimeoutMs, 1, &instance.p, &returned);
        if (hr == WBEM_S_TIMEDOUT)
            GetLog()->Write(Verbose, fn, L"No answer from WMI within %d ms", kSmBiosLoadTimeoutMs);
        if (SUCCEEDED(hr) && returned == 0)
            hr = WBEM_E_NOT_FOUND;
    }
    CComVariant size, major, minor;
    if (SUCCEEDED(hr))
        hr = GetInt(instance.p, L"Size", VT_I4, &size);
    if (SUCCEEDED(hr)) {
        c.raw.Clear();
        hr = instance.p->Get(L"SMBiosData", 0, &c.raw, nullptr, nullptr);
    }
    if (SUCCEEDED(hr))
        hr = GetInt(instance.p, L"SmbiosMajorVersion", VT_UI1, &major);
    if (SUCCEEDED(hr))
        hr = GetInt(instance.p, L"SmbiosMinorVersion", VT_UI1, &minor);
    if (SUCCEEDED(hr)) {
        c.tableSize = static_cast<DWORD>(size.lVal);
        c.minor = minor.bVal;
        c.major = major.bVal;
        c.loaded = true;
        GetLog()->Write(Verbose, fn, L"SMBIOS %d.%d, %lu bytes", c.major, c.minor, c.tableSize);
    }
    return hr;
}

void CqvqWmiSmBios::ResetForTests() {
    SmBiosCache& c = Cache();
    EnterCriticalSection(&c.lock);
    CScopeExit leave([&] { LeaveCriticalSection(&c.lock); });
    c.structures.clear();
    if (c.data && c.raw.vt == (VT_ARRAY | VT_UI1) && c.raw.parray)
        SafeArrayUnaccessData(c.raw.parray);
    c.data = nullptr;
    c.raw.Clear();
    c.tableSize = 0;
    c.major = 0;
    c.minor = 0;
    c.loaded = false;
}

std::vector<SmBiosStructure> CqvqWmiSmBios::FindStructuresByType(WORD type) {
    SmBiosCache& c = Cache();
    EnterCriticalSection(&c.lock);
    CScopeExit leave([&] { LeaveCriticalSection(&c.lock); });
    Split(c);
    std::vector<SmBiosStructure> found;
    auto range = c.structures.equal_range(type);
    for (auto it = range.first; it != range.second; ++it)
        found.push_back(it->second);
    return found;
}

int CqvqWmiSmBios::GetBiosCharacteristics(DWORD* low, DWORD* high) {
    if (FAILED(m_hrLoad))
        return -2;
    if (!low || !high)
        return -1;
    std::vector<SmBiosStructure> info = FindStructuresByType(0);
    if (info.size() == 1 && info[0].pData[1] >= kSmBiosBiosInfoMinLength) {
        std::memcpy(low, info[0].pData + 10, sizeof(DWORD));
        std::memcpy(high, info[0].pData + 14, sizeof(DWORD));
    }
    return 0;
}

bool CqvqWmiSmBios::IsWireless4Supported() {
    DWORD low = 0, high = 0;
    if (GetBiosCharacteristics(&low, &high) != 0)
        return false;
    return (high & 1) != 0;
}

} // namespace Qv::Shared
