// Text helpers for the machine's record files (registry hive, event log, debugger output): every
// record is one line; texts inside a record are escaped so that they hold no blank, line break or
// escape character, and UTF-8 conversion for what goes to the host.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvp::diag {

// A wide text as one blank-free token: "=" followed by the text, where printable ASCII other than
// '%', '\\' and '=' stands for itself and every other character is written "%{hex}". The leading "="
// makes an empty text a token of its own.
std::string EscapeToken(std::wstring_view text);
// The inverse; nullopt for a token that is not of that form.
std::optional<std::wstring> UnescapeToken(std::string_view token);

// Bytes as a token: "=" followed by two lower-case hex digits per byte.
std::string HexToken(const void* data, std::size_t size);
std::optional<std::vector<BYTE>> UnhexToken(std::string_view token);

// Splits a record line at single blanks.
std::vector<std::string_view> SplitRecord(std::string_view line);

// Wide text to UTF-8 (characters that are not Unicode scalar values become U+FFFD).
std::string ToUtf8(std::wstring_view text);
// Narrow text as UTF-8 where it is valid, every other byte taken as the character of its value.
std::wstring FromNarrow(std::string_view text);

// Appends one line (a newline is added) to a file shared by the processes of the machine, under an
// exclusive lock of the file. False when the file cannot be written.
bool AppendRecord(const std::filesystem::path& file, std::string_view line);
// Every line of a shared record file (read under a shared lock); empty when the file is missing.
std::vector<std::string> ReadRecords(const std::filesystem::path& file);

} // namespace qvp::diag
