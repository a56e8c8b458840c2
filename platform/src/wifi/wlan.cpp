// Native Wi-Fi: the machine's WLAN service, its client handles and the radio state of its adapters.
#include <windows.h>
#include <ndisguid.h>
#include <wlanapi.h>

#include "text/casing.h"
#include "text/guid_text.h"
#include "devices/device_nodes.h"
#include "process/context.h"
#include "wifi/wlan_adapters.h"

#include <qvguid.h>
#include <qvmodule.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/wifi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace {

// One radio of an adapter. A refusal that is not 0 is the error WlanSetInterface answers instead
// of applying a set. CountQuery applies pendingSoftware once pendingQueries reaches 0.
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
    // How many queries a set keeps answering the old state; 0 applies sets at once.
    unsigned settling = 0;
};

// A radio-state notice queued for a client.
struct Notice {
    // The values are copied at queue time, so later changes to the adapter do not alter a queued
    // notice.
    GUID interfaceGuid;
    WLAN_PHY_RADIO_STATE state;
};

// A client's notification registration and its delivery: one notice at a time, on a thread of the
// registering process (the WLAN service hands its notices to a thread of the client's own process, whose
// implicit multithreaded apartment the callback may use).
struct Client {
    DWORD source = WLAN_NOTIFICATION_SOURCE_NONE;
    WLAN_NOTIFICATION_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    std::shared_ptr<qvp::ProcessContext> process; // the registering process (null: the first process)
    std::deque<Notice> queue;
    bool running = false;         // a delivery thread works through the queue
    bool inFlight = false;        // a callback runs (or is held before it runs)
    std::thread::id deliveringOn; // the thread of the callback in flight
};

struct Wlan {
    std::mutex lock;
    std::condition_variable changed; // a delivery ended or a hold changed
    // The service state. When it is false, CheckHandle refuses every client handle and
    // WlanOpenHandle opens none.
    bool running = true;
    std::vector<Adapter> adapters;
    std::set<std::uintptr_t> handles;
    // Handles step by 4 from here. Reset leaves this counter alone, so handles from before a
    // machine reset are not handed out again.
    std::uintptr_t nextHandle = 0x5100;
    // Every block from Allocate until WlanFreeMemory or Reset frees it.
    std::set<void*> buffers;
    // One record per WlanSetInterface call that passed validation, including refused ones.
    std::vector<sim::WifiSet> sets;
    std::map<std::uintptr_t, std::shared_ptr<Client>> clients; // registered (or delivering) clients
    bool holdNotifications = false;
    // Delivery threads now waiting in Deliver for holdNotifications to clear.
    std::size_t heldNotifications = 0;
    // Rises by one per notice queued and falls when a notice is delivered, skipped or dropped;
    // WaitForWlanNotifications waits for it to reach 0.
    std::size_t busy = 0; // notices queued or in flight

    void Reset() {
        running = true;
        // Clearing callback, source and queue on each client before dropping it means a delivery
        // thread that still holds the client finds nothing more to run.
        for (auto& [handle, client] : clients) {
            client->source = WLAN_NOTIFICATION_SOURCE_NONE;
            client->callback = nullptr;
            client->queue.clear();
        }
        clients.clear();
        holdNotifications = false;
        // Wakes delivery threads held for notifications, since holdNotifications is now false.
        changed.notify_all();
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
        // A present adapter whose device is disabled is treated as absent.
        return a && sim::DeviceEnabled(a->deviceInstanceId) ? a : nullptr;
    }
    void* Allocate(std::size_t size) {
        // calloc zeroes the block, so text copied in without a terminator still ends inside it.
        void* b = std::calloc(1, size);
        if (b)
            buffers.insert(b);
        return b;
    }
    // The adapter whose radio state a call on a client handle asks for; 0 when the call may go on.
    DWORD RadioStateOf(HANDLE handle, const GUID& guid, WLAN_INTF_OPCODE opcode, Adapter** adapter) {
        // Checks run in a fixed order: handle, then opcode, then adapter. For example, a disabled
        // adapter with a good handle answers ERROR_NOT_FOUND.
        if (DWORD error = CheckHandle(handle))
            return error;
        if (opcode != wlan_intf_opcode_radio_state)
            return ERROR_NOT_SUPPORTED;
        *adapter = FindListed(guid);
        return *adapter ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    }
    // The checks every call on a client handle makes; 0 when it may go on.
    DWORD CheckHandle(HANDLE handle) const {
        // An unknown handle answers ERROR_INVALID_HANDLE even while the service is stopped.
        if (!handles.count(reinterpret_cast<std::uintptr_t>(handle)))
            return ERROR_INVALID_HANDLE;
        return running ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE;
    }
};

