// The BIOS-call facade and its carriers: the ACPI BIOS-interface device through its driver, Brenlow's own
// BIOS-call COM class, and the WMI method class.
#pragma once

#include "qvqWmiBiosInterface.h"

#include <windows.h>

#include <qvUniqueHandle.h>

#include <string>

namespace Qv::Shared {

class CBrenlowClient;

// The driver's control code: device type 0x8084, function 0xCE8, METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr DWORD IOCTL_BIOS_INTERFACE_CALL = 0x808433A0;
inline constexpr GUID kBiosInterfaceClassGuid = {
    0x38E184EA, 0x2138, 0x468C, {0xAE, 0xE5, 0x12, 0x80, 0x53, 0x2B, 0x5C, 0x2D}};
inline constexpr const wchar_t* kAcpiEnumKey = L"SYSTEM\\CurrentControlSet\\Enum\\ACPI\\";
inline constexpr const wchar_t* kAcpiHardwareIds[] = {L"QVQ6003", L"QVQC0006"};
inline constexpr DWORD kDriverMaxOutput = 1024;
inline constexpr DWORD kDriverMaxInput = 1024;
inline constexpr DWORD kDriverMaxInterfaces = 10;

// The ACPI device probe is process-wide and made once, under a lock of its own (in the source) that guards
// only the probe's result; the carriers themselves hold no lock.
class CBiosInterfaceDriver {
public:
    CBiosInterfaceDriver();
    ~CBiosInterfaceDriver();
    CBiosInterfaceDriver(const CBiosInterfaceDriver&) = delete;
    CBiosInterfaceDriver& operator=(const CBiosInterfaceDriver&) = delete;

    bool IsAvailable() const { return m_hDevice.Get() != nullptr; }
    HRESULT OpenDevice();
    HRESULT FindDevicePath(std::wstring& path);
    HRESULT ExecMethod(DWORD command, DWORD commandType, DWORD inputSize, DWORD outputSize,
                       DWORD* biosReturnCode, BYTE* input, BYTE* output);

private:
    // Null when never opened; INVALID_HANDLE_VALUE after a failed open (which the owner holds without
    // closing).
    CScopedHandle m_hDevice;
};

class CBiosInterfaceGeneric {
public:
    CBiosInterfaceGeneric();
    ~CBiosInterfaceGeneric();
    CBiosInterfaceGeneric(const CBiosInterfaceGeneric&) = delete;
    CBiosInterfaceGeneric& operator=(const CBiosInterfaceGeneric&) = delete;

    HRESULT ExecMethod(DWORD command, DWORD commandType, DWORD inputSize, DWORD outputSize,
                       DWORD* biosReturnCode, BYTE* input, BYTE* output);

private:
    bool driverAvailable = false;
    CBrenlowClient* m_pBrenlowClient = nullptr;
    CBiosInterfaceDriver* m_pDriver = nullptr;
    CqvqWmiBiosInterface* m_pWmi = nullptr;
};

// view: 0 KEY_READ, 1 with KEY_WOW64_64KEY, 2 with KEY_WOW64_32KEY.
bool RegistryKeyExists(HKEY root, const std::wstring& subKey, int view);

// For tests only, which run one machine after another in one process: forgets the ACPI device probe and the
// shared folder (ResetSharedDirForTests), so that the next call looks at the machine again, as a new process
// does. The product never calls it: a process of Brenlow probes once and keeps what it found.
void ResetBiosCallProbesForTests();

} // namespace Qv::Shared
