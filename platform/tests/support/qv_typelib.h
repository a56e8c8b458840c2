// Test support: a type library kept as the test program's own TYPELIB resource and registered as a server
// registers its library, so that its interfaces cross processes through the type-library marshaller.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <qvresource.h>

#include <gtest/gtest.h>

#include <vector>

// `library` is the library's text (see oaidl.h). The registry is the machine's: register again on each new
// machine. One library per test program (its TYPELIB resource 1).
inline void RegisterTestTypeLibrary(const char* library) {
    static const bool placed = [library] {
        qvp::ModuleResources resources;
        const std::string text = library;
        resources.data.push_back({L"TYPELIB", 1, 0x0409, std::vector<BYTE>(text.begin(), text.end())});
        qvp::RegisterModuleResources(resources);
        return true;
    }();
    (void)placed;
    WCHAR path[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    ITypeLib* typeLibrary = nullptr;
    ASSERT_EQ(LoadTypeLib(path, &typeLibrary), S_OK);
    EXPECT_EQ(RegisterTypeLib(typeLibrary, path, nullptr), S_OK);
    typeLibrary->Release();
}
