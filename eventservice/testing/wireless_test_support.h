// Helpers of the wireless tests: a fixture with COM and the interface table, radios of the simulated BIOS,
// installed devices, function-27 tables with the records given, the text of a document's node, a BIOS
// wireless command answering a canned document and a device-interface broadcast.
#pragma once

#include "BIOSWireless2.h"
#include "CommonGIT.h"
#include "VoskPolicy.h"
#include "Wireless.h"

#include <Madxml.h>
#include <sim/bios.h>
#include <sim/devices.h>

#include "qv_test.h"
#include "brenlow_process.h"

#include <windows.h>
#include <dbt.h>
#include <devguid.h>
#include <setupapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wireless_test {

// A fresh machine and process state (the BIOS tests' fixture: COM on the test's thread, no policy value or
// program name read yet, a fresh interface table connected to this machine's WMI), and the BIOS's wireless
// interfaces not yet known.
class WirelessSimTest : public brenlow_test::BrenlowTest {
protected:
    void SetUp() override {
        QVVOSK::Common::CWireless::m_bWireless4Supported.store(QVVOSK::Common::kWirelessSupportUnknown);
        QVVOSK::Common::CWireless::m_bWirelessLegacySupported.store(QVVOSK::Common::kWirelessSupportUnknown);
        BrenlowTest::SetUp();
    }
};

inline sim::BiosRadio MakeRadio(sim::RadioTechnology technology, sim::RadioBus bus, std::uint16_t vendor,
                                std::uint16_t device, std::uint16_t subVendor, std::uint16_t subSystem,
                                std::uint8_t powerSource, std::uint16_t features = 0) {
    sim::BiosRadio radio;
    radio.technology = technology;
    radio.bus = bus;
    radio.vendorId = vendor;
    radio.deviceId = device;
    radio.subVendorId = subVendor;
    radio.subSystemId = subSystem;
    radio.powerSource = powerSource;
    radio.features = features;
    return radio;
}

// A Wireless4 BIOS with these radios, one power source each.
inline void SetRadios(std::vector<sim::BiosRadio> radios, sim::BiosKind kind = sim::BiosKind::Wireless4) {
    sim::BiosSetup bios;
    bios.kind = kind;
    bios.radios = std::move(radios);
    bios.numberOfPowerSources = static_cast<std::uint8_t>(bios.radios.size());
    sim::SetBios(bios);
}

// An installed device with one hardware id, a friendly name and a setup class.
inline sim::Device InstalledDevice(const std::wstring& id, const std::wstring& hardwareId,
                                   const std::wstring& name, const wchar_t* className,
                                   const GUID& classGuid) {
    return std::move(sim::Device(id)
                         .HardwareIds({hardwareId})
                         .FriendlyName(name)
                         .Class(className, classGuid)
                         .InstallState(CM_INSTALL_STATE_INSTALLED));
}

// The text of the node a path selects in a document, or "<none>".
inline std::wstring SelectText(const std::wstring& document, const wchar_t* path) {
    Qv::Shared::CMadXml xml;
    BSTR bstrDocument = SysAllocString(document.c_str());
    EXPECT_EQ(xml.MADLoadXmlFromString(bstrDocument), S_OK);
    SysFreeString(bstrDocument);
    BSTR bstrPath = SysAllocString(path);
    BSTR text = nullptr;
    xml.MADGetTextByXPath(bstrPath, &text);
    SysFreeString(bstrPath);
    std::wstring result = text ? text : L"<none>";
    SysFreeString(text);
    return result;
}

using Bytes = std::vector<BYTE>;

// The SetWirelessStateInput document of the radio service, with the power source and the requested state.
inline std::wstring SetStateInput(const std::wstring& powerSource, const std::wstring& state) {
    return L"<?xml version=\"1.0\" encoding=\"utf-8\"?><SetWirelessStateInput "
           L"xmlns=\"schemas-qv-com.vosk\"><Input>"
           L"<Data>  <PowerSource>" +
           powerSource + L"</PowerSource>  <RequestedState>" + state +
           L"</RequestedState>  </Data></Input></SetWirelessStateInput>";
}

// The inputs of the BIOS writes (command 2) so far.
inline std::vector<Bytes> BiosWrites() {
    std::vector<Bytes> writes;
    for (const sim::BiosCall& call : sim::BiosCalls())
        if (call.command == 2)
            writes.push_back(call.input);
    return writes;
}

// The WMI (software-requested) state of each radio of the BIOS.
inline std::vector<bool> RadioRequests() {
    std::vector<bool> states;
    for (const sim::BiosRadio& radio : sim::Bios().radios)
        states.push_back(radio.wmi);
    return states;
}

// A function-27 table with the records given as {technology, bus, vendor, device, subvendor, subsystem, power
// source, states, features}.
struct W4Record {
    BYTE technology, bus;
    WORD vendor, device, subVendor, subSystem;
    BYTE powerSource, states;
    WORD features;
};

inline void PutWord(Bytes& b, size_t at, WORD w) {
    b[at] = static_cast<BYTE>(w);
    b[at + 1] = static_cast<BYTE>(w >> 8);
}

