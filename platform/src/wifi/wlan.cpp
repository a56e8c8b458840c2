// Native Wi-Fi: the machine's WLAN service, its client handles and the radio state of its adapters.
#include <windows.h>
#include <wlanapi.h>

#include "text/casing.h"
#include "wifi/wlan_adapters.h"

#include <qvmodule.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/wifi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace {

struct Phy {
    sim::WifiPhy state;
    std::uint32_t refusal = 0;
    std::optional<std::uint32_t> pendingSoftware; // a set not yet seen by queries
    unsigned pendingQueries = 0;                  // queries still answering the old state
};

struct Adapter {
    std::wstring deviceInstanceId;
    GUID interfaceGuid{};
    std::wstring description;
    std::vector<Phy> phys;
    unsigned settling = 0;
};

struct Wlan {
    std::mutex lock;
    bool running = true;
    std::vector<Adapter> adapters;
    std::set<std::uintptr_t> handles;
    std::uintptr_t nextHandle = 0x5100;
    std::set<void*> buffers;
    std::vector<sim::WifiSet> sets;

    void Reset() {
        running = true;
        adapters.clear();
        handles.clear();
        for (void* b : buffers)
            std::free(b);
        buffers.clear();
        sets.clear();
    }
    Adapter* Find(const GUID& guid) {
        auto it = std::find_if(adapters.begin(), adapters.end(),
                               [&](const Adapter& a) { return a.interfaceGuid == guid; });
        return it == adapters.end() ? nullptr : &*it;
    }
    // An adapter that the service lists now: its device is present and enabled.
    Adapter* FindListed(const GUID& guid) {
        Adapter* a = Find(guid);
        return a && sim::DeviceEnabled(a->deviceInstanceId) ? a : nullptr;
    }
    void* Allocate(std::size_t size) {
        void* b = std::calloc(1, size);
        if (b)
            buffers.insert(b);
        return b;
    }
    // The adapter whose radio state a call on a client handle asks for; 0 when the call may go on.
    DWORD RadioStateOf(HANDLE handle, const GUID& guid, WLAN_INTF_OPCODE opcode, Adapter** adapter) {
        if (DWORD error = CheckHandle(handle))
            return error;
        if (opcode != wlan_intf_opcode_radio_state)
            return ERROR_NOT_SUPPORTED;
        *adapter = FindListed(guid);
        return *adapter ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    }
    // The checks every call on a client handle makes; 0 when it may go on.
    DWORD CheckHandle(HANDLE handle) const {
        if (!handles.count(reinterpret_cast<std::uintptr_t>(handle)))
            return ERROR_INVALID_HANDLE;
        return running ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE;
    }
};

Wlan& TheWlan() {
    static Wlan* wlan = [] {
        auto* w = new Wlan;
        sim::detail::OnMachineReset([w] {
            std::lock_guard guard(w->lock);
            w->Reset();
        });
        return w;
    }();
    return *wlan;
}

// Advances the settling of pending sets by one query of the adapter.
void CountQuery(Adapter& adapter) {
    for (Phy& phy : adapter.phys) {
        if (!phy.pendingSoftware)
            continue;
        if (phy.pendingQueries == 0) {
            phy.state.software = *phy.pendingSoftware;
            phy.pendingSoftware.reset();
        } else if (phy.pendingQueries != sim::kNeverSettles) {
            --phy.pendingQueries;
        }
    }
}

} // namespace

namespace qvp::wifi {

std::optional<GUID> AdapterGuidOf(const std::wstring& deviceInstanceId) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    for (const Adapter& a : w.adapters)
        if (qvp::CompareNoCase(a.deviceInstanceId, deviceInstanceId) == 0)
            return a.interfaceGuid;
    return std::nullopt;
}

} // namespace qvp::wifi

namespace sim {

void SetWlanServiceRunning(bool running) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    w.running = running;
}

bool AddWifiAdapter(const WifiAdapter& adapter) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    if (w.Find(adapter.interfaceGuid))
        return false;
    Adapter a{adapter.deviceInstanceId, adapter.interfaceGuid, adapter.description, {}, 0};
    for (const WifiPhy& p : adapter.phys)
        a.phys.push_back(Phy{p, 0, std::nullopt, 0});
    w.adapters.push_back(std::move(a));
    return true;
}

