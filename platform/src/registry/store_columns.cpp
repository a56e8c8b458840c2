/*
 * Converts wide-character names to and from an extended UTF-8 byte form for SQLite text columns,
 * and binds or reads blob columns. ToText writes each character as one to six bytes, chosen by its
 * value, so surrogates and values above U+10FFFF survive. FromText reads that form back and
 * rejects any malformed or truncated sequence. The Bind functions feed statement parameters, and
 * the Column functions read values from result rows.
 */
#include "registry/store_columns.h"

#include <cstdint>

namespace qvp::reg {
namespace {

std::string ToText(std::wstring_view name) {
    std::string out;
    out.reserve(name.size());
    for (wchar_t wc : name) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // The character's value sets the count of continuation bytes. U+00E9 needs 1 and becomes
        // 0xC3 0xA9 (0xC0|0xE9>>6, then 0x80|0x29). A lone U+D800 needs 2 and becomes 0xED 0xA0
        // 0x80.
        int extra = c < 0x800        ? 1
                    : c < 0x10000    ? 2
                    : c < 0x200000   ? 3
                    : c < 0x4000000  ? 4
                    : c < 0x80000000 ? 5
                                     : 6;
        static constexpr unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
        out.push_back(static_cast<char>(lead[extra] | (extra < 6 ? c >> (6 * extra) : 0)));
        for (int i = extra - 1; i >= 0; --i)
            out.push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
    }
    return out;
}

std::optional<std::wstring> FromText(const unsigned char* text, int size) {
    std::wstring out;
    out.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size;) {
        unsigned char b = text[i++];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            continue;
        }
        // The lead byte's high bits give the continuation count. A byte from 0x80 to 0xBF gets 0
        // here and fails the check below.
        int extra = b >= 0xFE   ? 6
                    : b >= 0xFC ? 5
                    : b >= 0xF8 ? 4
                    : b >= 0xF0 ? 3
                    : b >= 0xE0 ? 2
                    : b >= 0xC0 ? 1
                                : 0;
        if (!extra || i + extra > size)
            return std::nullopt;
        // The lead keeps only its payload bits, 0x3F>>extra. For 0xC3 that is 3, and after 0xA9
        // the value is 3<<6|0x29 = 0xE9.
        std::uint32_t c = extra < 6 ? b & (0x3F >> extra) : 0;
        for (int k = 0; k < extra; ++k) {
            unsigned char next = text[i++];
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

} // namespace

void BindName(sqlite3_stmt* stmt, int index, std::wstring_view name) {
    const std::string text = ToText(name);
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindBytes(sqlite3_stmt* stmt, int index, const void* bytes, std::size_t size) {
    // SQLite binds NULL for a null pointer, so an empty buffer binds a pointer to an empty literal
    // and stays a zero-length blob. SQLITE_STATIC means SQLite does not copy the bytes.
    sqlite3_bind_blob(stmt, index, size ? bytes : "", static_cast<int>(size), SQLITE_STATIC);
}

std::optional<std::wstring> ColumnName(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column); // before its size: it may be converted
    return FromText(text, sqlite3_column_bytes(stmt, column));
}

std::vector<BYTE> ColumnBytes(sqlite3_stmt* stmt, int column) {
    auto* bytes = static_cast<const BYTE*>(sqlite3_column_blob(stmt, column));
    // A zero-length or NULL column gives an empty vector. The size is read after the blob pointer,
    // for the same conversion reason as in ColumnName.
    return std::vector<BYTE>(bytes, bytes + sqlite3_column_bytes(stmt, column));
}

} // namespace qvp::reg
