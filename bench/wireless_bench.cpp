// The wireless device document with device-manager detail (Get 2866) on a notebook with three radios and ten
// devices below them, against its floor in the same run: the BIOS table read and the SetupDi and
// configuration-manager calls that the walk needs, made directly.
#include <CommonGIT.h>
#include <WirelessPlusDM.h>

#include <devguid.h>
#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/machine.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Builds a simulated installed device with one hardware id, a friendly name and a class. The
// driver key is a fixed class-key prefix plus the first four characters of the name, so "WLAN
// adapter" gives a key ending in "\WLAN".
sim::Device Installed(const std::wstring& id, const std::wstring& hardwareId, const std::wstring& name,
                      const wchar_t* className, const GUID& classGuid) {
    return std::move(sim::Device(id)
                         .HardwareIds({hardwareId})
                         .FriendlyName(name)
                         .Class(className, classGuid)
                         .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\" + name.substr(0, 4))
                         .InstallState(CM_INSTALL_STATE_INSTALLED));
}

// Fills one BIOS radio entry; any fields other than these five keep their default values.
sim::BiosRadio Radio(sim::RadioTechnology technology, sim::RadioBus bus, std::uint16_t vendor,
                     std::uint16_t device, std::uint8_t powerSource) {
    sim::BiosRadio radio;
    radio.technology = technology;
    radio.bus = bus;
    radio.vendorId = vendor;
    radio.deviceId = device;
    radio.powerSource = powerSource;
    return radio;
}

// Sets up the simulated notebook in order: COM and the process interface table first, then a BIOS
// with three radios and three power sources, then the device tree.
struct Machine {
    Machine() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        Qv::Shared::CommonGIT::Initialize();
        sim::BiosSetup bios;
        // WLAN on PCI uses power source 0, Bluetooth on USB uses 1, and WWAN on USB uses 2.
        bios.radios = {Radio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229, 0),
                       Radio(sim::RadioTechnology::Bluetooth, sim::RadioBus::Usb, 0x8087, 0x07DA, 1),
                       Radio(sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x68A3, 2)};
        bios.numberOfPowerSources = 3;
        sim::SetBios(bios);
        sim::PlugDevice(Installed(L"PCI\\VEN_8086&DEV_4229\\1", L"PCI\\VEN_8086&DEV_4229&SUBSYS_00000000",
                                  L"WLAN adapter", L"Net", GUID_DEVCLASS_NET));
        // The Bluetooth module carries one radio, and the radio carries three RFCOMM devices,
        // giving four devices below the module.
        sim::Device bt = Installed(L"USB\\VID_8087&PID_07DA\\1", L"USB\\VID_8087&PID_07DA",
                                   L"Bluetooth module", L"Bluetooth", GUID_DEVCLASS_BLUETOOTH);
        sim::Device radio = Installed(L"BTH\\MS_BTHBRB\\1", L"BTH\\MS_BTHBRB", L"Bluetooth radio",
                                      L"Bluetooth", GUID_DEVCLASS_BLUETOOTH);
        // For i = 2, the instance id is BTH\MS_RFCOMM\2 and the hardware id is BTH\MS_RFCOMM2.
        for (int i = 0; i < 3; ++i)
            radio.Child(Installed(L"BTH\\MS_RFCOMM\\" + std::to_wstring(i),
                                  L"BTH\\MS_RFCOMM" + std::to_wstring(i), L"RFCOMM " + std::to_wstring(i),
                                  L"Bluetooth", GUID_DEVCLASS_BLUETOOTH));
        // Each parent gets its children before it is attached or plugged itself.
        bt.Child(radio);
        sim::PlugDevice(bt);
        sim::Device wwan = Installed(L"USB\\VID_1199&PID_68A3\\1", L"USB\\VID_1199&PID_68A3", L"WWAN module",
                                     L"USB", GUID_DEVCLASS_USB);
        // Interface 0 becomes "Network adapter" in class Net; interfaces 1 to 4 become "Port
        // (COM1)" through "Port (COM4)" in class Ports.
        for (int i = 0; i < 5; ++i)
            wwan.Child(Installed(L"USB\\VID_1199&PID_68A3&MI_0" + std::to_wstring(i) + L"\\1",
                                 L"USB\\VID_1199&PID_68A3&MI_0" + std::to_wstring(i),
                                 i == 0 ? L"Network adapter" : L"Port (COM" + std::to_wstring(i) + L")",
                                 i == 0 ? L"Net" : L"Ports",
                                 i == 0 ? GUID_DEVCLASS_NET : GUID_DEVCLASS_PORTS));
        // The modem on interface 09 is the WWAN module's sixth child, bringing the total below the
        // three radios to ten devices.
        wwan.Child(Installed(L"USB\\VID_1199&PID_68A3&MI_09\\1", L"USB\\VID_1199&PID_68A3&MI_09", L"Modem",
                             L"Modem", GUID_DEVCLASS_MODEM));
        sim::PlugDevice(wwan);
    }
    // The interface table is taken out and reset before CoUninitialize, which reverses the order
    // of setup.
    ~Machine() {
        Qv::Shared::CommonGIT::TakeOut().reset();
        CoUninitialize();
    }
    sim::TestMachine machine;
};

