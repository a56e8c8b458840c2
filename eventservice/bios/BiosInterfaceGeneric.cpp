// The BIOS-call facade and the ACPI driver carrier.
#include "BiosInterfaceGeneric.h"

#include "BrenlowClient.h"
#include "QvSharedFolder.h"

#include <BrenlowErrors.h>
#include <BrenlowTrace.h>
#include <atlregkey.h>
#include <qvlog.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using Qv::Shared::Verbose;

namespace Qv::Shared {

namespace {

// The result of the ACPI device probe, made once per process under its lock, which guards it and is held
// only while the registry is read.
enum class AcpiProbe { NotProbed, Present, Absent };
// Guards s_acpiProbe, so that threads calling at the same moment make a single probe and all of
// them see its result.
std::mutex s_acpiProbeLock;
// NotProbed until the first AcpiDevicePresent call, and again after ResetBiosCallProbesForTests.
// Otherwise it holds Present or Absent.
AcpiProbe s_acpiProbe = AcpiProbe::NotProbed;

// Whether the ACPI BIOS-interface device is listed, probed once per process.
bool AcpiDevicePresent() {
    std::lock_guard guard(s_acpiProbeLock);
    if (s_acpiProbe == AcpiProbe::NotProbed) {
        // Set to Absent before the loop, so that a machine where no key opens is also remembered
        // and the registry is not read again.
        s_acpiProbe = AcpiProbe::Absent;
        for (LPCWSTR id : kAcpiHardwareIds) {
            // Any one of the hardware ids is enough. The key checked is kAcpiEnumKey followed by
            // the id, read with view 0 (plain KEY_READ), and the first match ends the loop.
            if (RegistryKeyExists(HKEY_LOCAL_MACHINE, std::wstring(kAcpiEnumKey) + id, 0)) {
                s_acpiProbe = AcpiProbe::Present;
                break;
            }
        }
    }
    return s_acpiProbe == AcpiProbe::Present;
}

} // namespace

void ResetBiosCallProbesForTests() {
    {
        // The probe lock is let go at the end of this block, before the shared folder is reset, so
        // the two resets never hold it together.
        std::lock_guard guard(s_acpiProbeLock);
        s_acpiProbe = AcpiProbe::NotProbed;
    }
    ResetSharedDirForTests();
}

bool RegistryKeyExists(HKEY root, const std::wstring& subKey, int view) {
    // The view only adds a WOW64 flag to KEY_READ. Any value other than 1 or 2 reads the key in
    // the process's own view.
    REGSAM access = KEY_READ;
    if (view == 1)
        access |= KEY_WOW64_64KEY;
    else if (view == 2)
        access |= KEY_WOW64_32KEY;
    CRegKey key;
    // A key counts as existing only if it opens for reading, so a key that exists but refuses read
    // access counts as absent. CRegKey closes the key when it leaves scope.
    return key.Open(root, subKey.c_str(), access) == ERROR_SUCCESS;
}

CBiosInterfaceDriver::CBiosInterfaceDriver() {
    // The result of this first open is not kept. ExecMethod calls OpenDevice again before each
    // call.
    OpenDevice();
}

CBiosInterfaceDriver::~CBiosInterfaceDriver() = default;

HRESULT CBiosInterfaceDriver::OpenDevice() {
    static const char* const fn = "Qv::Shared::CBiosInterfaceDriver::OpenDevice";
    // Without the ACPI device listed, the driver is never looked for and m_hDevice stays as it is.
    if (!AcpiDevicePresent())
        return WBEM_E_NOT_FOUND;
    // An open handle is reused, so a later call after a successful open costs only the cached
    // probe check.
    if (m_hDevice.IsValid())
        return S_OK;
    std::wstring path;
    HRESULT hr = FindDevicePath(path);
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"FindDevicePath failed: 0x%08lX", hr);
        m_hDevice.Reset(INVALID_HANDLE_VALUE);
        return WBEM_E_PROVIDER_NOT_FOUND;
    }
    m_hDevice.Reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (m_hDevice.Get() == INVALID_HANDLE_VALUE) {
        GetLog()->Write(Verbose, fn, L"CreateFile failed: %lu", GetLastError());
        return WBEM_E_PROVIDER_NOT_FOUND;
    }
    return S_OK;
}

HRESULT CBiosInterfaceDriver::FindDevicePath(std::wstring& path) {
    CDevInfoSet set(SetupDiGetClassDevsW(&kBiosInterfaceClassGuid, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set)
        return HrFromLastError();
    HDEVINFO devices = set.Get();
    HRESULT lastFailure = S_OK;
    // At most kDriverMaxInterfaces (10) indexes are tried, and the first interface whose path is
    // read wins. An index that fails with any other error is skipped.
    for (DWORD index = 0; index < kDriverMaxInterfaces; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(devices, nullptr, &kBiosInterfaceClassGuid, index, &data)) {
            // End of the list. With no interface at all, or with no failure recorded, the result
            // is ERROR_NO_MORE_ITEMS as an HRESULT. Otherwise it is the last failure seen.
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                return index == 0 || lastFailure == S_OK ? HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)
                                                         : lastFailure;
            continue;
        }
        DWORD required = 0;
        // This call only asks for the size. With no buffer it is expected to fail with
        // ERROR_INSUFFICIENT_BUFFER, so a success gives no size and the interface is skipped.
        if (SetupDiGetDeviceInterfaceDetailW(devices, &data, nullptr, 0, &required, nullptr))
            continue;
        DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            lastFailure = HRESULT_FROM_WIN32(error);
            continue;
        }
        if (required == 0)
            continue;
        std::vector<BYTE> buffer;
        try {
            // The buffer is at least the structure's size, so writing cbSize and reading
            // DevicePath[0] stay inside it even when the reported size is smaller.
            buffer.resize(std::max<size_t>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // The size Windows expects of this build: 6 in a 32-bit process (the packed structure with one
        // character), the structure's own size in a 64-bit one.
        if constexpr (sizeof(void*) == 4)
            detail->cbSize = 6;
        else
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // An empty path is treated the same as a failed call.
        if (!SetupDiGetDeviceInterfaceDetailW(devices, &data, detail, required, nullptr, nullptr) ||
            detail->DevicePath[0] == L'\0') {
            lastFailure = HrFromLastError();
            continue;
        }
        path = detail->DevicePath;
        return S_OK;
    }
    return lastFailure;
}

