// The C library's wide file streams with Windows text mode and ",ccs=UTF-8".
#include "files/file_access.h"
#include "files/paths.h"
#include "text/utf8.h"

#include <sim/faults.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <locale.h>
#include <string>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// This file implements the wide stream functions that qvcrt_files.h redirects; it calls the host's.
#undef fputws
#undef fputwc
#undef fgetws
#undef fgetwc
#undef putwc
#undef getwc

namespace {

// Written at the start of a new, empty UTF-8 file and skipped when the first bytes of such a file
// are read.
constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};

// Owns fd, which TextClose closes. stream is set only for UTF-8 streams, so TextClose knows to
// remove the map entry.
struct TextCookie {
    int fd;
    bool utf8;
    FILE* stream = nullptr;
};

// The streams opened with ",ccs=UTF-8": byte streams of the host whose cookie translates line ends, and
// whose wide text the redirected wide functions encode and decode as UTF-8.
struct Utf8Streams {
    std::mutex lock;
    std::map<FILE*, TextCookie*> streams;
};

Utf8Streams& Streams() {
    // Allocated once and never deleted, so the map stays usable while streams are closed at exit.
    static Utf8Streams* streams = new Utf8Streams;
    return *streams;
}

bool IsUtf8Stream(FILE* file) {
    auto& s = Streams();
    std::lock_guard guard(s.lock);
    return s.streams.count(file) != 0;
}

// A write that returns 0 is treated as a failure, so the loop cannot spin without progress.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads raw bytes, skips the byte-order mark at the start of a UTF-8 file and turns CR LF into LF.
ssize_t TextRead(void* cookie, char* buffer, size_t size) {
    auto* c = static_cast<TextCookie*>(cookie);
    for (;;) {
        // The position before the read tells whether this chunk starts the file, where a
        // byte-order mark may be, and where the byte after the chunk is.
        off_t position = ::lseek(c->fd, 0, SEEK_CUR);
        ssize_t n = ::read(c->fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n;
        std::size_t start = 0;
        if (c->utf8 && position == 0 && n >= 3 && std::memcmp(buffer, kBom, 3) == 0)
            start = 3;
        std::size_t out = 0;
        for (std::size_t i = start; i < static_cast<std::size_t>(n); ++i) {
            if (buffer[i] == '\r') {
                char next = 0;
                bool haveNext = i + 1 < static_cast<std::size_t>(n);
                if (haveNext)
                    next = buffer[i + 1];
                else
                    haveNext = ::pread(c->fd, &next, 1, position + n) == 1;
                if (haveNext && next == '\n')
                    continue;
            }
            buffer[out++] = buffer[i];
        }
        // A chunk that shrank to nothing, such as a file holding just the mark, is followed by
        // another read rather than returning 0, which stdio would take as end of file.
        if (out > 0)
            return static_cast<ssize_t>(out);
    }
}

ssize_t TextWrite(void* cookie, const char* buffer, size_t size) {
    auto* c = static_cast<TextCookie*>(cookie);
    std::string translated;
    // Every LF becomes CR LF. "a\nb" writes 4 bytes and reports 3, since stdio counts its own
    // bytes.
    translated.reserve(size + size / 16);
    for (std::size_t i = 0; i < size; ++i) {
        if (buffer[i] == '\n')
            translated += '\r';
        translated += buffer[i];
    }
    return WriteAll(c->fd, translated.data(), translated.size()) ? static_cast<ssize_t>(size) : 0;
}

int TextSeek(void* cookie, off64_t* position, int whence) {
    auto* c = static_cast<TextCookie*>(cookie);
    // Offsets are raw file bytes, counting CRs and the mark, not translated characters.
    off_t result = ::lseek(c->fd, static_cast<off_t>(*position), whence);
    if (result < 0)
        return -1;
    *position = result;
    return 0;
}

int TextClose(void* cookie) {
    auto* c = static_cast<TextCookie*>(cookie);
    // The entry is removed before the close, so the map never holds a closed stream.
    if (c->stream != nullptr) {
        auto& s = Streams();
        std::lock_guard guard(s.lock);
        s.streams.erase(c->stream);
    }
    int result = ::close(c->fd);
    delete c;
    return result;
}

struct Mode {
    char kind = 0; // r, w, a
    bool plus = false;
    bool binary = false;
    bool utf8 = false;
};

// Example: "w+, ccs=utf-8" gives kind 'w', plus and utf8. The letters t c n N S R T D are accepted
// and ignored, and a second r, w or a fails.
bool ParseMode(const wchar_t* text, Mode& mode) {
    std::wstring m = text;
    std::wstring flags = m.substr(0, m.find(L','));
    std::wstring rest = m.find(L',') == std::wstring::npos ? L"" : m.substr(m.find(L',') + 1);
    for (wchar_t c : flags) {
        if (c == L' ')
            continue;
        if ((c == L'r' || c == L'w' || c == L'a') && !mode.kind)
            mode.kind = static_cast<char>(c);
        else if (c == L'+')
            mode.plus = true;
        else if (c == L'b')
            mode.binary = true;
        else if (c == L't' || c == L'c' || c == L'n' || c == L'N' || c == L'S' || c == L'R' || c == L'T' ||
                 c == L'D')
            continue;
        else
            return false;
    }
    if (!mode.kind)
        return false;
    if (!rest.empty()) {
        std::wstring encoding;
        for (wchar_t c : rest)
            if (c != L' ')
                encoding += qvp::files::FoldCase(c);
        // Spaces are dropped and the text is case-folded before comparing; a binary mode with an
        // encoding fails.
        if (encoding != L"CCS=UTF-8" || mode.binary)
            return false;
        mode.utf8 = true;
    }
    return true;
}

} // namespace