// Each iteration builds a fresh object and asks it for document 2866. A result other than S_OK
// stops the run and reports the HRESULT in decimal.
void BM_Get2866(benchmark::State& state) {
    for (auto _ : state) {
        QVVOSK::Common::WirelessPlusDM wireless;
        VARIANT out;
        VariantInit(&out);
        const HRESULT hr = wireless.Get(QVVOSK::Common::kWirelessDeviceInfoPlusDM, &out);
        if (hr != S_OK) {
            state.SkipWithError(
                ("Get 2866 failed: " + std::to_string(static_cast<unsigned long>(hr))).c_str());
            break;
        }
        VariantClear(&out);
    }
}
BENCHMARK(BM_Get2866)->Unit(benchmark::kMicrosecond);

// The first call only asks for the required size. The second call fills a zeroed buffer of 512
// characters, and the string is read up to its first null, so only the first entry of a
// multi-string property such as the hardware id comes back.
std::wstring Property(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    WCHAR text[512] = {};
    DWORD type = 0, required = 0;
    SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, nullptr, 0, &required);
    SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<BYTE*>(text),
                                      sizeof(text), &required);
    return text;
}

// The properties and status of one device, as the walk reads them.
void ReadDevice(HDEVINFO set, SP_DEVINFO_DATA* device) {
    // Reads seven registry properties per device, then its node status, which is the per-device
    // work the floor charges.
    for (DWORD property : {SPDRP_HARDWAREID, SPDRP_CONFIGFLAGS, SPDRP_INSTALL_STATE, SPDRP_FRIENDLYNAME,
                           SPDRP_CLASSGUID, SPDRP_DRIVER, SPDRP_CLASS})
        benchmark::DoNotOptimize(Property(set, device, property));
    ULONG status = 0, problem = 0;
    CM_Get_DevNode_Status(&status, &problem, device->DevInst, 0);
}

// Walks the subtree below node depth first: the first child, then each of its siblings. A device's
// own children are visited only if it opens in the set by its instance id.
void Children(HDEVINFO set, DEVINST node) {
    DEVINST child = 0;
    if (CM_Get_Child(&child, node, 0) != CR_SUCCESS)
        return;
    for (DEVINST current = child; current;) {
        WCHAR id[MAX_DEVICE_ID_LEN + 1] = {};
        ULONG length = 0;
        // The size that comes back is not used; the id buffer is already sized for the largest id.
        CM_Get_Device_ID_Size(&length, current, 0);
        CM_Get_Device_IDW(current, id, MAX_DEVICE_ID_LEN + 1, 0);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (SetupDiOpenDeviceInfoW(set, id, nullptr, 0, &device)) {
            ReadDevice(set, &device);
            Children(set, current);
        }
        DEVINST next = 0;
        if (CM_Get_Sibling(&next, current, 0) != CR_SUCCESS)
            break;
        current = next;
    }
}

// The floor does the direct calls the document needs: the BIOS table read, six port-class
// searches, and one walk below each radio.
void BM_Floor(benchmark::State& state) {
    const std::pair<const wchar_t*, const wchar_t*> radios[] = {
        {L"USB", L"USB\\VID_1199&PID_68A3"},
        {L"PCI", L"PCI\\VEN_8086&DEV_4229&SUBSYS_00000000"},
        {L"USB", L"USB\\VID_8087&PID_07DA"}};
    for (auto _ : state) {
        {
            QVVOSK::Common::CWireless bios;
            std::vector<BYTE> table;
            benchmark::DoNotOptimize(bios.GetDeviceInfoW4FromBIOS(table));
        }
        // The GPS search: six device sets.
        for (int i = 0; i < 6; ++i) {
            // Indices 1 and 4 search the "USB" enumerator and the others search "QV". With
            // DIGCF_ALLCLASSES, the class GUID does not narrow the set.
            HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, i % 3 == 1 ? L"USB" : L"QV", nullptr,
                                                DIGCF_ALLCLASSES);
            if (set == INVALID_HANDLE_VALUE)
                continue;
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof(device);
            for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index)
                for (DWORD property : {SPDRP_HARDWAREID, SPDRP_FRIENDLYNAME, SPDRP_INSTALL_STATE})
                    benchmark::DoNotOptimize(Property(set, &device, property));
            SetupDiDestroyDeviceInfoList(set);
        }
        // For each radio, the loop stops at the first device whose first hardware id equals the
        // radio's id, reads that device, walks below it and then ends.
        for (const auto& [enumerator, pnpId] : radios) {
            HDEVINFO set = SetupDiGetClassDevsW(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES);
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof(device);
            for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
                if (Property(set, &device, SPDRP_HARDWAREID) != pnpId)
                    continue;
                WCHAR id[MAX_DEVICE_ID_LEN + 1] = {};
                CM_Get_Device_IDW(device.DevInst, id, MAX_DEVICE_ID_LEN + 1, 0);
                ReadDevice(set, &device);
                Children(set, device.DevInst);
                break;
            }
            SetupDiDestroyDeviceInfoList(set);
        }
    }
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);

} // namespace

// Both benchmarks run on one machine, whose process-wide interface table lives as long as the program.
int main(int argc, char** argv) {
    // The machine is built before benchmark initialization and lives until main returns, so both
    // benchmarks run against the same devices.
    Machine machine;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