Wlan& TheWlan() {
    // Created on first use, and the reset hook is registered then, only once.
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

// Declared ahead because CountQuery queues notices.
void NotifyRadioStateLocked(Wlan& w, const Adapter& a, unsigned phyIndex);

// Declared ahead because SetWlanExportHidden calls it.
void RegisterWlanExports(const std::string& hidden);

// Advances the settling of pending sets by one query of the adapter.
void CountQuery(Adapter& adapter) {
    // Called with the lock held, before a query builds its answer. Example: settling 2 gives
    // pendingQueries 2; queries one and two count it down to 0, and query three applies the set
    // and reports the new state.
    for (Phy& phy : adapter.phys) {
        if (!phy.pendingSoftware)
            continue;
        if (phy.pendingQueries == 0) {
            const bool changed = phy.state.software != *phy.pendingSoftware;
            phy.state.software = *phy.pendingSoftware;
            phy.pendingSoftware.reset();
            // A notice goes out only when the applied value differs from the current one. The PHY
            // index comes from the element's position in phys.
            if (changed)
                NotifyRadioStateLocked(TheWlan(), adapter, static_cast<unsigned>(&phy - adapter.phys.data()));
        } else if (phy.pendingQueries != sim::kNeverSettles) {
            --phy.pendingQueries;
        }
    }
}

// A client's delivery thread: works through its queue, one callback at a time, as a thread of the client's
// process.
void Deliver(std::uintptr_t handle, std::shared_ptr<Client> client) {
    Wlan& w = TheWlan();
    std::unique_lock lock(w.lock);
    while (!client->queue.empty()) {
        Notice notice = client->queue.front();
        client->queue.pop_front();
        // Callback, context and process are read under the lock for each notice, so a
        // re-registration takes effect from the next notice on.
        WLAN_NOTIFICATION_CALLBACK callback = client->callback;
        PVOID context = client->context;
        std::shared_ptr<qvp::ProcessContext> process = client->process;
        // The client was unregistered or lost MSM after this notice was queued. The notice is
        // dropped but still taken off busy.
        if (!callback || !(client->source & WLAN_NOTIFICATION_SOURCE_MSM)) {
            --w.busy;
            continue;
        }
        // inFlight is set before any hold, so EndRegistrationLocked also waits for a notice that
        // is held.
        client->inFlight = true;
        client->deliveringOn = std::this_thread::get_id();
        if (w.holdNotifications) {
            // The count and notify_all let WaitForHeldWlanNotification see this thread arrive at
            // the hold.
            ++w.heldNotifications;
            w.changed.notify_all();
            w.changed.wait(lock, [&] { return !w.holdNotifications; });
            --w.heldNotifications;
        }
        // The lock is released around the callback, so the callback may call WLAN functions
        // without deadlocking. EndRegistrationLocked catches the calls that would wait on the
        // callback itself.
        lock.unlock();
        WLAN_NOTIFICATION_DATA data{WLAN_NOTIFICATION_SOURCE_MSM, wlan_notification_msm_radio_state_change,
                                    notice.interfaceGuid, sizeof(WLAN_PHY_RADIO_STATE), &notice.state};
        // The callback runs as the registering process. The process is cleared afterwards, so it
        // does not stay on this thread.
        qvp::SetCurrentProcess(std::move(process));
        callback(&data, context);
        qvp::SetCurrentProcess(nullptr);
        lock.lock();
        client->inFlight = false;
        client->deliveringOn = std::thread::id();
        --w.busy;
        // Wakes EndRegistrationLocked, which waits for inFlight to clear, and
        // WaitForWlanNotifications, which waits for busy to reach 0.
        w.changed.notify_all();
    }
    // Set while the lock is still held, so a notice queued after the loop ends sees running false
    // and starts a new thread rather than being stranded.
    client->running = false;
    (void)handle;
}

// Sends the radio state of one PHY of a listed adapter to every MSM client. Called with the lock held.
void NotifyRadioStateLocked(Wlan& w, const Adapter& a, unsigned phyIndex) {
    // A disabled adapter sends nothing.
    if (!sim::DeviceEnabled(a.deviceInstanceId))
        return;
    const Phy& phy = a.phys[phyIndex];
    Notice notice{a.interfaceGuid,
                  WLAN_PHY_RADIO_STATE{phyIndex, static_cast<DOT11_RADIO_STATE>(phy.state.software),
                                       static_cast<DOT11_RADIO_STATE>(phy.state.hardware)}};
    for (auto& [handle, client] : w.clients) {
        if (!(client->source & WLAN_NOTIFICATION_SOURCE_MSM) || !client->callback)
            continue;
        client->queue.push_back(notice);
        ++w.busy;
        // One delivery thread per client at a time. It needs the lock the caller holds, so it
        // starts working only after the caller releases it.
        if (!client->running) {
            client->running = true;
            std::thread(Deliver, handle, client).detach();
        }
    }
}

// Ends a client's registration and waits for its notification in flight. A wait from inside that
// notification's own callback never ends on Windows: the process ends here instead. Called with the lock.
void EndRegistrationLocked(Wlan& w, std::unique_lock<std::mutex>& lock, std::uintptr_t handle) {
    auto it = w.clients.find(handle);
    if (it == w.clients.end())
        return;
    std::shared_ptr<Client> client = it->second;
    // A wait on the calling thread's own callback could never end, so the process is ended
    // instead.
    if (client->inFlight && client->deliveringOn == std::this_thread::get_id()) {
        std::fprintf(stderr, "WlanRegisterNotification/WlanCloseHandle called inside the client's own "
                             "notification: it never returns; the process ends.\n");
        std::fflush(stderr);
        std::abort();
    }
    client->source = WLAN_NOTIFICATION_SOURCE_NONE;
    client->callback = nullptr;
    // Notices dropped unsent are taken off busy here, because Deliver will never see them.
    w.busy -= client->queue.size();
    client->queue.clear();
    // The local shared_ptr keeps the client alive through the wait after its map entry is gone.
    w.clients.erase(it);
    w.changed.notify_all();
    // Releases the lock until the in-flight callback returns. With nothing in flight it goes on at
    // once.
    w.changed.wait(lock, [&] { return !client->inFlight; });
}

} // namespace

