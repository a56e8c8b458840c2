// Internal helpers of the automation area.
#pragma once

#include <windows.h>

namespace qvp {

// Size of one SAFEARRAY element of the type, 0 for a type that cannot be an element.
ULONG VariantElementSize(VARTYPE vt);

} // namespace qvp
