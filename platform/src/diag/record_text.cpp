/*
 * Turns wide texts and byte blocks into blank-free tokens that start with "=" and back again. It
 * also splits record lines at blanks, converts between wide and narrow text, and appends or reads
 * newline-terminated lines of files shared between processes under flock. A writer escapes each
 * field, joins the fields with blanks and hands the line to AppendRecord. A reader takes the lines
 * from ReadRecords, splits each with SplitRecord and decodes the fields with UnescapeToken or
 * UnhexToken.
 */
#include "diag/record_text.h"
#include "text/utf8.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qvp::diag {
namespace {

// Indexed by a 4-bit value, so every index from 0 to 15 is in range.
constexpr char kHex[] = "0123456789abcdef";

// Accepts both letter cases, so UnhexToken also takes upper-case digits even though HexToken
// writes lower case; gives -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Carries on after a partial write and retries a write interrupted by a signal; any other error
// ends with false.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string EscapeToken(std::wstring_view text) {
    std::string out = "=";
    out.reserve(text.size() + 1);
    for (wchar_t c : text) {
        auto u = static_cast<std::uint32_t>(c);
        // The blank (0x20) and DEL (0x7F) fall outside the range, so a token never holds a blank
        // and SplitRecord cannot cut it. '%' is always escaped, so a literal '%' in a token always
        // starts an escape. Example: L"a b" becomes "=a%{20}b".
        if (u > 0x20 && u < 0x7F && c != L'%' && c != L'\\' && c != L'=') {
            out.push_back(static_cast<char>(u));
            continue;
        }
        char buf[16];
        // The hex is lower case with no padding; "%{" plus at most 8 digits, "}" and the
        // terminator fit in 16 bytes.
        std::snprintf(buf, sizeof buf, "%%{%x}", u);
        out += buf;
    }
    return out;
}

// Every byte other than '%' is taken as the character of its value, so unescaped bytes that
// EscapeToken would never write are still accepted.
std::optional<std::wstring> UnescapeToken(std::string_view token) {
    if (token.empty() || token[0] != '=')
        return std::nullopt;
    std::wstring out;
    for (std::size_t i = 1; i < token.size(); ++i) {
        char c = token[i];
        if (c != '%') {
            out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
            continue;
        }
        if (i + 1 >= token.size() || token[i + 1] != '{')
            return std::nullopt;
        std::uint32_t value = 0;
        std::size_t j = i + 2, digits = 0;
        // Between 1 and 8 hex digits, so the value fits 32 bits; "%{1f600}" gives U+1F600, while
        // "%{}" or a missing "}" gives nullopt.
        for (; j < token.size() && token[j] != '}'; ++j, ++digits) {
            int d = HexDigit(token[j]);
            if (d < 0 || digits >= 8)
                return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(d);
        }
        if (j >= token.size() || digits == 0)
            return std::nullopt;
        out.push_back(static_cast<wchar_t>(value));
        // Leaves i on the '}', so the loop's ++i moves to the next character.
        i = j;
    }
    return out;
}

// Example: the bytes {0xAB, 0x01} become "=ab01"; zero bytes give just "=".
std::string HexToken(const void* data, std::size_t size) {
    std::string out = "=";
    out.reserve(size * 2 + 1);
    auto bytes = static_cast<const BYTE*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

std::optional<std::vector<BYTE>> UnhexToken(std::string_view token) {
    // A valid token is "=" plus whole digit pairs, so its length is odd; "=ab0" is rejected here
    // before any digit is read.
    if (token.empty() || token[0] != '=' || token.size() % 2 != 1)
        return std::nullopt;
    std::vector<BYTE> out;
    out.reserve(token.size() / 2);
    for (std::size_t i = 1; i < token.size(); i += 2) {
        int hi = HexDigit(token[i]), lo = HexDigit(token[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return out;
}

// Cuts at every blank, so "a  b" gives "a", "", "b" and an empty line gives one empty part. The
// parts view the caller's line, which must outlive them.
std::vector<std::string_view> SplitRecord(std::string_view line) {
    std::vector<std::string_view> parts;
    while (true) {
        auto blank = line.find(' ');
        parts.push_back(line.substr(0, blank));
        if (blank == std::string_view::npos)
            break;
        line.remove_prefix(blank + 1);
    }
    return parts;
}

std::string ToUtf8(std::wstring_view text) {
    return utf8::FromWide(text);
}

std::wstring FromNarrow(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        bool valid;
        std::size_t used = utf8::Decode(s + i, text.size() - i, cp, valid);
        // Only multi-byte sequences are decoded. ASCII and invalid bytes take the else branch, so
        // the lone byte 0xE9 and the valid pair C3 A9 both give U+00E9.
        if (valid && used > 1) {
            out.push_back(static_cast<wchar_t>(cp));
            i += used;
        } else {
            out.push_back(static_cast<wchar_t>(s[i]));
            ++i;
        }
    }
    return out;
}

bool AppendRecord(const std::filesystem::path& file, std::string_view line) {
    std::error_code ec;
    // Errors are ignored here; if the folder cannot be made, open fails and the function returns
    // false.
    std::filesystem::create_directories(file.parent_path(), ec);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::flock(fd, LOCK_EX);
    // The line and its newline are written as one buffer under the exclusive lock, and O_APPEND
    // puts it at the end, so lines of different processes do not interleave.
    std::string record(line);
    record.push_back('\n');
    bool ok = WriteAll(fd, record.data(), record.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

std::vector<std::string> ReadRecords(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lines;
    ::flock(fd, LOCK_SH);
    std::string content;
    // The file is read whole under the shared lock and split only after unlocking, so the lock is
    // held no longer than the read.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        // Text after the last newline is dropped, so a reader never returns a partial line.
        if (end == std::string::npos)
            break; // a record still being written
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace qvp::diag
