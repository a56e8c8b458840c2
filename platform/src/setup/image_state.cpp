// The installation image state that Windows setup keeps in the registry.
#include "registry/hive.h"

#include <sim/registry.h>
#include <sim/setup_state.h>

namespace {

// At static initialisation, adds ImageState under the machine's Setup\State key as REG_SZ holding
// kImageStateComplete. The byte count includes the terminating null, so 4 characters give 10
// bytes.
const bool g_registered = [] {
    std::wstring text = sim::kImageStateComplete;
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    qvp::reg::AddNewMachineValue(
        {qvp::reg::kMachineRoot, L"SOFTWARE", L"Microsoft", L"Windows", L"CurrentVersion", L"Setup",
         L"State"},
        qvp::reg::Value{L"ImageState", REG_SZ,
                        std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(WCHAR))});
    return true;
}();

} // namespace

namespace sim {

// An empty optional deletes the value rather than writing an empty string.
void SetImageState(const std::optional<std::wstring>& state) {
    if (state)
        SetRegistryString(kImageStateKey, L"ImageState", *state);
    else
        DeleteRegistryValue(kImageStateKey, L"ImageState");
}

} // namespace sim