namespace qvp::wifi {

std::optional<GUID> AdapterGuidOf(const std::wstring& deviceInstanceId) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    // Compares device instance IDs without regard to case, and also finds adapters whose device is
    // disabled.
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
    {
        Wlan& w = TheWlan();
        std::lock_guard guard(w.lock);
        // A second adapter with the same interface GUID is refused, and the device tree is not
        // touched.
        if (w.Find(adapter.interfaceGuid))
            return false;
        Adapter a{adapter.deviceInstanceId, adapter.interfaceGuid, adapter.description, {}, 0};
        for (const WifiPhy& p : adapter.phys)
            a.phys.push_back(Phy{p, 0, std::nullopt, 0});
        w.adapters.push_back(std::move(a));
    }
    // The network adapter's interface carries the adapter's GUID as its reference (outside the WLAN lock:
    // the tree's lock is taken after it elsewhere).
    qvp::devices::SetInterfaceReference(adapter.deviceInstanceId, GUID_NDIS_LAN_CLASS,
                                        qvp::GuidText(adapter.interfaceGuid));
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
    // Setting both states drops any pending set. A notice goes out only on a change and only when
    // the device is enabled.
    const bool changed = !(phy.state == WifiPhy{software, hardware});
    phy.state = WifiPhy{software, hardware};
    phy.pendingSoftware.reset();
    if (changed)
        NotifyRadioStateLocked(w, *a, phyIndex);
    return true;
}

std::vector<WifiPhy> WifiRadioState(const GUID& interfaceGuid) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    std::vector<WifiPhy> states;
    // An unknown GUID answers an empty list.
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

std::size_t WlanNotificationRegistrationCount() {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    // Counts only clients that are still registered for some source.
    return static_cast<std::size_t>(std::count_if(w.clients.begin(), w.clients.end(), [](const auto& c) {
        return c.second->source != WLAN_NOTIFICATION_SOURCE_NONE;
    }));
}

