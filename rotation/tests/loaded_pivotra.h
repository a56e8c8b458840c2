// The library loaded from its file for the lifetime of the object: an instance of its own, its statics fresh
// (as in a process that loads it anew), not the one linked into the test program.
#pragma once

#include <sim/modules.h>
#include <windows.h>

class LoadedPivotra {
public:
    LoadedPivotra() {
        const wchar_t* path = L"C:\\Program Files\\Morvane\\Ondrel\\Pivotra.dll";
        sim::RegisterModule(path, PIVOTRA_PATH);
        m_module = LoadLibraryW(path);
    }
    ~LoadedPivotra() {
        if (m_module)
            FreeLibrary(m_module);
    }
    LoadedPivotra(const LoadedPivotra&) = delete;
    LoadedPivotra& operator=(const LoadedPivotra&) = delete;

    bool Loaded() const {
        return Export<LONG(DWORD*)>("qvqGetInternalDisplayDev") &&
               Export<LONG(DWORD, DWORD)>("qvqRotateDisplay");
    }

    // An export of this instance, or null.
    template <class Fn> Fn* Export(const char* name) const {
        return m_module ? reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(GetProcAddress(m_module, name)))
                        : nullptr;
    }

    LONG GetInternalDisplayDev(DWORD* index) const {
        return Export<LONG(DWORD*)>("qvqGetInternalDisplayDev")(index);
    }
    LONG RotateDisplay(DWORD topology, DWORD orientation) const {
        return Export<LONG(DWORD, DWORD)>("qvqRotateDisplay")(topology, orientation);
    }

private:
    HMODULE m_module = nullptr;
};
