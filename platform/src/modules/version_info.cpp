// Version resources of module files.
//
// A module file of the machine starts with the marker below, then a DWORD that tells whether a version
// resource follows, its size, and the version block. The version block (what GetFileVersionInfoW
// copies) is, in host byte order and 4-byte units:
//   "QVVI", total size, VS_FIXEDFILEINFO, translation count, translations (language | code page << 16),
//   string table count, and per table: its key, string count, and per string: name, value.
// Texts are a DWORD count of WCHARs (with the terminator) followed by the WCHARs.
// VerQueryValueW reads no further than the size inside the block; GetFileVersionInfoW never lets that size
// claim more than it copied.
#include "files/paths.h"
#include "modules/modules.h"

#include <sim/faults.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace qvp {
namespace {

// ModuleFileBytes writes these 12 bytes at the start of every module file, and VersionBlockOf
// refuses any file that does not begin with exactly them, so changing them stops every file
// written with the old marker from yielding a version block.
constexpr char kImageMarker[12] = {'M', 'Z', 'Q', 'V', 'M', 'O', 'D', 'U', 'L', 'E', '\0', '\0'};
// VerQueryValueW refuses any block whose first DWORD is not this value, so a buffer that
// GetFileVersionInfoW did not fill is turned away before anything else is read.
constexpr DWORD kBlockMagic = 0x49565651; // "QVVI"

// Appends the value's raw bytes in host order, so a block can only be read back on a host with the
// same byte order.
void PutDword(std::string& out, DWORD value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The count includes the terminator: "AB" writes 3 and then 6 bytes. Reader::Text relies on that
// last WCHAR being zero.
void PutText(std::string& out, const std::wstring& text) {
    PutDword(out, static_cast<DWORD>(text.size() + 1));
    out.append(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(WCHAR));
}

// Folds two of the four WORDs into one DWORD, the first in the high half: for {1,2,3,4}, high 0
// gives 0x00010002 and high 2 gives 0x00030004.
DWORD Pack(const std::array<WORD, 4>& v, int high) {
    return (static_cast<DWORD>(v[high]) << 16) | v[high + 1];
}

// Builds exactly one translation and one string table. For language 0x0409 and code page 0x04B0,
// the translation DWORD is 0x04B00409 and the table key is "040904B0".
std::string VersionBlock(const VersionResource& version) {
    std::string out;
    PutDword(out, kBlockMagic);
    PutDword(out, 0); // total size, set below
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = Pack(version.fileVersion, 0);
    fixed.dwFileVersionLS = Pack(version.fileVersion, 2);
    fixed.dwProductVersionMS = Pack(version.productVersion, 0);
    fixed.dwProductVersionLS = Pack(version.productVersion, 2);
    fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = version.fileType;
    out.append(reinterpret_cast<const char*>(&fixed), sizeof fixed);
    PutDword(out, 1);
    PutDword(out, static_cast<DWORD>(version.language) | (static_cast<DWORD>(version.codePage) << 16));
    PutDword(out, 1);
    // Eight hex digits plus the terminator.
    wchar_t key[9];
    std::swprintf(key, 9, L"%04X%04X", version.language, version.codePage);
    PutText(out, key);
    PutDword(out, static_cast<DWORD>(version.strings.size()));
    for (const auto& [name, value] : version.strings) {
        PutText(out, name);
        PutText(out, value);
    }
    // The total size is only known once every text is written, so it is patched into offset 4
    // here, over the zero placeholder.
    DWORD size = static_cast<DWORD>(out.size());
    std::memcpy(out.data() + 4, &size, sizeof size);
    return out;
}

// A cursor over a version block that never reads past its end.
struct Reader {
    const BYTE* data;
    std::size_t size;
    std::size_t at = 0;

    // Fails rather than reading when fewer than four bytes remain before `size`; `at` then stays
    // where it was.
    bool Dword(DWORD& value) {
        if (at + sizeof(DWORD) > size)
            return false;
        std::memcpy(&value, data + at, sizeof value);
        at += sizeof value;
        return true;
    }
    bool Text(const WCHAR*& text, DWORD& count) {
        // The count is checked against the WCHARs that remain before any pointer is formed. A zero
        // count is refused, so `count - 1` below is always a valid index.
        if (!Dword(count) || count == 0 || count > (size - at) / sizeof(WCHAR))
            return false;
        text = reinterpret_cast<const WCHAR*>(data + at);
        if (text[count - 1] != 0)
            return false;
        at += count * sizeof(WCHAR);
        return true;
    }
};

// Maps failures to Windows errors: a null path gives ERROR_INVALID_PARAMETER, a directory
// ERROR_ACCESS_DENIED, a missing file ERROR_FILE_NOT_FOUND, and a file that cannot be opened
// ERROR_ACCESS_DENIED.
std::optional<std::string> ReadHostFile(LPCWSTR path, DWORD& error) {
    if (!path) {
        error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    HostPath host = HostPathFor(path);
    struct stat st {};
    if (host.error != ERROR_SUCCESS || ::stat(host.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        error = host.error != ERROR_SUCCESS ? host.error
                : S_ISDIR(st.st_mode)       ? ERROR_ACCESS_DENIED
                                            : ERROR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    std::ifstream in(host.path, std::ios::binary);
    if (!in) {
        error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file that reads but has no marker or no version resource gives ERROR_RESOURCE_TYPE_NOT_FOUND.
std::optional<std::string> FileVersionBlock(LPCWSTR path, DWORD& error) {
    auto bytes = ReadHostFile(path, error);
    if (!bytes)
        return std::nullopt;
    auto block = VersionBlockOf(*bytes);
    if (!block)
        error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return block;
}

} // namespace

// Without a version the file is the marker followed by two zero DWORDs: 20 bytes in all.
std::string ModuleFileBytes(const std::optional<VersionResource>& version) {
    std::string out(kImageMarker, sizeof kImageMarker);
    std::string block = version ? VersionBlock(*version) : std::string();
    PutDword(out, version ? 1 : 0);
    PutDword(out, static_cast<DWORD>(block.size()));
    return out + block;
}

// The 20-byte header is the marker, the has-version flag and the block size.
std::optional<std::string> VersionBlockOf(const std::string& bytes) {
    constexpr std::size_t header = sizeof kImageMarker + 2 * sizeof(DWORD);
    if (bytes.size() < header || std::memcmp(bytes.data(), kImageMarker, sizeof kImageMarker) != 0)
        return std::nullopt;
    DWORD hasVersion, size;
    std::memcpy(&hasVersion, bytes.data() + sizeof kImageMarker, sizeof hasVersion);
    std::memcpy(&size, bytes.data() + sizeof kImageMarker + sizeof(DWORD), sizeof size);
    // A size below 8 cannot hold the magic and the total. The subtraction cannot wrap, because the
    // header length was checked above, and a size that runs past the file's end is refused.
    if (!hasVersion || size < 8 || bytes.size() - header < size)
        return std::nullopt;
    return bytes.substr(header, size);
}

} // namespace qvp

using namespace qvp;

// The answer is the size from the file header, which is the number of bytes GetFileVersionInfoW
// copies. It need not equal the total stored inside the block.
extern "C" DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle)
        *lpdwHandle = 0;
    if (auto code = sim::detail::Fault("GetFileVersionInfoSizeW")) {
        SetLastError(*code);
        return 0;
    }
    DWORD error = ERROR_SUCCESS;
    auto block = FileVersionBlock(lptstrFilename, error);
    if (!block) {
        SetLastError(error);
        return 0;
    }
    return static_cast<DWORD>(block->size());
}

extern "C" BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    if (auto code = sim::detail::Fault("GetFileVersionInfoW")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!lpData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    auto block = FileVersionBlock(lptstrFilename, error);
    if (!block) {
        SetLastError(error);
        return FALSE;
    }
    // The buffer must hold the whole block; nothing is copied when it is too small.
    if (dwLen < block->size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, block->data(), block->size());
    // The copy's own size never claims more than was copied: a damaged file may say more.
    DWORD claimed;
    std::memcpy(&claimed, static_cast<BYTE*>(lpData) + 4, sizeof claimed);
    if (claimed > block->size()) {
        auto real = static_cast<DWORD>(block->size());
        std::memcpy(static_cast<BYTE*>(lpData) + 4, &real, sizeof real);
    }
    return TRUE;
}

// The total stored at offset 4 is taken as the block's length; GetFileVersionInfoW keeps it no
// larger than what it copied.
extern "C" BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (puLen)
        *puLen = 0;
    if (!pBlock || !lpSubBlock || !lplpBuffer)
        return FALSE;
    *lplpBuffer = nullptr;
    DWORD magic, total;
    std::memcpy(&magic, pBlock, sizeof magic);
    std::memcpy(&total, static_cast<const BYTE*>(pBlock) + 4, sizeof total);
    if (magic != kBlockMagic)
        return FALSE;
    // Reading starts at offset 8, just past the magic and the total.
    Reader r{static_cast<const BYTE*>(pBlock), total, 8};

    // The query's parts, e.g. "\StringFileInfo\040904B0\ProductName".
    std::vector<std::wstring> parts;
    std::wstring part;
    // Empty parts are dropped, so "\" and "" both give no parts and ask for the root.
    // "\StringFileInfo\040904B0\ProductName" gives three parts.
    for (const WCHAR* c = lpSubBlock;; ++c) {
        if (*c == L'\\' || *c == 0) {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
            if (*c == 0)
                break;
        } else {
            part += *c;
        }
    }
    auto answer = [&](const void* data, UINT length) {
        *lplpBuffer = const_cast<void*>(data);
        if (puLen)
            *puLen = length;
        return TRUE;
    };
    // The root query answers with the fixed info in place, length sizeof(VS_FIXEDFILEINFO).
    if (r.at + sizeof(VS_FIXEDFILEINFO) > r.size)
        return FALSE;
    const void* fixed = r.data + r.at;
    if (parts.empty())
        return answer(fixed, sizeof(VS_FIXEDFILEINFO));
    r.at += sizeof(VS_FIXEDFILEINFO);
    DWORD translations;
    // The translation count is bounded by the DWORDs that remain, so the pointer and the length
    // stay inside the block.
    if (!r.Dword(translations) || translations > (r.size - r.at) / sizeof(DWORD))
        return FALSE;
    const void* translationData = r.data + r.at;
    r.at += translations * sizeof(DWORD);
    // The length is in bytes: one translation answers 4.
    if (parts.size() == 2 && files::EqualNoCase(parts[0], L"VarFileInfo") &&
        files::EqualNoCase(parts[1], L"Translation"))
        return answer(translationData, translations * sizeof(DWORD));
    if (parts.size() != 3 || !files::EqualNoCase(parts[0], L"StringFileInfo"))
        return FALSE;
    DWORD tables;
    if (!r.Dword(tables))
        return FALSE;
    // Tables and strings have no index, so every entry is read in order, even in tables whose key
    // does not match, to reach the next entry.
    for (DWORD t = 0; t < tables; ++t) {
        const WCHAR* key;
        DWORD keyLength, strings;
        if (!r.Text(key, keyLength) || !r.Dword(strings))
            return FALSE;
        bool wanted = files::EqualNoCase(std::wstring_view(key, keyLength - 1), parts[1]);
        for (DWORD s = 0; s < strings; ++s) {
            const WCHAR *name, *value;
            DWORD nameLength, valueLength;
            if (!r.Text(name, nameLength) || !r.Text(value, valueLength))
                return FALSE;
            // The value points into the caller's block, and its length counts WCHARs including the
            // terminator: "1.0" answers 4.
            if (wanted && files::EqualNoCase(std::wstring_view(name, nameLength - 1), parts[2]))
                return answer(value, valueLength);
        }
    }
    // A missing table or a missing string name ends here with no last error set.
    return FALSE;
}
