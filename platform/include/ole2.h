// OLE: running objects.
#pragma once

#include "objbase.h"
#include "oleauto.h"

extern "C" HRESULT WINAPI OleRun(LPUNKNOWN pUnknown);
