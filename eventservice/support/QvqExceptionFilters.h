// The structured-exception filters.
#pragma once

#include <windows.h>

namespace QVVOSK::Common {

int qvqExceptionFilter();
int qvqExceptionFilterHr(DWORD code, HRESULT* phr);

} // namespace QVVOSK::Common