inline Bytes W4Table(BYTE flags, BYTE powerSources, BYTE n, const std::vector<W4Record>& records) {
    Bytes b(128, 0);
    b[2] = flags;
    b[6] = powerSources;
    b[7] = n;
    for (size_t i = 0; i < records.size() && 16 + 16 * i + 16 <= 128; ++i) {
        const W4Record& r = records[i];
        size_t at = 16 + 16 * i;
        b[at] = r.technology;
        b[at + 1] = r.bus;
        PutWord(b, at + 2, r.vendor);
        PutWord(b, at + 4, r.device);
        PutWord(b, at + 6, r.subVendor);
        PutWord(b, at + 8, r.subSystem);
        b[at + 10] = r.powerSource;
        b[at + 11] = r.states;
        PutWord(b, at + 12, r.features);
    }
    return b;
}

// The BIOS wireless command of the process while the object lives: it answers the canned document (or the
// failure set) and counts the commands it ran. A read can be held at its start, as sim::HoldCall holds a
// platform call: the read is that of a thread the test cannot reach otherwise (a radio notice's, a forced
// event's). A read can also be parked: it waits on flags alone, so that the test orders nothing between the
// parked thread and the others and a data race between them stays visible to ThreadSanitizer.
class CannedBios {
public:
    CannedBios() {
        s_current = this;
        Brenlow::BIOSUtils::SetCommandRunner([](DWORD command, VARIANT* out) {
            CannedBios* self = s_current;
            if (self->m_parkNext.exchange(false, std::memory_order_relaxed)) {
                self->m_parked.store(true, std::memory_order_relaxed);
                while (!self->m_unpark.load(std::memory_order_relaxed))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::unique_lock guard(self->m_lock);
            self->m_commands.push_back(command);
            if (self->m_holdNext) {
                self->m_holdNext = false;
                self->m_held = true;
                self->m_changed.notify_all();
                self->m_changed.wait(guard, [self] { return self->m_released; });
                self->m_held = self->m_released = false;
                self->m_changed.notify_all();
            }
            if (FAILED(self->m_failure))
                return self->m_failure;
            VariantInit(out);
            out->vt = VT_BSTR;
            out->bstrVal = SysAllocString(self->m_document.c_str());
            return S_OK;
        });
    }
    ~CannedBios() {
        UnparkRead();
        ReleaseRead();
        {
            std::unique_lock guard(m_lock);
            m_changed.wait(guard, [this] { return !m_held; });
        }
        Brenlow::BIOSUtils::SetCommandRunner({});
        s_current = nullptr;
    }
    CannedBios(const CannedBios&) = delete;
    CannedBios& operator=(const CannedBios&) = delete;

    void Answer(const std::wstring& document) {
        std::lock_guard guard(m_lock);
        m_document = document;
    }
    void Fail(HRESULT failure) {
        std::lock_guard guard(m_lock);
        m_failure = failure;
    }
    std::vector<DWORD> Commands() {
        std::lock_guard guard(m_lock);
        return m_commands;
    }
    int Reads() { return static_cast<int>(Commands().size()); }

    // The next read waits at its start until ReleaseRead; WaitForHeldRead answers true once it waits
    // (waiting at most `limit`, real time).
    void HoldNextRead() {
        std::lock_guard guard(m_lock);
        m_holdNext = true;
    }
    bool WaitForHeldRead(std::chrono::milliseconds limit) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, limit, [this] { return m_held; });
    }
    void ReleaseRead() {
        std::lock_guard guard(m_lock);
        m_holdNext = false;
        if (m_held)
            m_released = true;
        m_changed.notify_all();
    }

    // The next read parks at its start until UnparkRead; ReadParked answers whether it does.
    void ParkNextRead() { m_parkNext.store(true, std::memory_order_relaxed); }
    bool ReadParked() const { return m_parked.load(std::memory_order_relaxed); }
    void UnparkRead() { m_unpark.store(true, std::memory_order_relaxed); }

private:
    static inline CannedBios* s_current = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::wstring m_document;
    HRESULT m_failure = S_OK;
    std::vector<DWORD> m_commands;
    bool m_holdNext = false, m_held = false, m_released = false;
    std::atomic<bool> m_parkNext{false}, m_parked{false}, m_unpark{false};
};

// A WLAN adapter on PCI as the BIOS's WLAN radio of vendor 8086, device 4229 and subsystem 8086:1111 names
// it, plugged with its network interface.
inline void PlugPciWlan(const std::wstring& id, const GUID& networkInterface) {
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(id)
                                      .HardwareIds({L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086"})
                                      .Description(L"Wireless WiFi Link")
                                      .Class(L"Net", GUID_DEVCLASS_NET)
                                      .Interface(networkInterface)));
}

// A device-interface broadcast as the service receives it, laid out as dbt.h declares it.
inline std::vector<BYTE> InterfaceBlock(const GUID& cls, const std::wstring& name) {
    const size_t bytes = (name.size() + 1) * sizeof(wchar_t);
    std::vector<BYTE> block(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + bytes, 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(block.data());
    b->dbcc_size = static_cast<DWORD>(block.size());
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_classguid = cls;
    std::memcpy(b->dbcc_name, name.c_str(), bytes);
    return block;
}

} // namespace wireless_test
