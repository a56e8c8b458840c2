// The machine's BIOS: its radio functions, the wireless button and BIOS event 5, the WMI method class and the
// ACPI device with its driver, as programs see them.
#include <windows.h>
#include <oleauto.h>
#include <setupapi.h>
#include <wbemidl.h>
#include <winioctl.h>

#include <sim/bios.h>
#include <sim/clock.h>
#include <sim/devices.h>
#include <sim/registry.h>
#include <sim/wmi.h>

#include "device_interfaces.h"
#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An event sink that only counts delivered objects. Its reference count is atomic because WMI
// calls it from its own threads. Release never deletes: the sink is a fixture member and refs
// starts at 1 for that owner, so refs above 1 means WMI still holds it.
class CountingSink final : public IWbemObjectSink {
public:
    // Answers IUnknown and IWbemObjectSink only, adding a reference on success as COM requires.
    // Any other interface gets null and E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IWbemObjectSink) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IWbemObjectSink*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Adds the batch size to the running total; the objects themselves are not kept.
    HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject**) override {
        indicated += count;
        return WBEM_S_NO_ERROR;
    }
    // Status reports, including the final one after CancelAsyncCall, are accepted and ignored.
    HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override {
        return WBEM_S_NO_ERROR;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<LONG> indicated{0};
};

// Each test gets a multithreaded COM apartment, a connection to root\wmi that m_services holds for
// the whole test, and a BIOS with three radios.
class Bios : public SimTest {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IWbemLocator* locator = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)),
                  S_OK);
        BSTR ns = SysAllocString(L"root\\wmi");
        ASSERT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_services),
                  S_OK);
        SysFreeString(ns);
        locator->Release();
        // The radios are ordered WLAN on PCI, Bluetooth on USB, WWAN on USB, and both radios[0..2]
        // and the three records of function 27 follow this order. The writes below show that
        // source 1 reaches only Bluetooth, and the feature checks read 1 for WLAN and 3 for WWAN.
        sim::BiosSetup bios;
        bios.radios = {{sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 1, 2, 3, 4, 0, 1},
                       {sim::RadioTechnology::Bluetooth, sim::RadioBus::Usb, 5, 6, 0, 0, 1, 0},
                       {sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 7, 8, 0, 0, 2, 3}};
        sim::SetBios(bios);
    }
    void TearDown() override {
        // refs above 1 means a subscription still holds the sink.
        if (m_sink.refs > 1) {
            m_services->CancelAsyncCall(&m_sink);
            // WMI calls the sink's final status and releases it on its own thread: the sink lives in
            // this fixture, so that call must be over before the fixture goes.
            EXPECT_TRUE(sim::WaitForWmiDeliveries(std::chrono::seconds(10)));
        }
        m_services->Release();
        CoUninitialize();
    }
    void SubscribeEvent5() { SubscribeEvent(5); }
    // Subscribes m_sink to qvqBEvnt events with the given EventID. There is only one sink, so the
    // counts of several subscriptions would add up.
    void SubscribeEvent(std::uint32_t id) {
        BSTR lang = SysAllocString(L"WQL");
        BSTR query =
            SysAllocString((L"SELECT * FROM qvqBEvnt WHERE EventID = " + std::to_wstring(id)).c_str());
        ASSERT_EQ(m_services->ExecNotificationQueryAsync(lang, query, 0, nullptr, &m_sink), S_OK);
        SysFreeString(lang);
        SysFreeString(query);
    }
    // Waits up to 10 s for WMI deliveries still in flight before reading, so an event raised by a
    // call that has already returned is counted.
    LONG Events() {
        sim::WaitForWmiDeliveries(std::chrono::seconds(10));
        return m_sink.indicated;
    }
    // Events raised by the BIOS on its own come a little after the clock moved.
    LONG EventsAtLeast(LONG count) {
        // Polls until count events have arrived or 10 s have passed, then waits 30 ms more so that
        // a surplus event would show. With count 0 there is no polling, only the 30 ms pause,
        // which is how the tests check that no event came.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Events() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // room for one too many
        return Events();
    }
    // Fetches a class or instance by path. A result other than expected is recorded together with
    // the path but does not stop the test. The result is null when GetObject fails, and the caller
    // releases what it gets.
    IWbemClassObject* Get(const wchar_t* path, HRESULT expected = S_OK) {
        BSTR p = SysAllocString(path);
        IWbemClassObject* object = nullptr;
        EXPECT_EQ(m_services->GetObject(p, 0, nullptr, &object, nullptr), expected) << path;
        SysFreeString(p);
        return object;
    }
    // A driver call: answers the return code and bytes (empty on failure), or the Win32 error.
    DWORD DriverCall(std::uint32_t command, std::uint32_t function, Bytes input, Bytes* output,
                     DWORD* returned) {
        // The device is opened and closed on every call, so each call sees the driver's state at
        // that moment.
        HANDLE device = CreateFileW(sim::AcpiDeviceInterfacePath().c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            return GetLastError();
        // The request is laid out as a 4-byte command and a 4-byte function in the machine's byte
        // order, followed by the input. Replies, as read here, carry the return code at byte 0 and
        // data from byte 4, and returned counts both.
        Bytes request(8);
        std::memcpy(request.data(), &command, 4);
        std::memcpy(request.data() + 4, &function, 4);
        request.insert(request.end(), input.begin(), input.end());
        // 1028 bytes leaves room for the 4-byte return code plus 1024 data bytes, more than any
        // reply here, which reaches at most 4 + 128.
        output->assign(1028, 0);
        BOOL ok = DeviceIoControl(device, sim::kBiosInterfaceIoctl, request.data(),
                                  static_cast<DWORD>(request.size()), output->data(),
                                  static_cast<DWORD>(output->size()), returned, nullptr);
        // The Win32 error is read before CloseHandle, so that call cannot replace it.
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(device);
        return error;
    }

    IWbemServices* m_services = nullptr;
    CountingSink m_sink;
};

} // namespace

