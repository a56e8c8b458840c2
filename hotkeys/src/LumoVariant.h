// Reading the framework's VARIANT values.
#pragma once

#include <windows.h>

namespace Hotkey::LumoController {

// An integer of any integer type; false for other types.
inline bool IntegerOf(const VARIANT& v, LONGLONG& out) {
    switch (v.vt) {
    case VT_I1:
        out = v.cVal;
        return true;
    case VT_UI1:
        out = v.bVal;
        return true;
    case VT_I2:
        out = v.iVal;
        return true;
    case VT_UI2:
        out = v.uiVal;
        return true;
    case VT_I4:
        out = v.lVal;
        return true;
    case VT_UI4:
        out = v.ulVal;
        return true;
    case VT_I8:
        out = v.llVal;
        return true;
    case VT_UI8:
        out = static_cast<LONGLONG>(v.ullVal);
        return true;
    case VT_INT:
        out = v.intVal;
        return true;
    case VT_UINT:
        out = v.uintVal;
        return true;
    default:
        return false;
    }
}

// A value that the command object documents as VT_BOOL: true only for VARIANT_TRUE of that type.
inline bool IsVariantTrue(const VARIANT& v) {
    return v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE;
}

} // namespace Hotkey::LumoController
