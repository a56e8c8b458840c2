// The state of the Windows installation image: HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Setup\State",
// value "ImageState" (REG_SZ). A new machine is a completed installation ("IMAGE_STATE_COMPLETE").
#pragma once

#include <optional>
#include <string>

namespace sim {

inline constexpr const wchar_t* kImageStateKey =
    L"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
inline constexpr const wchar_t* kImageStateComplete = L"IMAGE_STATE_COMPLETE";

// Sets the image state text (for example L"IMAGE_STATE_UNDEPLOYABLE" while the machine is being set up);
// nothing removes the value.
void SetImageState(const std::optional<std::wstring>& state);

} // namespace sim
