// The notebook's BIOS: one core per machine behind the BIOS WMI method class (qvqBIntM in root\wmi) and the
// SMBIOS class (MSSmBios_RawSMBiosTables). A call is (command, function, input bytes) and answers a return
// code and bytes. A new machine has a Wireless4 BIOS without radios.
//
// Radio tables, as the BIOS reports them:
// - function 27 (Wireless4) read, 128 bytes: byte 2 bit 0 WWAN antenna, bit 1 GPS included; byte 6 the
//   number of power sources; byte 7 the number N of records (at most 7); record i at 16 + 16 i: technology,
//   bus, vendor, device, subvendor, subsystem (words), power source, state bits (0 current, 1 WMI, 2 F10,
//   3 hardware button), features (word).
//   Write {1, 0, power source, on}:
//   - power source kBiosWirelessStatePowerSource (10): the BIOS wireless state, on or off for every radio
//     together. Software that drives the wireless LED writes it when the button or the LAN/WAN switching
//     changes (off after it switched the radios off, on before it switches them on). It leaves each
//     radio's own states as they are, so that the radios whose software request (WMI) is on come back on
//     with it;
//   - 0xFE: the WMI state (the state software requested) of every radio;
//   - another power source: the WMI state of the radios with that power source; one that no radio has
//     answers 2.
//   A radio is on (its CurrentState) while the BIOS wireless state, its WMI state, its F10 state and its
//   hardware-button state are all on. The wireless button toggles the hardware-button state alone: the
//   first press turns every radio off, and the next one turns on again those radios that nothing else keeps
//   off (while software holds the wireless state off, the radios stay off until it writes it on).
// - function 5 (legacy) read, 4 bytes: byte 0 bits 0-2 one per power source, bits 3 and 4 LAN/WAN switching
//   offered, bit 6 WWAN antenna, bit 7 GPS; bytes 1, 2, 3 the state bits of WLAN, Bluetooth, WWAN (byte 1 bit
//   4 LAN/WAN switching, byte 3 bits 4-7 the WWAN features). Write {bits, mask, 0, 0}: for each bit in the
//   mask (0 WLAN, 1 Bluetooth, 2 WWAN, 3 all) the WMI state of those radios becomes that bit of `bits`.
// - function 14 (legacy) read, 128 bytes: records of bus (1 PCI: 10 bytes, 2 USB: 6 bytes), technology
//   (1 WLAN, 2 Bluetooth, 3 WWAN) and the ids; a 0 ends them.
// A function the BIOS does not have answers 4. Each change of a radio's state raises BIOS event 5.
//
// Power monitoring, as the BIOS reports it (command 0x20003, the function being the type):
// - 0 first-generation capabilities, 1 raw data, 3 second-generation capabilities, 4 second-generation raw
//   data: 128 bytes each; a generation the BIOS lacks answers 4 for its two functions.
// - 5 reads the rate (4 bytes: the rate byte, then zeros); 6 writes it from input byte 0. Rate byte: bit 7
//   clear = seconds (0 to 127), set = bits 0-6 are minutes; 0 = no events.
// - command 1 function 28 reads the calibration data (128 bytes).
// A BIOS with power monitoring (either generation) has the rate and the calibration data; without both
// generations every one of these answers 4. While second-generation capabilities byte 7 bit 2 is set and the
// rate byte is not 0, the BIOS raises event 0x20000 (data 0) once per rate period of machine time, the first
// one period after the rate was written.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <winnt.h>

