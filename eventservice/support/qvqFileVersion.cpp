// The file-version reader: a program file's version resource as text.
#include "qvqFileVersion.h"

#include <BrenlowErrors.h>
#include <winver.h>

#include <memory>
#include <new>

namespace Qv::Shared {

// The static format is built on the first call and shared by later calls.
HRESULT qvqGetFileVersionEx(const std::wstring& path, std::wstring& version) {
    static const std::wstring s_sFormat = L"%d.%d.%d.%d";
    return qvqGetFileVersionEx(path, s_sFormat, version);
}

HRESULT qvqGetFileVersionEx(const std::wstring& path, const std::wstring& format, std::wstring& version) {
    version.clear();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0)
        return HrFromLastError();
    // nothrow new makes an allocation failure return E_OUTOFMEMORY instead of throwing.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (!buffer)
        return E_OUTOFMEMORY;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.get()))
        return HrFromLastError();
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root block "\\" yields the fixed file info; a block shorter than the struct counts as
    // failure.
    if (!VerQueryValueW(buffer.get(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO))
        return E_FAIL;
    WCHAR text[MAX_PATH] = {};
    _snwprintf_s(text, MAX_PATH, _TRUNCATE, format.c_str(), HIWORD(info->dwFileVersionMS),
                 LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    version = text;
    return S_OK;
}

} // namespace Qv::Shared
