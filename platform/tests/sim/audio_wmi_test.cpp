// The machine's audio endpoint and panel as Core Audio and WMI report them, with absence and faults.
#include <qv_test.h>

#include <windows.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <oleauto.h>
#include <sim/audio.h>
#include <sim/wmi.h>
#include <wbemidl.h>

#include <vector>

#ifndef AUDCLNT_E_DEVICE_INVALIDATED
// Defined here only when the included headers lack it, so the unplug checks below compare against
// the same code either way.
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004L)
#endif

namespace {

// Gives each test a COM apartment on its own thread: CoInitialize in SetUp is paired with
// CoUninitialize in TearDown, so every COM object a test creates has to be released before
// TearDown runs.
class ComTest : public SimTest {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};

class Audio : public ComTest {
protected:
    // Walks the enumerator, the default endpoint and then the volume interface, returning the
    // first failing HRESULT. The enumerator is released as soon as the endpoint lookup is done, so
    // only *device and *volume reach the caller. If Activate fails, *device is already set and the
    // caller still owns it. If the enumerator or endpoint step fails, nothing is handed out.
    HRESULT OpenVolume(IMMDevice** device, IAudioEndpointVolume** volume) {
        IMMDeviceEnumerator* enumerator = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                      reinterpret_cast<void**>(&enumerator));
        if (FAILED(hr))
            return hr;
        // The default render endpoint for the console role is the one whose state
        // sim::SetAudioEndpoint controls in these tests.
        hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device);
        enumerator->Release();
        if (FAILED(hr))
            return hr;
        return (*device)->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(volume));
    }
};

// Reads and writes go straight through to the simulated endpoint. Once it is unplugged, interfaces
// obtained earlier answer AUDCLNT_E_DEVICE_INVALIDATED, even after another endpoint appears.
TEST_F(Audio, ReportsTheMachinesLevelAndMute) {
    // The first field tells whether an endpoint exists, as the unplug steps below show; then come
    // the level and the mute flag.
    sim::SetAudioEndpoint({true, 0.99f, true});
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    ASSERT_EQ(S_OK, OpenVolume(&device, &volume));
    float level = 0;
    BOOL muted = FALSE;
    ASSERT_EQ(S_OK, volume->GetMasterVolumeLevelScalar(&level));
    ASSERT_EQ(S_OK, volume->GetMute(&muted));
    EXPECT_FLOAT_EQ(0.99f, level);
    EXPECT_TRUE(muted);
    // A write through the interface lands in the simulator's state: the 0.25 set here is what
    // AudioEndpointState reports.
    ASSERT_EQ(S_OK, volume->SetMasterVolumeLevelScalar(0.25f, nullptr));
    EXPECT_FLOAT_EQ(0.25f, sim::AudioEndpointState().level);

    sim::SetAudioEndpoint({false, 0.5f, false}); // unplugged while in use
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, volume->GetMasterVolumeLevelScalar(&level));
    sim::SetAudioEndpoint({true, 0.5f, false}); // a new device: the old objects stay invalid
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, volume->GetMute(&muted));
    // Invalidated interfaces still hold references and are released like live ones.
    volume->Release();
    device->Release();
}

// With no endpoint, GetDefaultAudioEndpoint fails with E_NOTFOUND. OpenVolume therefore returns
// before Activate and leaves device null, so there is nothing to release.
TEST_F(Audio, NoEndpointMeansNotFound) {
    sim::SetAudioEndpoint({false, 0.5f, false});
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    EXPECT_EQ(E_NOTFOUND, OpenVolume(&device, &volume));
    EXPECT_EQ(nullptr, device);
}

