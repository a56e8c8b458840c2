// The BIOS's ACPI device and its driver: the driver front end of the BIOS core.
#include <windows.h>

#include "files/io_object.h"
#include "text/casing.h"

#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/machine.h>
#include <sim/registry.h>

#include <cstring>
#include <mutex>

namespace {

// Registry prefix of ACPI device instances; the hardware ID is appended to it.
constexpr const wchar_t* kEnumAcpi = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\ACPI\\";

struct AcpiState {
    std::mutex lock;
    sim::AcpiDevice state = sim::AcpiDevice::Absent;
    std::wstring hardwareId;
    // When set, caps the number of reply bytes the driver returns.
    std::optional<std::size_t> replyLength;
};

AcpiState& State() {
    static AcpiState* state = new AcpiState;
    return *state;
}

std::wstring InstanceId(const std::wstring& hardwareId) {
    // For hardware ID XYZ this gives ACPI\XYZ\0.
    return L"ACPI\\" + hardwareId + L"\\0";
}

// The device object behind the BIOS interface handle. Input is a 4-byte command and a 4-byte
// function followed by data; output is a 4-byte return code followed by data.
class BiosDevice final : public qvp::IoControlObject {
public:
    DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                  DWORD* returned) override {
        *returned = 0;
        if (code != sim::kBiosInterfaceIoctl)
            return ERROR_INVALID_FUNCTION;
        // Input of exactly 8 bytes carries no data, so dataGiven is false. With outSize 132, the
        // BIOS is asked for 128 bytes of data.
        if (inSize < 8 || outSize < 4)
            return ERROR_INVALID_PARAMETER;
        const auto* bytes = static_cast<const std::uint8_t*>(in);
        std::uint32_t command = 0, function = 0;
        std::memcpy(&command, bytes, 4);
        std::memcpy(&function, bytes + 4, 4);
        std::vector<std::uint8_t> input(bytes + 8, bytes + inSize);
        auto answer = sim::detail::CallBios(sim::BiosFrontEnd::Driver, command, function, input, outSize - 4,
                                            {}, inSize > 8);
        std::vector<std::uint8_t> reply(4 + answer.bytes.size());
        std::memcpy(reply.data(), &answer.returnCode, 4);
        std::copy(answer.bytes.begin(), answer.bytes.end(), reply.begin() + 4);
        // The reply is cut to outSize and then to replyLength; a replyLength of 2 returns only
        // half the return code.
        reply.resize(std::min<std::size_t>(reply.size(), outSize));
        {
            AcpiState& s = State();
            std::lock_guard guard(s.lock);
            if (s.replyLength)
                reply.resize(std::min(reply.size(), *s.replyLength));
        }
        std::memcpy(out, reply.data(), reply.size());
        *returned = static_cast<DWORD>(reply.size());
        return ERROR_SUCCESS;
    }
};

const bool g_registered = [] {
    // Opens only the interface path of a Working device, compared case-insensitively; any other
    // path gives nullopt.
    qvp::RegisterDeviceOpener(
        [](const qvp::DeviceOpenRequest& request) -> std::optional<qvp::DeviceOpenResult> {
            std::wstring path = sim::AcpiDeviceInterfacePath();
            if (path.empty() || qvp::CompareNoCase(request.path, path) != 0)
                return std::nullopt;
            return qvp::DeviceOpenResult{qvp::InsertHandle(std::make_shared<BiosDevice>()), ERROR_SUCCESS};
        });
    // A reset returns the device to Absent, clears the hardware ID and removes the reply cap.
    sim::detail::OnMachineReset([] {
        AcpiState& s = State();
        std::lock_guard guard(s.lock);
        s.state = sim::AcpiDevice::Absent;
        s.hardwareId.clear();
        s.replyLength.reset();
    });
    return true;
}();

} // namespace

namespace sim {

void SetAcpiDevice(AcpiDevice state, const std::wstring& hardwareId) {
    AcpiState& s = State();
    // The previous instance is unplugged and its registry key deleted outside the lock, even when
    // the new hardware ID is the same.
    std::wstring previous;
    {
        std::lock_guard guard(s.lock);
        previous = s.hardwareId;
        s.state = state;
        // Absent stores an empty ID, so the next call has nothing of it to remove.
        s.hardwareId = state == AcpiDevice::Absent ? std::wstring() : hardwareId;
    }
    if (!previous.empty()) {
        DeleteRegistryKey(kEnumAcpi + previous);
        UnplugDevice(InstanceId(previous));
    }
    if (state == AcpiDevice::Absent)
        return;
    CreateRegistryKey(kEnumAcpi + hardwareId);
    Device device(InstanceId(hardwareId));
    device.HardwareIds({L"ACPI\\" + hardwareId, L"*" + hardwareId});
    // Only a Working device exposes the BIOS interface. Other states still plug the device, but
    // AcpiDeviceInterfacePath then returns an empty path.
    if (state == AcpiDevice::Working)
        device.Interface(kBiosInterfaceClass);
    PlugDevice(device);
}

std::wstring AcpiDeviceInterfacePath() {
    AcpiState& s = State();
    std::lock_guard guard(s.lock);
    if (s.state != AcpiDevice::Working)
        return {};
    return DeviceInterfacePath(InstanceId(s.hardwareId), kBiosInterfaceClass);
}

void SetDriverReplyLength(std::optional<std::size_t> length) {
    AcpiState& s = State();
    std::lock_guard guard(s.lock);
    s.replyLength = length;
}

} // namespace sim
