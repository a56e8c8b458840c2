// The maker's web page that the notice links to: the link shows the bare host name and opens the
// address with an explicit https scheme.
#pragma once

inline constexpr wchar_t kMakerWebHost[] = L"www.qv.com";
inline constexpr wchar_t kMakerWebAddress[] = L"https://www.qv.com";
