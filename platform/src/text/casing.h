// Case mapping of the layer, as user32's CharUpper/CharLower map: ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and the full-width Latin letters. Also for areas whose names compare without regard
// to case (registry, file system).
#pragma once

#include <string>
#include <string_view>

namespace qvp {

wchar_t ToUpper(wchar_t c);
wchar_t ToLower(wchar_t c);

// The text with every character upper-cased as ToUpper maps it.
std::wstring Upper(std::wstring text);

// Compares after upper-casing both sides: negative, zero or positive.
int CompareNoCase(std::wstring_view a, std::wstring_view b);

} // namespace qvp
