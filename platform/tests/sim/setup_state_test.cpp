// The installation image state in the registry.
#include <qv_test.h>

#include <windows.h>
#include <sim/registry.h>
#include <sim/setup_state.h>

#include <optional>
#include <string>

namespace {

// Returns nullopt when the key cannot be opened, when the value is missing or cannot be read, or
// when the value is not REG_SZ. The buffer holds up to 128 wide characters.
std::optional<std::wstring> ImageState() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t text[128] = {};
    DWORD type = 0, size = sizeof text;
    LONG result = RegQueryValueExW(key, L"ImageState", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    return std::wstring(text);
}

class SetupState : public SimTest {};

// A new machine starts with the completed image state.
TEST_F(SetupState, NewMachineIsACompletedImage) {
    EXPECT_EQ(L"IMAGE_STATE_COMPLETE", ImageState().value_or(L"missing"));
}

// Setting nullopt removes the value, and the removal survives Restart. Setting kImageStateComplete
// writes back the same text a new machine has.
TEST_F(SetupState, SetterChangesAndRemovesTheValueWhichOutlivesARestart) {
    sim::SetImageState(L"IMAGE_STATE_UNDEPLOYABLE");
    EXPECT_EQ(L"IMAGE_STATE_UNDEPLOYABLE", ImageState().value_or(L"missing"));
    sim::SetImageState(std::nullopt);
    sim::Restart();
    EXPECT_FALSE(ImageState().has_value());
    sim::SetImageState(sim::kImageStateComplete);
    EXPECT_EQ(L"IMAGE_STATE_COMPLETE", ImageState().value_or(L"missing"));
}

} // namespace