HRESULT CBiosInterfaceDriver::ExecMethod(DWORD command, DWORD commandType, DWORD inputSize, DWORD outputSize,
                                         DWORD* biosReturnCode, BYTE* input, BYTE* output) {
    static const char* const fn = "Qv::Shared::CBiosInterfaceDriver::ExecMethod";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCmd:0x%x, dwType:0x%x, dwSizeIn: %ld, dwSizeOut: %ld", command,
                                commandType, inputSize, outputSize);
    // The checks run in this order, so a call with both a null input and a null return-code
    // pointer gets E_INVALIDARG. OpenDevice is reached only when every check passes.
    if (inputSize > 0 && !input)
        hr = E_INVALIDARG;
    else if ((outputSize > 0 && !output) || !biosReturnCode)
        hr = E_POINTER;
    else if (outputSize > kDriverMaxOutput || inputSize > kDriverMaxInput)
        hr = E_BOUNDS;
    if (SUCCEEDED(hr))
        hr = OpenDevice();
    if (SUCCEEDED(hr)) {
        // The request is the command, then the command type, each as 4 bytes, then the input. With
        // inputSize 16 the request is 24 bytes.
        std::vector<BYTE> request(inputSize + 8);
        std::memcpy(request.data(), &command, 4);
        std::memcpy(request.data() + 4, &commandType, 4);
        if (inputSize > 0)
            std::memcpy(request.data() + 8, input, inputSize);
        // The reply is the 4-byte BIOS return code followed by the output. When any output is
        // wanted, the buffer holds the largest possible output (1024 + 4 = 1028 bytes); otherwise
        // it holds only the code.
        std::vector<BYTE> reply(outputSize > 0 ? kDriverMaxOutput + 4 : 4, 0);
        DWORD returned = 0;
        if (!DeviceIoControl(m_hDevice.Get(), IOCTL_BIOS_INTERFACE_CALL, request.data(), inputSize + 8,
                             reply.data(), static_cast<DWORD>(reply.size()), &returned, nullptr)) {
            hr = HrFromLastError();
        } else if (returned < 4 || returned > reply.size()) {
            // A reply without its return code is no answer.
            hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        } else {
            // Only bytes the driver actually returned are copied. With outputSize 32 and 20 bytes
            // returned, 16 bytes go to output and the rest of output is left as it was.
            std::memcpy(biosReturnCode, reply.data(), 4);
            if (outputSize > 0)
                std::memcpy(output, reply.data() + 4, std::min<DWORD>(outputSize, returned - 4));
        }
    }
    return hr;
}

CBiosInterfaceGeneric::CBiosInterfaceGeneric() {
    // The driver is tried first. The Brenlow client is created only when the driver is not
    // available, so m_pBrenlowClient stays null whenever driverAvailable is true.
    m_pDriver = new CBiosInterfaceDriver();
    driverAvailable = m_pDriver->IsAvailable();
    if (!driverAvailable)
        m_pBrenlowClient = new CBrenlowClient();
}

CBiosInterfaceGeneric::~CBiosInterfaceGeneric() {
    // Deleting a null pointer does nothing, so carriers that were never created need no check.
    delete m_pBrenlowClient;
    delete m_pDriver;
    delete m_pWmi;
}

HRESULT CBiosInterfaceGeneric::ExecMethod(DWORD command, DWORD commandType, DWORD inputSize, DWORD outputSize,
                                          DWORD* biosReturnCode, BYTE* input, BYTE* output) {
    static const char* const fn = "Qv::Shared::CBiosInterfaceGeneric::ExecMethod";
    // The carrier is chosen by what the constructor found, and the driver path never falls back to
    // the other carriers.
    if (driverAvailable)
        return m_pDriver->ExecMethod(command, commandType, inputSize, outputSize, biosReturnCode, input,
                                     output);
    // m_pWmi stays null until the Brenlow client fails once. From then on every call goes to WMI
    // and the client is not tried again. The call that failed is itself repeated over WMI.
    if (!m_pWmi) {
        HRESULT hr = m_pBrenlowClient->qvqExecMethodEx(command, commandType, inputSize, outputSize,
                                                       biosReturnCode, input, output);
        if (SUCCEEDED(hr))
            return hr;
        GetLog()->Write(Verbose, fn,
                        L"The BIOS-call class failed (0x%08lX); WMI carries the calls from now on.", hr);
        m_pWmi = new (std::nothrow) CqvqWmiBiosInterface();
        if (!m_pWmi)
            return E_OUTOFMEMORY;
    }
    return m_pWmi->qvqWmiExecMethodEx(command, commandType, inputSize, outputSize, biosReturnCode, input,
                                      output);
}

} // namespace Qv::Shared