TEST_F(Audio, StepsCanBeMadeToFail) {
    // Arms one failure of the named method. As traced here, the first call returns E_FAIL and the
    // very next one succeeds, so a single call uses the failure up.
    sim::FailCall("IAudioEndpointVolume::GetMasterVolumeLevelScalar", 1, E_FAIL);
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    ASSERT_EQ(S_OK, OpenVolume(&device, &volume));
    float level = 0;
    EXPECT_EQ(E_FAIL, volume->GetMasterVolumeLevelScalar(&level));
    EXPECT_EQ(S_OK, volume->GetMasterVolumeLevelScalar(&level));
    volume->Release();
    device->Release();
    // The injected failure hits Activate after the endpoint was found. OpenVolume returns
    // E_OUTOFMEMORY with device already set, which is why the device is still released afterwards.
    sim::FailCall("IMMDevice::Activate", 1, E_OUTOFMEMORY);
    EXPECT_EQ(E_OUTOFMEMORY, OpenVolume(&device, &volume));
    device->Release();
}

// Fixture for WMI reads. Brightness walks the locator, the services and the enumerator, releasing
// each one as soon as the next is obtained, so only the returned object outlives the call.
class Wmi : public ComTest {
protected:
    // The first WmiMonitorBrightness instance in root\wmi, or the failing step's code.
    HRESULT Brightness(IWbemClassObject** object, LONG timeout = static_cast<LONG>(WBEM_INFINITE)) {
        // Only the final Next honours timeout; the connect and enumeration steps wait as long as
        // the simulator takes. Any failing step's code is returned as is and *object is not
        // written, so callers start it at null and still find null on failure.
        IWbemLocator* locator = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemLocator,
                                      reinterpret_cast<void**>(&locator));
        if (FAILED(hr))
            return hr;
        IWbemServices* services = nullptr;
        // This is the local-machine prefix form. The tests below show the simulator also matches
        // the namespace without the prefix and regardless of case.
        BSTR ns = SysAllocString(L"\\\\.\\root\\wmi");
        hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
        SysFreeString(ns);
        locator->Release();
        if (FAILED(hr))
            return hr;
        BSTR name = SysAllocString(L"WmiMonitorBrightness");
        IEnumWbemClassObject* items = nullptr;
        hr = services->CreateInstanceEnum(name, 0, nullptr, &items);
        SysFreeString(name);
        services->Release();
        if (FAILED(hr))
            return hr;
        ULONG returned = 0;
        // Asks for one object. A hung provider makes Next return WBEM_S_TIMEDOUT once timeout
        // milliseconds have passed, with *object still null, so the result code alone tells
        // whether an object came.
        hr = items->Next(timeout, 1, object, &returned);
        items->Release();
        return hr;
    }
    // Copies the Level array into a vector, reading from index 0 up to the upper bound. If Get
    // fails the result is empty. Because upper starts at -1, a failed bound query also gives an
    // empty vector instead of a read. VariantClear frees the array that Get allocated.
    static std::vector<BYTE> Levels(IWbemClassObject* object) {
        VARIANT v;
        std::vector<BYTE> out;
        if (FAILED(object->Get(L"Level", 0, &v, nullptr, nullptr)))
            return out;
        LONG upper = -1;
        SafeArrayGetUBound(v.parray, 1, &upper);
        for (LONG i = 0; i <= upper; ++i) {
            BYTE b = 0;
            SafeArrayGetElement(v.parray, &i, &b);
            out.push_back(b);
        }
        VariantClear(&v);
        return out;
    }
};

// The instance mirrors the PanelBrightness given: CurrentBrightness comes back as a byte (read
// through bVal), and Level as the byte array {5, 20, 40, 100}.
TEST_F(Wmi, BrightnessComesFromThePanel) {
    sim::PanelBrightness panel;
    panel.current = 40;
    panel.levels = {5, 20, 40, 100};
    sim::SetPanelBrightness(panel);
    IWbemClassObject* object = nullptr;
    ASSERT_EQ(WBEM_S_NO_ERROR, Brightness(&object));
    VARIANT current;
    ASSERT_EQ(WBEM_S_NO_ERROR, object->Get(L"CurrentBrightness", 0, &current, nullptr, nullptr));
    EXPECT_EQ(40, current.bVal);
    EXPECT_EQ((std::vector<BYTE>{5, 20, 40, 100}), Levels(object));
    object->Release();
}