extern "C" FILE* __cdecl _wfopen(const wchar_t* filename, const wchar_t* mode) {
    if (auto code = sim::detail::Fault("_wfopen")) {
        errno = static_cast<int>(*code);
        return nullptr;
    }
    Mode m;
    if (!filename || !mode || !ParseMode(mode, m)) {
        errno = EINVAL;
        return nullptr;
    }
    // Any path that cannot be mapped is reported as missing.
    qvp::HostPath host = qvp::HostPathFor(filename);
    if (host.error != ERROR_SUCCESS) {
        errno = ENOENT;
        return nullptr;
    }
    int flags = O_CLOEXEC | (m.plus ? O_RDWR : (m.kind == 'r' ? O_RDONLY : O_WRONLY));
    if (m.kind == 'w')
        flags |= O_CREAT | O_TRUNC;
    if (m.kind == 'a')
        flags |= O_CREAT | O_APPEND;
    struct stat st {};
    const bool exists = ::stat(host.path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EACCES;
        return nullptr;
    }
    // Writing (and creating) asks what CreateFile asks of the account; a missing file to update is missing.
    if ((m.kind != 'r' || (m.plus && exists)) && qvp::CheckFileChange(host.windowsPath) != ERROR_SUCCESS) {
        SetLastError(ERROR_ACCESS_DENIED);
        errno = EACCES;
        return nullptr;
    }
    // On failure errno is left as open set it.
    int fd = ::open(host.path.c_str(), flags, 0666);
    if (fd < 0)
        return nullptr;
    const char* hostMode = m.plus ? (m.kind == 'r' ? "r+" : (m.kind == 'w' ? "w+" : "a+"))
                                  : (m.kind == 'r' ? "r" : (m.kind == 'w' ? "w" : "a"));
    // Binary streams are plain host streams with no line-end or UTF-8 handling and are not in the
    // map.
    if (m.binary) {
        FILE* file = ::fdopen(fd, hostMode);
        if (!file)
            ::close(fd);
        return file;
    }
    // The mark goes only into an empty file opened for writing; a failed write closes the file.
    if (m.utf8 && m.kind != 'r' && ::fstat(fd, &st) == 0 && st.st_size == 0 &&
        !WriteAll(fd, reinterpret_cast<const char*>(kBom), sizeof kBom)) {
        ::close(fd);
        return nullptr;
    }
    ::lseek(fd, 0, SEEK_SET);
    auto* cookie = new TextCookie{fd, m.utf8};
    cookie_io_functions_t io{TextRead, TextWrite, TextSeek, TextClose};
    // The cookie's own file does the appending; the stream sees a plain read/write file.
    const char* cookieMode = m.plus ? "r+" : (m.kind == 'r' ? "r" : "w");
    FILE* file = ::fopencookie(cookie, cookieMode, io);
    if (!file) {
        // TextClose closes fd and deletes the cookie, so nothing is left open.
        TextClose(cookie);
        return nullptr;
    }
    // Only UTF-8 streams are registered, so the qv_ wide functions pass other streams to the host.
    if (m.utf8) {
        cookie->stream = file;
        auto& s = Streams();
        std::lock_guard guard(s.lock);
        s.streams[file] = cookie;
    }
    return file;
}

namespace {

// Decodes one UTF-8 character of a byte stream; an invalid sequence gives U+FFFD and the byte that broke
// it is read again.
wint_t GetUtf8(FILE* file) {
    int first = std::fgetc(file);
    if (first == EOF)
        return WEOF;
    unsigned char bytes[4] = {static_cast<unsigned char>(first)};
    // A lead byte that cannot start a sequence gives a length of 0; it is consumed and gives
    // U+FFFD.
    const std::size_t length = qvp::utf8::SequenceLength(bytes[0]);
    if (length == 0)
        return qvp::utf8::kReplacement;
    char32_t value = bytes[0];
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
        int next = std::fgetc(file);
        if (next == EOF)
            return qvp::utf8::kReplacement;
        bytes[k] = static_cast<unsigned char>(next);
        // If Decode uses no more than the k earlier bytes, the new byte does not continue the
        // sequence and is pushed back to start the next character.
        if (qvp::utf8::Decode(bytes, k + 1, value, valid) <= k) {
            std::ungetc(next, file);
            return qvp::utf8::kReplacement;
        }
    }
    return static_cast<wint_t>(value);
}

} // namespace

