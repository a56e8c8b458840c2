// BSTR: a length-prefixed wide text. The 32-bit byte count stands right before the text, and a null wide
// character follows it; the BSTR points at the text.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr size_t kPrefix = sizeof(DWORD);

// Allocates a BSTR of `bytes` bytes of text (copied from `src` when given, else zeroed).
BSTR AllocBytes(const void* src, size_t bytes) {
    if (bytes > 0x7FFFFFF0u)
        return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(kPrefix + bytes + sizeof(WCHAR)));
    if (!block)
        return nullptr;
    const DWORD count = static_cast<DWORD>(bytes);
    std::memcpy(block, &count, kPrefix);
    if (src)
        std::memcpy(block + kPrefix, src, bytes);
    else
        std::memset(block + kPrefix, 0, bytes);
    std::memset(block + kPrefix + bytes, 0, sizeof(WCHAR));
    return reinterpret_cast<BSTR>(block + kPrefix);
}

} // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (!psz)
        return nullptr;
    return AllocBytes(psz, std::wcslen(psz) * sizeof(OLECHAR));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return AllocBytes(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) {
    return AllocBytes(psz, len);
}

void WINAPI SysFreeString(BSTR bstrString) {
    if (bstrString)
        std::free(reinterpret_cast<BYTE*>(bstrString) - kPrefix);
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
    if (!bstr)
        return 0;
    DWORD count;
    std::memcpy(&count, reinterpret_cast<BYTE*>(bstr) - kPrefix, kPrefix);
    return count;
}

UINT WINAPI SysStringLen(BSTR pbstr) {
    return SysStringByteLen(pbstr) / sizeof(OLECHAR);
}

INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr)
        return FALSE;
    // The new text may lie inside the old one: copy before freeing.
    BSTR fresh = SysAllocStringLen(psz, len);
    if (!fresh)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr)
        return FALSE;
    return SysReAllocStringLen(pbstr, psz, psz ? static_cast<UINT>(std::wcslen(psz)) : 0);
}

} // extern "C"
