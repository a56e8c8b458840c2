// Reports of machine files that cannot be read whole (a cut registry file, a garbled version file).
#pragma once

#include <string_view>

namespace qvp::diag {

// Tells of a damaged file of the machine: once per text and process, on the host's standard error and in
// the machine's debugger output, so that the damage is seen before anything else goes wrong.
void ReportDamage(std::wstring_view text);

} // namespace qvp::diag