// The class lists one method per configured output size, named with the size: by default 128 is
// present and 12 is not. SetBiosMethodSizes changes what an already fetched class object answers,
// since the same cls then finds qvqBIOSInt12.
TEST_F(Bios, MethodClassHasOneMethodPerOutputSize) {
    IWbemClassObject* cls = Get(L"qvqBIntM");
    ASSERT_NE(cls, nullptr);
    IWbemClassObject* in = nullptr;
    EXPECT_EQ(cls->GetMethod(L"qvqBIOSInt128", 0, &in, nullptr), S_OK);
    ASSERT_NE(in, nullptr);
    in->Release();
    EXPECT_EQ(cls->GetMethod(L"qvqBIOSInt12", 0, &in, nullptr), WBEM_E_NOT_FOUND);
    sim::SetBiosMethodSizes({0, 4, 12, 128});
    EXPECT_EQ(cls->GetMethod(L"qvqBIOSInt12", 0, nullptr, nullptr), S_OK);
    cls->Release();
    // Unknown classes fail with WBEM_E_NOT_FOUND, and the null result needs no release.
    Get(L"NoSuchClass", WBEM_E_NOT_FOUND);
}

// The single instance's key is the ACPI instance name, with each backslash doubled inside the
// quoted path. That path leads back to the instance through GetObject.
TEST_F(Bios, InstanceIsNamedByItsPath) {
    BSTR name = SysAllocString(L"qvqBIntM");
    IEnumWbemClassObject* instances = nullptr;
    ASSERT_EQ(m_services->CreateInstanceEnum(name, WBEM_FLAG_FORWARD_ONLY, nullptr, &instances), S_OK);
    SysFreeString(name);
    IWbemClassObject* instance = nullptr;
    ULONG returned = 0;
    ASSERT_EQ(instances->Next(2000, 1, &instance, &returned), S_OK);
    instances->Release();
    VARIANT path;
    VariantInit(&path);
    ASSERT_EQ(instance->Get(L"__PATH", 0, &path, nullptr, nullptr), S_OK);
    ASSERT_EQ(path.vt, VT_BSTR);
    EXPECT_STREQ(path.bstrVal, L"qvqBIntM.InstanceName=\"ACPI\\\\PNP0C14\\\\0_0\"");
    IWbemClassObject* again = Get(path.bstrVal);
    ASSERT_NE(again, nullptr);
    again->Release();
    IWbemClassObject* spawned = nullptr;
    // An instance refuses SpawnInstance; the input test below spawns from a class instead.
    EXPECT_EQ(instance->SpawnInstance(0, &spawned), WBEM_E_INVALID_OPERATION);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    // Put on this instance checks only that the property exists, so InstanceName accepts a VT_I4,
    // unlike the type checks of the input class below.
    EXPECT_EQ(instance->Put(L"NoSuchProperty", 0, &v, 0), WBEM_E_NOT_FOUND);
    EXPECT_EQ(instance->Put(L"InstanceName", 0, &v, 0), S_OK);
    VariantClear(&path);
    instance->Release();
}