// With no panel, the chain fails with WBEM_E_NOT_SUPPORTED before any object is produced.
TEST_F(Wmi, NoPanelFailsTheEnumeration) {
    sim::PanelBrightness panel;
    panel.present = false;
    sim::SetPanelBrightness(panel);
    IWbemClassObject* object = nullptr;
    EXPECT_EQ(WBEM_E_NOT_SUPPORTED, Brightness(&object));
    EXPECT_EQ(nullptr, object);
}

TEST_F(Wmi, HungProviderAnswersNothingWithinTheTimeOut) {
    // The rate is set before the wait. GetTickCount64 must then show that at least the full 3000
    // ms timeout passed before Next gave up.
    sim::SetClockRate(1000.0);
    sim::PanelBrightness panel;
    panel.hung = true;
    sim::SetPanelBrightness(panel);
    IWbemClassObject* object = nullptr;
    auto before = GetTickCount64();
    EXPECT_EQ(WBEM_S_TIMEDOUT, Brightness(&object, 3000));
    EXPECT_GE(GetTickCount64() - before, 3000u);
    EXPECT_EQ(nullptr, object);
    // Clearing hung applies to the next enumeration, so the same 3000 ms timeout now yields an
    // object.
    panel.hung = false;
    sim::SetPanelBrightness(panel);
    ASSERT_EQ(WBEM_S_NO_ERROR, Brightness(&object, 3000));
    object->Release();
}

TEST_F(Wmi, AnyClassCanBeMadeHungAndItsEnumerationWaitsForTheProvider) {
    sim::SetClockRate(1000.0);
    // The class is set hung with the prefixed upper-case namespace and a lower-case class name,
    // and cleared later with the plain forms. Both refer to the same class, so names compare
    // without case and with or without the local prefix.
    sim::SetWmiClassHung(L"\\\\.\\ROOT\\WMI", L"wmimonitorbrightness", true);
    IWbemClassObject* object = nullptr;
    auto before = GetTickCount64();
    EXPECT_EQ(WBEM_S_TIMEDOUT, Brightness(&object, 3000));
    EXPECT_GE(GetTickCount64() - before, 3000u);
    EXPECT_EQ(nullptr, object);
    sim::SetWmiClassHung(L"root\\wmi", L"WmiMonitorBrightness", false);
    ASSERT_EQ(WBEM_S_NO_ERROR, Brightness(&object, 3000));
    object->Release();
}

TEST_F(Wmi, EachStepCanBeMadeToFail) {
    for (const char* step : {"CoCreateInstance", "IWbemLocator::ConnectServer",
                             "IWbemServices::CreateInstanceEnum", "IEnumWbemClassObject::Next"}) {
        // Each step's failure is armed for one call and used up by that call, so the next loop
        // pass fails only at its own step. Brightness returns the code unchanged and object stays
        // null.
        sim::FailCall(step, 1, WBEM_E_ACCESS_DENIED);
        IWbemClassObject* object = nullptr;
        EXPECT_EQ(WBEM_E_ACCESS_DENIED, Brightness(&object)) << step;
        EXPECT_EQ(nullptr, object) << step;
    }
}

TEST_F(Wmi, MachineNamespacesIncludeTheBiosNamespace) {
    IWbemLocator* locator = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                     reinterpret_cast<void**>(&locator)));
    struct Case {
        const wchar_t* ns;
        HRESULT hr;
    };
    // The backslash, forward-slash and lower-case forms of the same namespace all connect. A
    // remote machine name fails with the Win32-derived code. root\qv, the parent of the BIOS
    // namespace, is not a namespace itself.
    for (Case c : {Case{L"root\\QV\\InstrumentedBIOS", WBEM_S_NO_ERROR},
                   Case{L"//./root/qv/instrumentedbios", WBEM_S_NO_ERROR},
                   Case{L"\\\\otherbox\\root\\wmi", HRESULT_FROM_WIN32(1722)},
                   Case{L"root\\qv", WBEM_E_INVALID_NAMESPACE}}) {
        IWbemServices* services = nullptr;
        BSTR ns = SysAllocString(c.ns);
        EXPECT_EQ(c.hr, locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services))
            << c.ns;
        SysFreeString(ns);
        // ConnectServer sets services only on success, so it is released only then.
        if (services)
            services->Release();
    }
    locator->Release();
}

