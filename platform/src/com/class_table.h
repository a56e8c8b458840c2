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

// Called whenever a class object is registered by CoRegisterClassObject for CLSCTX_LOCAL_SERVER (also
// suspended: an activation then waits for its resumption) and when CoResumeClassObjects resumes one. Runs
// on the registering thread, outside the class table's lock; it must not block. Hooks stay for the program.
void OnLocalServerClassRegistered(std::function<void(REFCLSID clsid)> hook);

// The process whose class object of `clsid` serves local-server requests now (registered for
// CLSCTX_LOCAL_SERVER, resumed, its process running); 0 when none does.
DWORD LocalServerProcess(REFCLSID clsid);

} // namespace qvp
