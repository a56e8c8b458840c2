// How the store's columns hold names and bytes. Names are UTF-8, extended to every 32-bit character (a lone
// surrogate, a value above U+10FFFF), so that any name a program gives comes back as it was; bytes are
// blobs, never NULL.
#pragma once

#include <windows.h>

#include <sqlite3.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvp::reg {

void BindName(sqlite3_stmt* stmt, int index, std::wstring_view name); // a copy: the name may go at once
// The bytes stay where they are until the statement has run (and is rewound).
void BindBytes(sqlite3_stmt* stmt, int index, const void* bytes, std::size_t size);

// nullopt when the column holds no name this store wrote.
std::optional<std::wstring> ColumnName(sqlite3_stmt* stmt, int column);
std::vector<BYTE> ColumnBytes(sqlite3_stmt* stmt, int column);

} // namespace qvp::reg