void HoldWlanNotifications(bool hold) {
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    // Releasing the hold wakes every delivery thread held in Deliver.
    w.holdNotifications = hold;
    w.changed.notify_all();
}

bool WaitForHeldWlanNotification(std::chrono::milliseconds timeout) {
    Wlan& w = TheWlan();
    std::unique_lock lock(w.lock);
    // True as soon as at least one delivery thread waits at the hold. False when the timeout
    // passes first.
    return w.changed.wait_for(lock, timeout, [&] { return w.heldNotifications > 0; });
}

bool WaitForWlanNotifications(std::chrono::milliseconds timeout) {
    Wlan& w = TheWlan();
    std::unique_lock lock(w.lock);
    return w.changed.wait_for(lock, timeout, [&] { return w.busy == 0; });
}

void SetWlanExportHidden(const std::string& name, bool hidden) {
    // Re-registers every export, so at most one is hidden at a time, and hidden false brings all
    // of them back whatever the name.
    RegisterWlanExports(hidden ? name : std::string());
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
    // An injected fault answers before the arguments are checked.
    if (auto code = sim::detail::Fault("WlanOpenHandle"))
        return *code;
    if (pReserved || !pdwNegotiatedVersion || !phClientHandle ||
        (dwClientVersion != WLAN_API_VERSION_1_0 && dwClientVersion != WLAN_API_VERSION_2_0))
        return ERROR_INVALID_PARAMETER;
    Wlan& w = TheWlan();
    std::lock_guard guard(w.lock);
    // With the service stopped, no handle is opened and nothing is written to the out parameters.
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
    // Closing skips CheckHandle, so a handle can be closed while the service is stopped.
    if (pReserved)
        return ERROR_INVALID_PARAMETER;
    Wlan& w = TheWlan();
    std::unique_lock lock(w.lock);
    const auto handle = reinterpret_cast<std::uintptr_t>(hClientHandle);
    if (!w.handles.count(handle))
        return ERROR_INVALID_HANDLE;
    // May release the lock while it waits for this client's callback in flight. The handle stays
    // valid until that callback ends.
    EndRegistrationLocked(w, lock, handle);
    w.handles.erase(handle);
    return ERROR_SUCCESS;
}