// The whole string is encoded first and written in one fwrite; 0 on success, -1 when fewer bytes
// were written.
extern "C" int qv_fputws(const wchar_t* text, FILE* file) {
    if (!IsUtf8Stream(file))
        return ::fputws(text, file);
    std::string bytes;
    for (const wchar_t* p = text; *p; ++p)
        qvp::utf8::Append(bytes, *p);
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() ? 0 : -1;
}

extern "C" wint_t qv_fputwc(wchar_t c, FILE* file) {
    if (!IsUtf8Stream(file))
        return ::fputwc(c, file);
    std::string bytes;
    qvp::utf8::Append(bytes, c);
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() ? static_cast<wint_t>(c) : WEOF;
}

extern "C" wint_t qv_fgetwc(FILE* file) {
    if (!IsUtf8Stream(file))
        return ::fgetwc(file);
    return GetUtf8(file);
}

extern "C" wchar_t* qv_fgetws(wchar_t* buffer, int count, FILE* file) {
    if (!IsUtf8Stream(file))
        return ::fgetws(buffer, count, file);
    // Reads at most count - 1 characters, stopping after a newline, which is kept; nothing read
    // gives nullptr.
    if (buffer == nullptr || count <= 0)
        return nullptr;
    int n = 0;
    while (n < count - 1) {
        wint_t c = GetUtf8(file);
        if (c == WEOF)
            break;
        buffer[n++] = static_cast<wchar_t>(c);
        if (c == L'\n')
            break;
    }
    if (n == 0)
        return nullptr;
    buffer[n] = L'\0';
    return buffer;
}

extern "C" errno_t __cdecl _wfopen_s(FILE** pFile, const wchar_t* filename, const wchar_t* mode) {
    if (!pFile)
        return EINVAL;
    *pFile = _wfopen(filename, mode);
    // If _wfopen failed without setting errno, EINVAL is returned.
    return *pFile ? 0 : (errno ? errno : EINVAL);
}

extern "C" errno_t __cdecl _wsplitpath_s(const wchar_t* path, wchar_t* drive, size_t driveNumberOfElements,
                                         wchar_t* dir, size_t dirNumberOfElements, wchar_t* fname,
                                         size_t nameNumberOfElements, wchar_t* ext,
                                         size_t extNumberOfElements) {
    auto clear = [&] {
        if (drive && driveNumberOfElements)
            drive[0] = 0;
        if (dir && dirNumberOfElements)
            dir[0] = 0;
        if (fname && nameNumberOfElements)
            fname[0] = 0;
        if (ext && extNumberOfElements)
            ext[0] = 0;
    };
    // Each buffer and its size must be both given or both absent; otherwise every given buffer is
    // emptied.
    if (!path || (drive && !driveNumberOfElements) || (!drive && driveNumberOfElements) ||
        (dir && !dirNumberOfElements) || (!dir && dirNumberOfElements) || (fname && !nameNumberOfElements) ||
        (!fname && nameNumberOfElements) || (ext && !extNumberOfElements) || (!ext && extNumberOfElements)) {
        clear();
        errno = EINVAL;
        return EINVAL;
    }
    std::wstring p = path;
    std::wstring d, folder, name, extension;
    // Example: "C:\dir\file.txt" gives "C:", "\dir\", "file" and ".txt".
    if (p.size() >= 2 && p[1] == L':') {
        d = p.substr(0, 2);
        p = p.substr(2);
    }
    std::size_t slash = p.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
        folder = p.substr(0, slash + 1);
        p = p.substr(slash + 1);
    }
    // The dot is searched only in the name after the last slash, so "a.b\c" has no extension.
    std::size_t dot = p.rfind(L'.');
    if (dot != std::wstring::npos) {
        extension = p.substr(dot);
        p = p.substr(0, dot);
    }
    name = p;
    auto put = [](wchar_t* target, size_t size, const std::wstring& value) {
        if (!target)
            return true;
        // The value needs room for its terminator: "file" does not fit 4 elements but fits 5.
        if (value.size() >= size)
            return false;
        std::wmemcpy(target, value.c_str(), value.size() + 1);
        return true;
    };
    if (!put(drive, driveNumberOfElements, d) || !put(dir, dirNumberOfElements, folder) ||
        !put(fname, nameNumberOfElements, name) || !put(ext, extNumberOfElements, extension)) {
        clear();
        errno = ERANGE;
        return ERANGE;
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// The host C library keeps the UTF-8 converters of wide streams in its conversion cache for the life of
// the process; the leak checker must not count them.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // Tells the leak checker to skip reports from the host C library's converter cache.
    return "leak:__gconv_lookup_cache\n";
}
#endif