// Instances spawned from qvqBDataIn accept only their declared properties, each with its own type.
// Sign is a byte array and rejects a VT_I4, Command takes one, and an unknown name is not found.
TEST_F(Bios, InputInstanceTakesOnlyItsPropertiesWithTheirShape) {
    IWbemClassObject* cls = Get(L"qvqBDataIn");
    ASSERT_NE(cls, nullptr);
    IWbemClassObject* data = nullptr;
    ASSERT_EQ(cls->SpawnInstance(0, &data), S_OK);
    cls->Release();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 1;
    EXPECT_EQ(data->Put(L"Sign", 0, &v, 0), WBEM_E_TYPE_MISMATCH) << "Sign is a byte array";
    EXPECT_EQ(data->Put(L"Command", 0, &v, 0), S_OK);
    EXPECT_EQ(data->Put(L"Other", 0, &v, 0), WBEM_E_NOT_FOUND);
    data->Release();
}

// As the calls show, command 2 writes and command 1 reads. The write input is {1, 0, source, on}.
// Source 1 reaches only Bluetooth, so Bluetooth goes off while WLAN stays on. The return code is
// 0, the reply is the 4-byte code alone, and event 5 is raised once.
TEST_F(Bios, Function27WriteSetsTheRadiosOfAPowerSource) {
    Bytes out;
    DWORD returned = 0;
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    SubscribeEvent5();
    ASSERT_EQ(DriverCall(2, 27, {1, 0, 1, 0}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(out[0], 0);
    auto radios = sim::Bios().radios;
    EXPECT_TRUE(radios[0].wmi);
    EXPECT_FALSE(radios[1].wmi);
    EXPECT_EQ(Events(), 1);
    // No radio has source 9, so the return code is 2 and no event is raised; the count only
    // reaches 2 with the next write.
    ASSERT_EQ(DriverCall(2, 27, {1, 0, 9, 1}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(out[0], 2) << "no radio has power source 9";
    // Source 0xFE switches every radio's request off, as the loop checks. Repeating it changes
    // nothing and raises nothing.
    ASSERT_EQ(DriverCall(2, 27, {1, 0, 0xFE, 0}, &out, &returned), ERROR_SUCCESS);
    for (const auto& r : sim::Bios().radios)
        EXPECT_FALSE(r.wmi);
    EXPECT_EQ(Events(), 2);
    ASSERT_EQ(DriverCall(2, 27, {1, 0, 0xFE, 0}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(Events(), 2) << "no change, no event";
    // The read answers 4 + 128 bytes, and data byte 7 is the record count.
    ASSERT_EQ(DriverCall(1, 27, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(returned, 4u + 128u);
    EXPECT_EQ(out[4 + 7], 3) << "three records";
}

// On a Legacy BIOS, function 5 is used instead of 27. As traced here, input byte 1 set to 0x02
// turned only Bluetooth off, and 0x08 afterwards left no radio on.
TEST_F(Bios, Function5WriteSwitchesEachMaskedTechnology) {
    sim::BiosSetup bios = sim::Bios();
    bios.kind = sim::BiosKind::Legacy;
    sim::SetBios(bios);
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    Bytes out;
    DWORD returned = 0;
    ASSERT_EQ(DriverCall(2, 5, {0x00, 0x02, 0, 0}, &out, &returned), ERROR_SUCCESS);
    auto radios = sim::Bios().radios;
    EXPECT_TRUE(radios[0].wmi);
    EXPECT_FALSE(radios[1].wmi) << "Bluetooth masked off";
    EXPECT_TRUE(radios[2].wmi);
    ASSERT_EQ(DriverCall(2, 5, {0x00, 0x08, 0, 0}, &out, &returned), ERROR_SUCCESS);
    for (const auto& r : sim::Bios().radios)
        EXPECT_FALSE(r.wmi);
    // The function 5 read returns 4 data bytes. Bits 0x18 of the first hold the WLAN LAN/WAN
    // switching, and the top nibble of the fourth holds the WWAN features (3, from the setup).
    // This kind answers function 27 with kBiosNoFunctionReturnCode.
    ASSERT_EQ(DriverCall(1, 5, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(out[4 + 0] & 0x18, 0x18) << "LAN/WAN switching of the WLAN radio";
    EXPECT_EQ(out[4 + 3] >> 4, 3) << "WWAN features";
    ASSERT_EQ(DriverCall(1, 27, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(out[0], sim::kBiosNoFunctionReturnCode);
}

// A press turns every radio off, clears each radio's button bit and raises event 5 once. With
// raiseEvents false, a further press raises nothing, so the count stays at 1.
TEST_F(Bios, WirelessButtonTogglesEveryRadioAndRaisesEvent5) {
    SubscribeEvent5();
    sim::PressWirelessButton();
    const sim::BiosSetup pressed = sim::Bios();
    for (const auto& r : pressed.radios) {
        EXPECT_FALSE(r.hardwareButton);
        EXPECT_FALSE(pressed.CurrentState(r));
    }
    EXPECT_EQ(Events(), 1);
    sim::BiosSetup quiet = sim::Bios();
    quiet.raiseEvents = false;
    sim::SetBios(quiet);
    sim::PressWirelessButton();
    EXPECT_EQ(Events(), 1);
}

// The flag lives in the WLAN radio's features: false clears them to 0 and true sets 1, leaving
// WWAN's 3 alone. Event 5 comes only on a change, so false twice raises one event and true then
// raises a second.
TEST_F(Bios, LanWanSwitchingSetsTheWlanFeatureBitAndRaisesEvent5OnAChange) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    SubscribeEvent5();
    sim::SetLanWanSwitching(false);
    EXPECT_EQ(sim::Bios().radios[0].features, 0);
    EXPECT_EQ(sim::Bios().radios[2].features, 3) << "WWAN features stay";
    EXPECT_EQ(Events(), 1);
    Bytes out;
    DWORD returned = 0;
    ASSERT_EQ(DriverCall(1, 27, {}, &out, &returned), ERROR_SUCCESS);
    // Data byte 16 starts the WLAN record, and byte 12 of the record holds its features.
    EXPECT_EQ(out[4 + 16 + 12], 0) << "WLAN record's features";
    sim::SetLanWanSwitching(false);
    EXPECT_EQ(Events(), 1) << "no change, no event";
    sim::SetLanWanSwitching(true);
    EXPECT_EQ(Events(), 2);
    ASSERT_EQ(DriverCall(1, 27, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(out[4 + 16 + 12], 1);

    // A copy of the current state switched to Legacy keeps the flag on. Function 5 then reports it
    // in bits 0x18 of data byte 0 and bit 0x10 of data byte 1. Clearing the flag empties both and
    // raises the third event.
    sim::BiosSetup legacy = sim::Bios();
    legacy.kind = sim::BiosKind::Legacy;
    sim::SetBios(legacy);
    ASSERT_EQ(DriverCall(1, 5, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(out[4 + 0] & 0x18, 0x18);
    EXPECT_EQ(out[4 + 1] & 0x10, 0x10);
    sim::SetLanWanSwitching(false);
    ASSERT_EQ(DriverCall(1, 5, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(out[4 + 0] & 0x18, 0);
    EXPECT_EQ(out[4 + 1] & 0x10, 0);
    EXPECT_EQ(Events(), 3);
}

// One road of the radios' states: the wireless button, writes of function 27 and the LAN/WAN flag, each step
// with the state bits that function 27 then reports for WLAN, Bluetooth and WWAN (bit 0 on now, 1 WMI, 2 F10,
// 3 button) and whether it raised BIOS event 5.
struct RadioStep {
    // Press uses neither powerSource nor on, Write sends both through function 27, and LanWan uses
    // on alone.
    enum Kind { Press, Write, LanWan } kind;
    std::uint8_t powerSource = 0; // Write
    bool on = false;              // Write, LanWan
    Bytes bits;                   // WLAN, Bluetooth, WWAN after the step
    bool event = false;
};

// The name becomes the test's parameter name, so it has to stay unique and contain only letters,
// digits or underscores.
struct RadioRoad {
    const char* name;
    std::vector<RadioStep> steps;
};

// Lets a failure message print the road by its name instead of dumping the struct's bytes.
void PrintTo(const RadioRoad& road, std::ostream* os) {
    *os << road.name;
}

class BiosRadioRoad : public Bios, public ::testing::WithParamInterface<RadioRoad> {};

// After each step, function 27 is read back. Records are 16 bytes long and start at data byte 16
// (WLAN), 32 (Bluetooth) and 48 (WWAN), and byte 11 of each holds the state bits. The expected
// event count accumulates step by step, and Events settles deliveries before each check.
TEST_P(BiosRadioRoad, ReportsTheStatesAfterEachStep) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    SubscribeEvent5();
    LONG events = 0;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const RadioStep& step = GetParam().steps[i];
        Bytes out;
        DWORD returned = 0;
        if (step.kind == RadioStep::Press) {
            sim::PressWirelessButton();
        } else if (step.kind == RadioStep::LanWan) {
            sim::SetLanWanSwitching(step.on);
        } else {
            // Uses the same write layout as the direct test; every write on a road must succeed
            // with return code 0.
            ASSERT_EQ(DriverCall(2, 27, {1, 0, step.powerSource, static_cast<std::uint8_t>(step.on)}, &out,
                                 &returned),
                      ERROR_SUCCESS);
            EXPECT_EQ(out[0], 0) << "step " << i;
        }
        ASSERT_EQ(DriverCall(1, 27, {}, &out, &returned), ERROR_SUCCESS);
        EXPECT_EQ((Bytes{out[4 + 16 + 11], out[4 + 32 + 11], out[4 + 48 + 11]}), step.bits) << "step " << i;
        events += step.event ? 1 : 0;
        EXPECT_EQ(Events(), events) << "step " << i;
    }
}

// The power source whose writes set the wireless state rather than a single radio's request.
constexpr std::uint8_t kWirelessState = sim::kBiosWirelessStatePowerSource;
// 0xF sets all four state bits: on now, WMI, F10 and button.
const Bytes kAllOn = {0xF, 0xF, 0xF};

// Worked values: 0x6 after a press means WMI and F10 set with the radio and the button off. 0xE
// means the button is back but the wireless state is still off. 0xC means the radio's own request
// is off while F10 and the button are still set.
INSTANTIATE_TEST_SUITE_P(
    Roads, BiosRadioRoad,
    ::testing::Values(
        // The button alone (no software writes the wireless state): off, then on again.
        RadioRoad{"ButtonAlone",
                  {{RadioStep::Press, 0, false, {0x6, 0x6, 0x6}, true},
                   {RadioStep::Press, 0, false, kAllOn, true}}},
        // The radio service after each press: the wireless state off after the radios went off, on again
        // before it switches them on; the radios' software requests stay on throughout.
        RadioRoad{"ButtonWithTheWirelessState",
                  {{RadioStep::Press, 0, false, {0x6, 0x6, 0x6}, true},
                   {RadioStep::Write, kWirelessState, false, {0x6, 0x6, 0x6}, false},
                   {RadioStep::Press, 0, false, {0xE, 0xE, 0xE}, true},
                   {RadioStep::Write, kWirelessState, true, kAllOn, true}}},
        // The LAN/WAN flag: the radio service writes the wireless state off, and on when the flag goes off;
        // the WLAN radio's request stays on, so the second change is seen.
        RadioRoad{"LanWanFlagWithTheWirelessState",
                  {{RadioStep::LanWan, 0, true, kAllOn, false},
                   {RadioStep::LanWan, 0, false, kAllOn, true},
                   {RadioStep::LanWan, 0, true, kAllOn, true},
                   {RadioStep::Write, kWirelessState, false, {0xE, 0xE, 0xE}, true},
                   {RadioStep::LanWan, 0, false, {0xE, 0xE, 0xE}, true},
                   {RadioStep::Write, kWirelessState, true, kAllOn, true}}},
        // A radio that software requested off stays off when the wireless state comes back on.
        RadioRoad{"RequestOffOutlastsTheWirelessState",
                  {{RadioStep::Write, 0, false, {0xC, 0xF, 0xF}, true},
                   {RadioStep::Write, kWirelessState, false, {0xC, 0xE, 0xE}, true},
                   {RadioStep::Write, kWirelessState, true, {0xC, 0xF, 0xF}, true},
                   {RadioStep::Write, 0, true, kAllOn, true}}},
        // The request of every radio at once.
        RadioRoad{"RequestOfAllRadios",
                  {{RadioStep::Write, sim::kBiosAllRadiosPowerSource, false, {0xC, 0xC, 0xC}, true},
                   {RadioStep::Write, kWirelessState, true, {0xC, 0xC, 0xC}, false},
                   {RadioStep::Write, sim::kBiosAllRadiosPowerSource, true, kAllOn, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Exactly one interface of the BIOS class exists, so index 1 ends the enumeration. The detail is
// asked for twice: first with no buffer to learn the size, then into a buffer of that size whose
// cbSize must match this process's struct size. The path is built from the hardware ID given to
// SetAcpiDevice, instance 0 and the interface class, and the device's Enum key appears in the
// registry.
TEST_F(Bios, DeviceInterfaceDetailIsSizedFirst) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working, L"QVQC0006");
    HDEVINFO set = SetupDiGetClassDevsW(&sim::kBiosInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &sim::kBiosInterfaceClass, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &sim::kBiosInterfaceClass, 1, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // The other bitness's size is refused: 8 in a 32-bit process, 6 in a 64-bit one.
    detail->cbSize = kDetailDataSize == 6 ? 8 : 6;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    detail->cbSize = kDetailDataSize;
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    EXPECT_STREQ(detail->DevicePath, L"\\\\?\\ACPI#QVQC0006#0#{38e184ea-2138-468c-aee5-1280532b5c2d}");
    EXPECT_TRUE(
        sim::RegistryKeyExists(L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\ACPI\\QVQC0006"));
    SetupDiDestroyDeviceInfoList(set);
}

// Without a driver, no interface path is offered, and a path built by hand from the instance and
// the class cannot be opened either.
TEST_F(Bios, DeviceWithoutDriverCannotBeOpened) {
    sim::SetAcpiDevice(sim::AcpiDevice::WithoutDriver);
    EXPECT_TRUE(sim::AcpiDeviceInterfacePath().empty());
    HANDLE device =
        CreateFileW(sim::DeviceInterfacePath(L"ACPI\\QVQ6003\\0", sim::kBiosInterfaceClass).c_str(),
                    GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);
}

// The driver refuses any other control code with ERROR_INVALID_FUNCTION, and an input shorter than
// the 8-byte command and function with ERROR_INVALID_PARAMETER. An output buffer too small for the
// reply is filled as far as it goes, so the 132-byte function 27 read returns 4 bytes.
TEST_F(Bios, DriverRefusesOtherCodesAndShortBuffers) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    HANDLE device = CreateFileW(sim::AcpiDeviceInterfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    BYTE in[8] = {1, 0, 0, 0, 27, 0, 0, 0}, out[4];
    DWORD returned = 7;
    EXPECT_FALSE(DeviceIoControl(device, 0x80843000, in, 8, out, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(DeviceIoControl(device, sim::kBiosInterfaceIoctl, in, 4, out, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DeviceIoControl(device, sim::kBiosInterfaceIoctl, in, 8, out, 4, &returned, nullptr));
    EXPECT_EQ(returned, 4u) << "the reply is cut to the buffer";
    CloseHandle(device);
}

// own is the unmodified answer, taken first as the baseline for the final comparison.
TEST_F(Bios, ClearedRepliesLeaveTheFunctionsToAnswer) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    Bytes own;
    DWORD ownReturned = 0;
    ASSERT_EQ(DriverCall(1, 27, {}, &own, &ownReturned), static_cast<DWORD>(ERROR_SUCCESS));
    const auto answer = [&](DWORD* returned) {
        Bytes output;
        EXPECT_EQ(DriverCall(1, 27, {}, &output, returned), static_cast<DWORD>(ERROR_SUCCESS));
        return output;
    };
    // Every call's answer, then one for the next call and one for a later call: each goes with the clear.
    sim::InjectBiosReply(1, 27, 0, 7, Bytes{1, 2, 3});
    sim::InjectBiosReply(1, 27, 1, 8, Bytes{4});
    sim::InjectBiosReply(1, 27, 3, 9, Bytes{5});
    DWORD returned = 0;
    // With all three replies pending, the reply for the next call takes precedence over the
    // every-call one, giving return code 8.
    EXPECT_EQ(answer(&returned)[0], 8);
    // Clearing drops every injected reply, including the one for a later call.
    sim::ClearBiosReplies();
    sim::InjectBiosReply(1, 27, 0, 6, Bytes{6});
    Bytes output = answer(&returned);
    // The every-call reply injected after the clear has the 4-byte code 6 plus one data byte 6,
    // which makes 5 bytes.
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(output[0], 6) << "the answer injected after the clear, not an older one";
    EXPECT_EQ(output[4], 6);
    // With nothing injected, the functions answer again, byte for byte as before.
    sim::ClearBiosReplies();
    output = answer(&returned);
    EXPECT_EQ(returned, ownReturned);
    EXPECT_EQ(output, own) << "no injected answer is left";
}

namespace {

// Builds 128 bytes counting up from first and wrapping past 255, so Pattern(5) is 5, 6, ..., 132.
// Distinct starting values let each table be told apart.
Bytes Pattern(std::uint8_t first) {
    Bytes b(128);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// Enables both generations, with a different pattern for each table.
sim::BiosPowerMonitoring BothGenerations() {
    sim::BiosPowerMonitoring pmc;
    pmc.firstGeneration = pmc.secondGeneration = true;
    pmc.capabilities = Pattern(1);
    pmc.rawData = Pattern(2);
    pmc.capabilities2 = Pattern(3);
    pmc.capabilities2[7] = 0; // raises no events
    pmc.rawData2 = Pattern(4);
    pmc.calibration = Pattern(5);
    return pmc;
}

} // namespace

// Functions 0, 1, 3 and 4 of command 0x20003, and function 28 of command 1, each answer a 128-byte
// table after the return code. Function 6 writes the rate byte and answers only the code, and
// function 5 reads it back as data byte 0. SetBiosPowerMonitoringRawData(2, ...) replaces the
// table that function 4 reads, and the next read already shows the change.
TEST_F(Bios, PowerMonitoringAnswersItsTablesAndTheRateByte) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    sim::SetBiosPowerMonitoring(BothGenerations());
    struct Read {
        std::uint32_t command, function;
        Bytes expected;
    };
    for (const Read& r : {Read{0x20003, 0, Pattern(1)}, Read{0x20003, 1, Pattern(2)},
                          Read{0x20003, 3,
                               [] {
                                   // The expected table matches the setup, including its cleared
                                   // byte 7.
                                   Bytes b = Pattern(3);
                                   b[7] = 0;
                                   return b;
                               }()},
                          Read{0x20003, 4, Pattern(4)}, Read{1, 28, Pattern(5)}}) {
        Bytes out;
        DWORD returned = 0;
        ASSERT_EQ(DriverCall(r.command, r.function, {}, &out, &returned), ERROR_SUCCESS);
        EXPECT_EQ(out[0], 0) << r.function;
        EXPECT_EQ(returned, 4u + 128u) << r.function;
        EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 132), r.expected) << r.function;
    }
    Bytes out;
    DWORD returned = 0;
    ASSERT_EQ(DriverCall(0x20003, 6, {0x85, 0, 0, 0}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(returned, 4u) << "the write answers no bytes";
    ASSERT_EQ(DriverCall(0x20003, 5, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0, 0, 0, 0, 0x85, 0, 0, 0}));
    EXPECT_EQ(sim::BiosPowerMonitoringState().rateByte, 0x85);

    sim::SetBiosPowerMonitoringRawData(2, Pattern(9));
    ASSERT_EQ(DriverCall(0x20003, 4, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(out[4], 9) << "the data changed between two reads";
}

// Without power monitoring, every function of command 0x20003, the write with input included, and
// function 28 of command 1 answer kBiosNoFunctionReturnCode rather than a Win32 error.
TEST_F(Bios, MissingGenerationsAnswerNoFunction) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    Bytes out;
    DWORD returned = 0;
    for (std::uint32_t function : {0u, 1u, 3u, 4u, 5u, 6u}) {
        ASSERT_EQ(DriverCall(0x20003, function, {1, 0, 0, 0}, &out, &returned), ERROR_SUCCESS);
        EXPECT_EQ(out[0], sim::kBiosNoFunctionReturnCode) << "no power monitoring, function " << function;
    }
    ASSERT_EQ(DriverCall(1, 28, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(out[0], sim::kBiosNoFunctionReturnCode);

    // With the first generation only, functions 3 and 4 are refused, while 0, 1 and 5 and the
    // function 28 table still answer.
    sim::BiosPowerMonitoring first = BothGenerations();
    first.secondGeneration = false;
    sim::SetBiosPowerMonitoring(first);
    for (std::uint32_t function : {3u, 4u}) {
        ASSERT_EQ(DriverCall(0x20003, function, {}, &out, &returned), ERROR_SUCCESS);
        EXPECT_EQ(out[0], sim::kBiosNoFunctionReturnCode) << function;
    }
    for (std::uint32_t function : {0u, 1u, 5u}) {
        ASSERT_EQ(DriverCall(0x20003, function, {}, &out, &returned), ERROR_SUCCESS);
        EXPECT_EQ(out[0], 0) << function;
    }
    ASSERT_EQ(DriverCall(1, 28, {}, &out, &returned), ERROR_SUCCESS);
    EXPECT_EQ(out[0], 0);
}

// Events need bit 2 of capabilities2 byte 7. As traced here, rate 5 gives events 5 s and 10 s
// after the rate is set, 0x81 gives none at 58 s and one at 60 s, and rate 0 gives none in 120 s.
TEST_F(Bios, PowerMonitoringEventEachPeriodOfMachineTime) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    SubscribeEvent(sim::kBiosPowerMonitoringEventId);
    sim::BiosPowerMonitoring pmc = BothGenerations();
    sim::SetBiosPowerMonitoring(pmc);
    Bytes out;
    DWORD returned = 0;
    ASSERT_EQ(DriverCall(0x20003, 6, {5, 0, 0, 0}, &out, &returned), ERROR_SUCCESS);
    // Rate 5 is written, but capabilities2 byte 7 is 0 from BothGenerations, so 6 s bring no
    // event.
    sim::AdvanceClock(6000);
    EXPECT_EQ(EventsAtLeast(0), 0) << "without capability bit 2 the BIOS raises none";

    // With bit 2 on and the rate given in the setup, timing runs from this SetBiosPowerMonitoring:
    // 4 s bring no event, 5 s the first and 10 s the second.
    pmc.capabilities2[7] = 0x04;
    pmc.rateByte = 5;
    sim::SetBiosPowerMonitoring(pmc);
    sim::AdvanceClock(4000);
    EXPECT_EQ(EventsAtLeast(0), 0) << "the first comes one period after the rate";
    sim::AdvanceClock(1000);
    EXPECT_EQ(EventsAtLeast(1), 1);
    sim::AdvanceClock(5000);
    EXPECT_EQ(EventsAtLeast(2), 2);

    // In 0x81, bit 7 picks minutes, giving one minute: nothing at 58 s and the third event at 60
    // s.
    ASSERT_EQ(DriverCall(0x20003, 6, {0x81, 0, 0, 0}, &out, &returned), ERROR_SUCCESS);
    sim::AdvanceClock(58'000);
    EXPECT_EQ(EventsAtLeast(2), 2) << "bit 7: minutes";
    sim::AdvanceClock(2000);
    EXPECT_EQ(EventsAtLeast(3), 3);

    ASSERT_EQ(DriverCall(0x20003, 6, {0, 0, 0, 0}, &out, &returned), ERROR_SUCCESS);
    sim::AdvanceClock(120'000);
    EXPECT_EQ(EventsAtLeast(3), 3) << "rate 0 stops the events";
}