bool RemoveWifiAdapter(const GUID& interfaceGuid) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    auto before = w.adapters.size();
    std::erase_if(w.adapters, [&](const Adapter& a) { return a.interfaceGuid == interfaceGuid; });
    return w.adapters.size() != before;
}

bool SetWifiRadioState(const GUID& interfaceGuid, unsigned phyIndex, std::uint32_t software,
                       std::uint32_t hardware) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    Adapter* a = w.Find(interfaceGuid);
    if (!a || phyIndex >= a->phys.size())
        return false;
    Phy& phy = a->phys[phyIndex];
    phy.state = WifiPhy{software, hardware};
    phy.pendingSoftware.reset();
    return true;
}

std::vector<WifiPhy> WifiRadioState(const GUID& interfaceGuid) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    std::vector<WifiPhy> states;
    if (Adapter* a = w.Find(interfaceGuid))
        for (const Phy& p : a->phys)
            states.push_back(p.state);
    return states;
}

bool SetWifiPhyRefusesSets(const GUID& interfaceGuid, unsigned phyIndex, std::uint32_t error) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    Adapter* a = w.Find(interfaceGuid);
    if (!a || phyIndex >= a->phys.size())
        return false;
    a->phys[phyIndex].refusal = error;
    return true;
}

bool SetWifiSetSettling(const GUID& interfaceGuid, unsigned queries) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    Adapter* a = w.Find(interfaceGuid);
    if (!a)
        return false;
    a->settling = queries;
    return true;
}

std::vector<WifiSet> WifiSets() {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    return w.sets;
}

std::size_t OpenWlanHandleCount() {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    return w.handles.size();
}

std::size_t OutstandingWlanBuffers() {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    return w.buffers.size();
}

} // namespace sim

extern "C" {

DWORD WINAPI WlanOpenHandle(DWORD dwClientVersion, PVOID pReserved, PDWORD pdwNegotiatedVersion,
                            PHANDLE phClientHandle) {
    if (auto code = sim::detail::Fault("WlanOpenHandle"))
        return *code;
    if (pReserved || !pdwNegotiatedVersion || !phClientHandle ||
        (dwClientVersion != WLAN_API_VERSION_1_0 && dwClientVersion != WLAN_API_VERSION_2_0))
        return ERROR_INVALID_PARAMETER;
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    if (!w.running)
        return ERROR_SERVICE_NOT_ACTIVE;
    std::uintptr_t handle = w.nextHandle;
    w.nextHandle += 4;
    w.handles.insert(handle);
    *pdwNegotiatedVersion = dwClientVersion;
    *phClientHandle = reinterpret_cast<HANDLE>(handle);
    return ERROR_SUCCESS;
}

DWORD WINAPI WlanCloseHandle(HANDLE hClientHandle, PVOID pReserved) {
    if (pReserved)
        return ERROR_INVALID_PARAMETER;
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    return w.handles.erase(reinterpret_cast<std::uintptr_t>(hClientHandle)) ? ERROR_SUCCESS
                                                                            : ERROR_INVALID_HANDLE;
}

DWORD WINAPI WlanEnumInterfaces(HANDLE hClientHandle, PVOID pReserved,
                                PWLAN_INTERFACE_INFO_LIST* ppInterfaceList) {
    if (auto code = sim::detail::Fault("WlanEnumInterfaces"))
        return *code;
    if (pReserved || !ppInterfaceList)
        return ERROR_INVALID_PARAMETER;
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    if (DWORD error = w.CheckHandle(hClientHandle))
        return error;
    std::vector<const Adapter*> listed;
    for (const Adapter& a : w.adapters)
        if (sim::DeviceEnabled(a.deviceInstanceId))
            listed.push_back(&a);
    std::size_t size = offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) +
                       std::max<std::size_t>(listed.size(), 1) * sizeof(WLAN_INTERFACE_INFO);
    auto* list = static_cast<PWLAN_INTERFACE_INFO_LIST>(w.Allocate(size));
    if (!list)
        return ERROR_NOT_ENOUGH_MEMORY;
    list->dwNumberOfItems = static_cast<DWORD>(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
        info.InterfaceGuid = listed[i]->interfaceGuid;
        std::wstring text = listed[i]->description.substr(0, WLAN_MAX_NAME_LENGTH - 1);
        std::copy(text.begin(), text.end(), info.strInterfaceDescription);
        info.isState = wlan_interface_state_disconnected;
    }
    *ppInterfaceList = list;
    return ERROR_SUCCESS;
}