namespace sim {

enum class BiosKind { Wireless4, Legacy, None };

// Technology codes of the function-27 table; bus codes of the function-27 table.
enum class RadioTechnology : std::uint8_t { Wlan = 0, Bluetooth = 1, Wwan = 2, Gps = 3 };
enum class RadioBus : std::uint8_t { Pci = 0, Usb = 1, Sd = 2 };

struct BiosRadio {
    RadioTechnology technology = RadioTechnology::Wlan;
    RadioBus bus = RadioBus::Pci;
    std::uint16_t vendorId = 0, deviceId = 0, subVendorId = 0, subSystemId = 0;
    std::uint8_t powerSource = 0;
    std::uint16_t features = 0; // bit 0: LAN/WAN switching (WLAN), SIM access (WWAN)
    bool wmi = true, f10 = true, hardwareButton = true;
};

struct BiosSetup {
    BiosKind kind = BiosKind::Wireless4;
    std::vector<BiosRadio> radios;
    bool wwanAntenna = false;
    bool gpsIncluded = false;
    std::uint8_t numberOfPowerSources = 0;
    bool raiseEvents = true; // a change of a radio's state raises BIOS event 5
    // The BIOS wireless state (function 27 write with power source kBiosWirelessStatePowerSource): off keeps
    // every radio off.
    bool wirelessState = true;
    // Whether the radio is on now (the CurrentState bit the BIOS reports).
    bool CurrentState(const BiosRadio& r) const {
        return wirelessState && r.wmi && r.f10 && r.hardwareButton;
    }
};

struct BiosPowerMonitoring {
    bool firstGeneration = false, secondGeneration = false;
    // Each answered as 128 bytes (cut or padded with zeros).
    std::vector<std::uint8_t> capabilities, capabilities2, rawData, rawData2, calibration;
    std::uint8_t rateByte = 0;
};

// The "Sign" that the BIOS WMI method class accepts; a call with another answers kBiosBadSignReturnCode.
inline constexpr std::array<std::uint8_t, 4> kDefaultBiosSign = {'Q', 'V', 'Q', 'B'};
inline constexpr std::uint32_t kBiosBadSignReturnCode = 1;
inline constexpr std::uint32_t kBiosNoFunctionReturnCode = 4;
inline constexpr std::uint32_t kBiosWirelessEventId = 5;
inline constexpr std::uint8_t kBiosWirelessStatePowerSource = 10;
inline constexpr std::uint8_t kBiosAllRadiosPowerSource = 0xFE;
inline constexpr std::uint32_t kBiosPowerMonitoringCommand = 0x20003;
inline constexpr std::uint32_t kBiosPowerMonitoringEventId = 0x20000;

// Build.
void SetBios(const BiosSetup& setup);
BiosSetup Bios();
void SetBiosSign(const std::array<std::uint8_t, 4>& sign);
// The output sizes for which qvqBIntM has a method "qvqBIOSInt<size>" (default 0, 4 and 128).
void SetBiosMethodSizes(const std::vector<std::uint32_t>& sizes);
// Whether root\wmi has an instance of qvqBIntM (default true).
void SetBiosMethodInstancePresent(bool present);
// The SMBIOS tables that MSSmBios_RawSMBiosTables reports; `size` is its "Size" (default: the bytes' length).
// A new machine has one type-0 structure whose characteristics have bit 32 set when the BIOS is Wireless4.
void SetSmBiosTables(const std::vector<std::uint8_t>& bytes, std::optional<std::uint32_t> size = std::nullopt,
                     std::uint8_t major = 2, std::uint8_t minor = 7);
// A small table with one BIOS Information structure (type 0, formatted length 0x18) with the characteristics,
// one string, and an end-of-table structure (type 127).
std::vector<std::uint8_t> SmBiosTableWithCharacteristics(std::uint64_t characteristics);

// The ACPI BIOS-interface device: listed under HKLM "SYSTEM\CurrentControlSet\Enum\ACPI\<hardware id>"
// ("QVQ6003" or "QVQC0006"); with its driver it has an interface of kBiosInterfaceClass, which CreateFileW
// opens and DeviceIoControl(kBiosInterfaceIoctl) calls: input {command, function, input bytes}, output
// {return code, bytes}, *returned = 4 + bytes. A new machine has no ACPI device.
enum class AcpiDevice { Absent, WithoutDriver, Working };
inline constexpr GUID kBiosInterfaceClass = {
    0x38E184EA, 0x2138, 0x468C, {0xAE, 0xE5, 0x12, 0x80, 0x53, 0x2B, 0x5C, 0x2D}};
inline constexpr std::uint32_t kBiosInterfaceIoctl = 0x808433A0;
void SetAcpiDevice(AcpiDevice state, const std::wstring& hardwareId = L"QVQ6003");
// The device interface path of the ACPI device (empty without one).
std::wstring AcpiDeviceInterfacePath();
// The driver's replies are cut to this many bytes (nullopt: whole).
void SetDriverReplyLength(std::optional<std::size_t> length);

// The power monitoring (a new machine has none). Setting it restarts the event period.
void SetBiosPowerMonitoring(const BiosPowerMonitoring& pmc);
BiosPowerMonitoring BiosPowerMonitoringState();
// The raw data of one generation (1 or 2) changes, as it does between two reads on a live machine.
void SetBiosPowerMonitoringRawData(int generation, const std::vector<std::uint8_t>& bytes);

// Act.
void PressWirelessButton(); // toggles the hardware-button state of every radio (BIOS event 5)
void SetRadioF10(std::size_t radio, bool on);
// Turns the BIOS's LAN/WAN switching on or off: features bit 0 of every WLAN radio (function 27's record,
// function 5's byte 1 bit 4 with byte 0 bits 3 and 4). A change raises BIOS event 5.
void SetLanWanSwitching(bool on);

// Inject: the nth call (1 = next; 0 = every call) of (command, function) answers the return code and, when
// given, these bytes, without running the function. An answer for the nth call comes before one for every
// call.
void InjectBiosReply(std::uint32_t command, std::uint32_t function, unsigned nth, std::uint32_t returnCode,
                     std::optional<std::vector<std::uint8_t>> bytes = std::nullopt);
// Drops every injected answer, those for every call and those for a later one: the functions run again.
void ClearBiosReplies();
// "Data" of the WMI method answers this many bytes instead of the method's size (nullopt: the method's size).
void SetBiosWmiDataLength(std::optional<std::size_t> length);
// Each call stays this long inside the BIOS (real time).
void SetBiosCallDelay(std::chrono::milliseconds delay);

// Observe.
enum class BiosFrontEnd { Wmi, Driver };
struct BiosCall {
    BiosFrontEnd frontEnd = BiosFrontEnd::Wmi;
    std::uint32_t command = 0, function = 0;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> sign; // WMI calls: the "Sign" given
    bool dataGiven = false;         // WMI calls: the input object had a "qvqBData"
    std::uint32_t outputSize = 0;
    std::uint32_t returnCode = 0;
    std::vector<std::uint8_t> output;
    std::uint32_t processId = 0; // the process whose thread made the call
    // The method call from another process that the calling thread was serving, if any
    // ("IqvqCallBiosEx::qvqExecMethodEx"), and the process that made it.
    std::string servedCall;
    std::uint32_t servedCallerProcessId = 0;
};
std::vector<BiosCall> BiosCalls();
void ClearBiosCalls();
// The most calls that were inside the BIOS at one time.
unsigned MaxBiosCallsInside();

namespace detail {
// The core, for the front ends: runs one call and records it.
struct BiosAnswer {
    std::uint32_t returnCode = 0;
    std::vector<std::uint8_t> bytes;
};
BiosAnswer CallBios(BiosFrontEnd frontEnd, std::uint32_t command, std::uint32_t function,
                    const std::vector<std::uint8_t>& input, std::uint32_t outputSize,
                    const std::vector<std::uint8_t>& sign, bool dataGiven);
std::vector<std::uint32_t> BiosMethodSizes();
bool BiosMethodInstancePresent();
std::optional<std::size_t> BiosWmiDataLength();
struct SmBiosTables {
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;
    std::uint8_t major = 0, minor = 0;
};
SmBiosTables SmBios();
} // namespace detail

} // namespace sim