TEST_F(Wmi, NamespacesCanBeAbsentOrFailAndConnectionsAreCounted) {
    IWbemLocator* locator = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                     reinterpret_cast<void**>(&locator)));
    // Connects and drops the services at once, so only the result and the simulator's record of
    // the attempt remain.
    auto connect = [locator](const wchar_t* path, LONG flags) {
        IWbemServices* services = nullptr;
        BSTR ns = SysAllocString(path);
        HRESULT hr =
            locator->ConnectServer(ns, nullptr, nullptr, nullptr, flags, nullptr, nullptr, &services);
        SysFreeString(ns);
        if (services)
            services->Release();
        return hr;
    };
    // Marking the namespace absent makes even a WBEM_FLAG_CONNECT_USE_MAX_WAIT connect fail with
    // WBEM_E_INVALID_NAMESPACE. The failure set on the prefixed cimv2 path also applies to the
    // plain path used below.
    sim::SetWmiNamespacePresent(L"root\\qv\\instrumentedbios", false);
    sim::SetWmiConnectFailure(L"\\\\.\\root\\cimv2", 0x80041003u);
    EXPECT_EQ(connect(L"\\\\.\\root\\qv\\instrumentedbios", WBEM_FLAG_CONNECT_USE_MAX_WAIT),
              WBEM_E_INVALID_NAMESPACE);
    EXPECT_EQ(connect(L"root\\cimv2", 0), static_cast<HRESULT>(0x80041003u));
    EXPECT_EQ(connect(L"root\\wmi", 0), WBEM_S_NO_ERROR);
    sim::SetWmiNamespacePresent(L"root\\qv\\instrumentedbios", true);
    sim::SetWmiConnectFailure(L"root\\cimv2", std::nullopt);
    EXPECT_EQ(connect(L"root\\qv\\instrumentedbios", 0), WBEM_S_NO_ERROR);
    EXPECT_EQ(connect(L"root\\cimv2", 0), WBEM_S_NO_ERROR);

    // Every ConnectServer attempt is recorded in order, failed ones included, which gives the five
    // connects above. The namespace is stored without the local prefix, the flags as passed and
    // the HRESULT as an unsigned value.
    const std::vector<sim::WmiConnection> seen = sim::WmiConnections();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].nameSpace, L"root\\qv\\instrumentedbios");
    EXPECT_EQ(seen[0].flags, WBEM_FLAG_CONNECT_USE_MAX_WAIT);
    EXPECT_EQ(seen[0].result, static_cast<std::uint32_t>(WBEM_E_INVALID_NAMESPACE));
    EXPECT_EQ(seen[1].result, 0x80041003u);
    // cimv2 counts both its failed connect and its later successful one; wmi counts its single
    // connect.
    EXPECT_EQ(sim::WmiConnectionCount(L"root\\cimv2"), 2u);
    EXPECT_EQ(sim::WmiConnectionCount(L"root\\wmi"), 1u);

    // Forgetting the record keeps what was set about the namespaces.
    sim::SetWmiConnectFailure(L"root\\wmi", 0x80041003u);
    // This empties the record only: the failure set just above still applies, and the count
    // restarts from the new connect.
    sim::ClearWmiConnections();
    EXPECT_TRUE(sim::WmiConnections().empty());
    EXPECT_EQ(connect(L"root\\wmi", 0), static_cast<HRESULT>(0x80041003u));
    EXPECT_EQ(sim::WmiConnectionCount(L"root\\wmi"), 1u);
    locator->Release();
}

} // namespace