DWORD WINAPI WlanQueryInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode,
                                PVOID pReserved, PDWORD pdwDataSize, PVOID* ppData,
                                PWLAN_OPCODE_VALUE_TYPE pWlanOpcodeValueType) {
    if (auto code = sim::detail::Fault("WlanQueryInterface"))
        return *code;
    if (pReserved || !pInterfaceGuid || !pdwDataSize || !ppData)
        return ERROR_INVALID_PARAMETER;
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    Adapter* a = nullptr;
    if (DWORD error = w.RadioStateOf(hClientHandle, *pInterfaceGuid, OpCode, &a))
        return error;
    CountQuery(*a);
    auto* state = static_cast<PWLAN_RADIO_STATE>(w.Allocate(sizeof(WLAN_RADIO_STATE)));
    if (!state)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The count is the adapter's own; the record holds the first WLAN_MAX_PHY_INDEX of them.
    state->dwNumberOfPhys = static_cast<DWORD>(a->phys.size());
    for (DWORD i = 0; i < std::min<DWORD>(state->dwNumberOfPhys, WLAN_MAX_PHY_INDEX); ++i) {
        state->PhyRadioState[i].dwPhyIndex = i;
        state->PhyRadioState[i].dot11SoftwareRadioState =
            static_cast<DOT11_RADIO_STATE>(a->phys[i].state.software);
        state->PhyRadioState[i].dot11HardwareRadioState =
            static_cast<DOT11_RADIO_STATE>(a->phys[i].state.hardware);
    }
    *pdwDataSize = sizeof(WLAN_RADIO_STATE);
    *ppData = state;
    if (pWlanOpcodeValueType)
        *pWlanOpcodeValueType = wlan_opcode_value_type_set_by_user;
    return ERROR_SUCCESS;
}

DWORD WINAPI WlanSetInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode,
                              DWORD dwDataSize, const PVOID pData, PVOID pReserved) {
    if (auto code = sim::detail::Fault("WlanSetInterface"))
        return *code;
    if (pReserved || !pInterfaceGuid || !pData)
        return ERROR_INVALID_PARAMETER;
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    Adapter* a = nullptr;
    if (DWORD error = w.RadioStateOf(hClientHandle, *pInterfaceGuid, OpCode, &a))
        return error;
    if (dwDataSize != sizeof(WLAN_PHY_RADIO_STATE))
        return ERROR_INVALID_PARAMETER;
    WLAN_PHY_RADIO_STATE requested;
    std::memcpy(&requested, pData, sizeof(requested));
    if (requested.dwPhyIndex >= a->phys.size() ||
        (requested.dot11SoftwareRadioState != dot11_radio_state_on &&
         requested.dot11SoftwareRadioState != dot11_radio_state_off))
        return ERROR_INVALID_PARAMETER;
    Phy& phy = a->phys[requested.dwPhyIndex];
    DWORD result = phy.refusal;
    if (result == ERROR_SUCCESS) {
        if (a->settling == 0) {
            phy.state.software = requested.dot11SoftwareRadioState;
            phy.pendingSoftware.reset();
        } else {
            phy.pendingSoftware = requested.dot11SoftwareRadioState;
            phy.pendingQueries = a->settling;
        }
    }
    w.sets.push_back(sim::WifiSet{*pInterfaceGuid, requested.dwPhyIndex,
                                  static_cast<std::uint32_t>(requested.dot11SoftwareRadioState), result,
                                  sim::detail::StampRecord()});
    return result;
}

VOID WINAPI WlanFreeMemory(PVOID pMemory) {
    if (!pMemory)
        return;
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    if (w.buffers.erase(pMemory))
        std::free(pMemory);
}

} // extern "C"

namespace {

const bool g_wlanapi = [] {
    qvp::RegisterBuiltinModule(L"wlanapi.dll", {qvp::Export("WlanOpenHandle", &WlanOpenHandle),
                                                qvp::Export("WlanCloseHandle", &WlanCloseHandle),
                                                qvp::Export("WlanEnumInterfaces", &WlanEnumInterfaces),
                                                qvp::Export("WlanQueryInterface", &WlanQueryInterface),
                                                qvp::Export("WlanSetInterface", &WlanSetInterface),
                                                qvp::Export("WlanFreeMemory", &WlanFreeMemory)});
    return true;
}();

} // namespace
