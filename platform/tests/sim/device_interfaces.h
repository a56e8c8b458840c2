// Test helper: the device interfaces that SetupAPI lists.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

// The cbSize of an interface detail as Windows has it for this build: 6 in a 32-bit process, the structure's
// size in a 64-bit one.
inline constexpr DWORD kDetailDataSize = sizeof(void*) == 4 ? 6 : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);

// The paths of the interfaces of a class of the present devices, or of the one device named by its instance
// id, in the tree's order (none when the device is not in the tree).
inline std::vector<std::wstring> InterfacePaths(const GUID& interfaceClass, const wchar_t* device = nullptr) {
    std::vector<std::wstring> paths;
    HDEVINFO set =
        SetupDiGetClassDevsW(&interfaceClass, device, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, i, &data); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        std::vector<BYTE> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = kDetailDataSize;
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr))
            paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}
