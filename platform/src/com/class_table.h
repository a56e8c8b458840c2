// The process's table of COM classes that the platform itself provides (the MSXML document, the Global
// Interface Table ...). CoCreateInstance and CoGetClassObject look here after the classes registered
// with CoRegisterClassObject.
#pragma once

#include <windows.h>

#include <functional>

namespace qvp {

// Creates a new object of the class and answers the asked interface (S_OK or a failure such as
// E_NOINTERFACE, with *ppv null).
using ClassCreator = std::function<HRESULT(REFIID riid, void** ppv)>;

void RegisterPlatformClass(REFCLSID clsid, ClassCreator creator);

} // namespace qvp