DWORD WINAPI WlanRegisterNotification(HANDLE hClientHandle, DWORD dwNotifSource, BOOL bIgnoreDuplicate,
                                      WLAN_NOTIFICATION_CALLBACK funcCallback, PVOID pCallbackContext,
                                      PVOID pReserved, PDWORD pdwPrevNotifSource) {
    if (auto code = sim::detail::Fault("WlanRegisterNotification"))
        return *code;
    (void)bIgnoreDuplicate;
    // Unknown source bits are refused. A null callback is accepted only with
    // WLAN_NOTIFICATION_SOURCE_NONE.
    if (pReserved || (dwNotifSource & ~static_cast<DWORD>(WLAN_NOTIFICATION_SOURCE_ALL)) ||
        (dwNotifSource != WLAN_NOTIFICATION_SOURCE_NONE && !funcCallback))
        return ERROR_INVALID_PARAMETER;
    Wlan& w = TheWlan();
    std::unique_lock lock(w.lock);
    const auto handle = reinterpret_cast<std::uintptr_t>(hClientHandle);
    if (DWORD error = w.CheckHandle(hClientHandle))
        return error;
    auto it = w.clients.find(handle);
    // The previous source is reported before any change, including when the call unregisters.
    if (pdwPrevNotifSource)
        *pdwPrevNotifSource = it == w.clients.end() ? WLAN_NOTIFICATION_SOURCE_NONE : it->second->source;
    if (dwNotifSource == WLAN_NOTIFICATION_SOURCE_NONE) {
        EndRegistrationLocked(w, lock, handle);
        return ERROR_SUCCESS;
    }
    // Re-registration reuses the same Client, so notices already queued go to the new callback and
    // context.
    std::shared_ptr<Client>& client = w.clients[handle];
    if (!client)
        client = std::make_shared<Client>();
    client->source = dwNotifSource;
    client->callback = funcCallback;
    client->context = pCallbackContext;
    // Captured now, so later deliveries run as the process that registered.
    client->process = qvp::CurrentProcess();
    return ERROR_SUCCESS;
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
    // Room for at least one entry is allocated even when no adapter is listed. The count is still
    // 0 then.
    std::size_t size = offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) +
                       std::max<std::size_t>(listed.size(), 1) * sizeof(WLAN_INTERFACE_INFO);
    auto* list = static_cast<PWLAN_INTERFACE_INFO_LIST>(w.Allocate(size));
    if (!list)
        return ERROR_NOT_ENOUGH_MEMORY;
    list->dwNumberOfItems = static_cast<DWORD>(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
        info.InterfaceGuid = listed[i]->interfaceGuid;
        // Truncated to WLAN_MAX_NAME_LENGTH - 1 characters, so the zeroed block supplies the
        // terminator.
        std::wstring text = listed[i]->description.substr(0, WLAN_MAX_NAME_LENGTH - 1);
        std::copy(text.begin(), text.end(), info.strInterfaceDescription);
        // Every listed interface reports disconnected.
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
    // The query is counted before the answer is built, so the query that settles a pending set
    // already sees the new state.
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
    // The size is checked only after the handle, opcode and adapter checks, so a bad handle
    // answers ERROR_INVALID_HANDLE whatever the size.
    if (dwDataSize != sizeof(WLAN_PHY_RADIO_STATE))
        return ERROR_INVALID_PARAMETER;
    WLAN_PHY_RADIO_STATE requested;
    std::memcpy(&requested, pData, sizeof(requested));
    // Only on and off are accepted as a software state, and the PHY index must exist on the
    // adapter.
    if (requested.dwPhyIndex >= a->phys.size() ||
        (requested.dot11SoftwareRadioState != dot11_radio_state_on &&
         requested.dot11SoftwareRadioState != dot11_radio_state_off))
        return ERROR_INVALID_PARAMETER;
    Phy& phy = a->phys[requested.dwPhyIndex];
    DWORD result = phy.refusal;
    if (result == ERROR_SUCCESS) {
        // With no settling the set applies at once and clears any pending set. Otherwise it
        // replaces any earlier pending set and restarts the count.
        if (a->settling == 0) {
            const bool changed =
                phy.state.software != static_cast<std::uint32_t>(requested.dot11SoftwareRadioState);
            phy.state.software = requested.dot11SoftwareRadioState;
            if (changed)
                NotifyRadioStateLocked(w, *a, requested.dwPhyIndex);
            phy.pendingSoftware.reset();
        } else {
            phy.pendingSoftware = requested.dot11SoftwareRadioState;
            phy.pendingQueries = a->settling;
        }
    }
    // Refused sets are logged with their error. Calls rejected by the earlier checks are not
    // logged.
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
    // Only blocks made by Allocate are freed. Unknown pointers and second frees are ignored.
    if (w.buffers.erase(pMemory))
        std::free(pMemory);
}

} // extern "C"

namespace {

// Registers every export at static initialisation and again after each machine reset, so a hidden
// export returns after a reset.
const bool g_wlanapi = [] {
    RegisterWlanExports({});
    sim::detail::OnMachineReset([] { RegisterWlanExports({}); });
    return true;
}();

} // namespace

namespace {

// Declares wlanapi.dll's exports; a hidden one is missing (GetProcAddress answers ERROR_PROC_NOT_FOUND).
void RegisterWlanExports(const std::string& hidden) {
    const qvp::BuiltinExport exports[] = {
        qvp::Export("WlanOpenHandle", &WlanOpenHandle),
        qvp::Export("WlanCloseHandle", &WlanCloseHandle),
        qvp::Export("WlanEnumInterfaces", &WlanEnumInterfaces),
        qvp::Export("WlanQueryInterface", &WlanQueryInterface),
        qvp::Export("WlanSetInterface", &WlanSetInterface),
        qvp::Export("WlanFreeMemory", &WlanFreeMemory),
        qvp::Export("WlanRegisterNotification", &WlanRegisterNotification),
    };
    for (const qvp::BuiltinExport& e : exports)
        qvp::RegisterBuiltinModule(L"wlanapi.dll", {{e.name, hidden == e.name ? nullptr : e.proc}});
}

} // namespace
