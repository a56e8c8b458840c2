// Device notifications of a service: registrations by interface class, all classes or handle, and the
// arrival and removal of device interfaces delivered as SERVICE_CONTROL_DEVICEEVENT through its handler.
#include <qv_test.h>
#include <qv_test_service.h>

#include <windows.h>
#include <dbt.h>
#include <devguid.h>
#include <setupapi.h>
#include <sim/clock.h>
#include <sim/devices.h>
#include <sim/process.h>
#include <sim/scenario.h>
#include <sim/services.h>
#include <sim/threads.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Image path the Watcher test service is registered under; the fixture passes it to TestService
// together with ServiceMain.
constexpr const wchar_t* kImage = L"C:\\Program Files\\Qv\\Watcher.exe";
// Interface class the service registers for by class in ServiceMain; both tests' devices expose
// it, and the SetupAPI checks in the first test enumerate it.
const GUID kPorts = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
// Second interface class exposed by the first test's device; no registration names it, so its
// events reach the service only through the all-classes registration.
const GUID kUsb = {0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};

// One device event as Handler copied it, so tests can read it after the broadcast data is gone.
// interfaceClass and name are filled only for device-interface broadcasts and handle only for
// handle broadcasts; deviceType stays 0 when the event came with no data.
struct Event {
    DWORD type;
    GUID interfaceClass;
    std::wstring name;
    DWORD deviceType = 0;
    HANDLE handle = nullptr;
};

// State shared by the test thread, ServiceMain, Handler and SlowWorker, reached by the service
// side through g_seen. ServiceMain stores ports and all before taking lock; the other writes on
// the service side and the tests' reads happen under it.
struct Seen {
    std::mutex lock;
    std::vector<Event> events;
    std::vector<DWORD> registerErrors; // of the refused filters, in order
    // Registration for kPorts by class; Handler releases it on stop.
    HDEVNOTIFY ports = nullptr;
    // Registration made with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES, so it hears every interface
    // class, not only the one in the filter.
    HDEVNOTIFY all = nullptr;
    // The COM port the service watches by handle, and whether it lets go when asked.
    std::wstring port;
    // INVALID_HANDLE_VALUE while no port is open, either because port is empty or because Handler
    // closed it on a query-remove; the stop branch checks it before closing.
    HANDLE portHandle = INVALID_HANDLE_VALUE;
    // Registration against portHandle; Handler resets it to null when it lets go, so the stop
    // branch does not unregister it a second time.
    HDEVNOTIFY portNotify = nullptr;
    // Read by Handler on DBT_DEVICEQUERYREMOVE; ComPortWatch sets it from the test parameter
    // before the service starts.
    bool closeOnQuery = false;
    // A removal starts a worker that records its end a while later (machine time), as a service that hands
    // its device events to a thread of its own does.
    bool startWorker = false;
    // Incremented by SlowWorker under lock, once for each DBT_DEVICEREMOVECOMPLETE delivered while
    // startWorker was set.
    int workersDone = 0;
};
// Points at the fixture's m_seen; SetUp sets it before starting the service, because ServiceMain,
// Handler and SlowWorker have no other way to reach the test's state.
Seen* g_seen = nullptr;
// Status handle returned when ServiceMain registers Handler; Report and every
// RegisterDeviceNotificationW call in ServiceMain use it as the recipient.
SERVICE_STATUS_HANDLE g_status = nullptr;

// Only the running state accepts stop, so the controller can deliver SERVICE_CONTROL_STOP only
// after ServiceMain has reported running; wait hint, checkpoint and exit codes stay zero.
void Report(DWORD state) {
    SERVICE_STATUS status{
        SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

// Sleeps 2000 ms of machine time and then counts itself done, so a scenario step that returned
// before this thread ended would leave workersDone short.
DWORD WINAPI SlowWorker(LPVOID) {
    Sleep(2000);
    std::lock_guard guard(g_seen->lock);
    ++g_seen->workersDone;
    return 0;
}

// Records each SERVICE_CONTROL_DEVICEEVENT in g_seen->events, lets go of the watched port on a
// query-remove when closeOnQuery is set, and on stop releases what ServiceMain set up before
// reporting stopped. It answers NO_ERROR to every control, so whether a removal request goes on
// depends on whether the port handle is still open, as the ComPortWatch tests expect.
DWORD WINAPI Handler(DWORD control, DWORD type, LPVOID data, LPVOID) {
    // Started before the event is recorded and without the lock; each matching registration
    // delivers its own removal, so a port removal seen by the class and the all-classes
    // registrations starts two workers.
    if (control == SERVICE_CONTROL_DEVICEEVENT && type == DBT_DEVICEREMOVECOMPLETE && g_seen->startWorker) {
        if (HANDLE worker = CreateThread(nullptr, 0, &SlowWorker, nullptr, 0, nullptr))
            CloseHandle(worker);
    }
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
        // Fields not filled below keep their defaults: empty class and name, deviceType 0 and a
        // null handle.
        Event e{type, {}, {}};
        if (data) {
            // The header's device type decides which broadcast structure data really is; nothing
            // past the header is read until that type is known.
            e.deviceType = static_cast<DEV_BROADCAST_HDR*>(data)->dbch_devicetype;
            if (e.deviceType == DBT_DEVTYP_DEVICEINTERFACE) {
                auto* b = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
                e.interfaceClass = b->dbcc_classguid;
                e.name = b->dbcc_name;
            } else if (e.deviceType == DBT_DEVTYP_HANDLE) {
                e.handle = static_cast<DEV_BROADCAST_HANDLE*>(data)->dbch_handle;
            }
        }
        // The lock is also held while the port is released, so a reader sees handle and
        // registration either both present or both gone.
        std::lock_guard guard(g_seen->lock);
        g_seen->events.push_back(e);
        if (type == DBT_DEVICEQUERYREMOVE && g_seen->closeOnQuery &&
            g_seen->portHandle != INVALID_HANDLE_VALUE) {
            // Registration and handle are both released, and both fields reset, so the stop branch
            // skips them later.
            UnregisterDeviceNotification(g_seen->portNotify);
            g_seen->portNotify = nullptr;
            CloseHandle(g_seen->portHandle);
            g_seen->portHandle = INVALID_HANDLE_VALUE;
        }
    } else if (control == SERVICE_CONTROL_STOP) {
        // Releases what ServiceMain registered; TearDown then expects the machine to count no live
        // registrations.
        UnregisterDeviceNotification(g_seen->ports);
        UnregisterDeviceNotification(g_seen->all);
        if (g_seen->portNotify)
            UnregisterDeviceNotification(g_seen->portNotify);
        if (g_seen->portHandle != INVALID_HANDLE_VALUE)
            CloseHandle(g_seen->portHandle);
        // Reported last, after every registration and the handle are released.
        Report(SERVICE_STOPPED);
    }
    return NO_ERROR;
}

// Registers Handler, reports running, then registers for kPorts by class and for all classes, plus
// the port's handle when port is set. SetUp waits for those 2 or 3 live registrations. Two more
// filters between them are malformed and expected to be refused; their errors go to registerErrors
// in order.
void WINAPI ServiceMain(DWORD, LPWSTR* argv) {
    g_status = RegisterServiceCtrlHandlerExW(argv[0], &Handler, nullptr);
    Report(SERVICE_RUNNING);
    // The same filter serves both registrations; for the all-classes one its class does not
    // restrict delivery.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kPorts;
    g_seen->ports = RegisterDeviceNotificationW(g_status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    g_seen->all = RegisterDeviceNotificationW(
        g_status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    // Held to the end of ServiceMain, so registerErrors and the port fields are written under it;
    // a handler call that needs the lock waits until ServiceMain returns.
    std::lock_guard guard(g_seen->lock);
    filter.dbcc_size = sizeof(DEV_BROADCAST_HDR); // too small for its type
    // Refused with ERROR_INVALID_DATA, the first of the two errors the first test expects.
    if (!RegisterDeviceNotificationW(g_status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE))
        g_seen->registerErrors.push_back(GetLastError());
    DEV_BROADCAST_HANDLE handle{};
    handle.dbch_size = sizeof(handle);
    handle.dbch_devicetype = DBT_DEVTYP_HANDLE; // no handle
    // Refused with ERROR_INVALID_DATA as well, so registerErrors ends with exactly two entries.
    if (!RegisterDeviceNotificationW(g_status, &handle, DEVICE_NOTIFY_SERVICE_HANDLE))
        g_seen->registerErrors.push_back(GetLastError());
    // Only ComPortWatch sets port, in Prepare, before the service starts.
    if (!g_seen->port.empty()) {
        // Share mode 0 opens the port exclusively, which is why the test's own CreateFileW on COM7
        // is refused with ERROR_ACCESS_DENIED.
        g_seen->portHandle = CreateFileW(g_seen->port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
        // The handle filter is reused, now naming the open port; if CreateFileW failed, the test's
        // first assertion on portHandle reports it.
        handle.dbch_handle = g_seen->portHandle;
        g_seen->portNotify = RegisterDeviceNotificationW(g_status, &handle, DEVICE_NOTIFY_SERVICE_HANDLE);
    }
}

// Runs the Watcher service around each test: SetUp points g_seen at m_seen, lets a subclass
// prepare devices, starts the service as elevated administrator and waits until its registrations
// are live; TearDown stops it and expects every registration released.
class DeviceNotifications : public SimTest {
protected:
    void SetUp() override {
        g_seen = &m_seen;
        // Runs before Start, so a device and its COM port exist when ServiceMain opens and
        // registers them.
        Prepare();
        sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
        ASSERT_TRUE(m_service.Start());
        // 2 for the class and all-classes registrations, 3 with the port's handle; the refused
        // filters never count.
        const std::size_t expected = m_seen.port.empty() ? 2u : 3u;
        // Polls at most 500 times at 10 ms, about 5 s, because the registrations may not exist yet
        // when Start returns.
        for (int i = 0; i < 500 && sim::DeviceNotificationCount() < expected; ++i)
            Sleep(10);
        ASSERT_EQ(expected, sim::DeviceNotificationCount());
    }
    void TearDown() override {
        m_service.Stop();
        EXPECT_EQ(0u, sim::DeviceNotificationCount());
    }
    virtual void Prepare() {}
    // Returns a copy taken under the lock, so assertions read a stable snapshot while Handler may
    // still append.
    std::vector<Event> Events() {
        std::lock_guard guard(m_seen.lock);
        return m_seen.events;
    }

    // Declared before m_service so it is destroyed after it, outliving the service threads that
    // write to it through g_seen.
    Seen m_seen;
    TestService m_service{L"Watcher", kImage, &ServiceMain};
};

TEST_F(DeviceNotifications, InterfacesComeAndGoPerMatchingRegistration) {
    {
        std::lock_guard guard(m_seen.lock);
        // Both malformed filters in ServiceMain were refused, in the order they were tried.
        EXPECT_EQ((std::vector<DWORD>{ERROR_INVALID_DATA, ERROR_INVALID_DATA}), m_seen.registerErrors);
    }
    const std::wstring id = L"USB\\VID_1234&PID_5678\\6&ABC&0&2";
    // A Ports-class device exposing two interfaces; PlugDevice answers a nonzero node when it was
    // added.
    ASSERT_NE(0u,
              sim::PlugDevice(
                  sim::Device(id).Class(L"Ports", GUID_DEVCLASS_PORTS).Interface(kPorts).Interface(kUsb)));
    const std::wstring portPath = sim::DeviceInterfacePath(id, kPorts);
    auto events = Events();
    ASSERT_EQ(3u, events.size()); // the port interface twice (class and all), the USB interface once
    // Both kPorts registrations hear the port interface before the all-classes registration hears
    // kUsb: 2 + 1 = 3 events.
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEARRIVAL), events[0].type);
    EXPECT_EQ(portPath, events[0].name);
    EXPECT_TRUE(events[0].interfaceClass == kPorts);
    // The second copy comes through the all-classes registration and carries the same interface
    // path.
    EXPECT_EQ(portPath, events[1].name);
    EXPECT_TRUE(events[2].interfaceClass == kUsb);

    ASSERT_TRUE(sim::SetDeviceEnabled(id, false));
    events = Events();
    // Disabling removes both interfaces, so the same three registrations fire again: 3 + 3 = 6,
    // removals at indexes 3 to 5.
    ASSERT_EQ(6u, events.size());
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEREMOVECOMPLETE), events[3].type);
    // A disabled device's interface is listed, not active.
    HDEVINFO set = SetupDiGetClassDevsW(&kPorts, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kPorts, 0, &data));
    EXPECT_EQ(0u, data.Flags);
    // Exactly one interface of the class: index 1 fails with ERROR_NO_MORE_ITEMS.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kPorts, 1, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // The device that exposes the interface is a member of the set.
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    // Passing the device limits enumeration to its own interfaces, and index 0 still finds the
    // port interface.
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, &device, &kPorts, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &device));
    SetupDiDestroyDeviceInfoList(set);

    // Enabling brings three arrivals (6 to 8) and unplugging three removals (9 to 11): 12 events
    // in all.
    ASSERT_TRUE(sim::SetDeviceEnabled(id, true));
    ASSERT_TRUE(sim::UnplugDevice(id));
    events = Events();
    ASSERT_EQ(12u, events.size());
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEARRIVAL), events[6].type);
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEREMOVECOMPLETE), events[9].type);

    // The broadcast is recorded once, not once per registration: 12 + 1 = 13.
    EXPECT_EQ(1u, sim::BroadcastDevNodesChanged());
    events = Events();
    ASSERT_EQ(13u, events.size());
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVNODES_CHANGED), events[12].type);
    // It carries no interface, so the name stays empty.
    EXPECT_TRUE(events[12].name.empty());
}

// A scenario's device step returns once the threads that the services' handlers of its events started have
// ended, so that what they do shows under the step.
TEST_F(DeviceNotifications, AScenarioDeviceStepWaitsForTheThreadsOfItsHandlers) {
    const std::wstring id = L"USB\\VID_1234&PID_5678\\6&ABC&0&2";
    // The arrival starts no worker whatever the flag, since only DBT_DEVICEREMOVECOMPLETE does.
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(id).Class(L"Ports", GUID_DEVCLASS_PORTS).Interface(kPorts)));
    {
        std::lock_guard guard(m_seen.lock);
        // Set after plugging, so only the disable below starts workers.
        m_seen.startWorker = true;
    }
    sim::SetClockRate(100);
    std::string error;
    // One step: disable the device by its id; a null result means the text did not parse, and
    // error says why.
    auto steps = sim::ParseScenario("device USB\\VID_1234&PID_5678\\6&ABC&0&2 disable\n", error);
    ASSERT_TRUE(steps) << error;
    sim::Timeline timeline({});
    // Returns only after the workers started by the handlers have ended, so workersDone is read at
    // once, without polling.
    sim::PlayScenario(*steps, timeline, {});
    std::lock_guard guard(m_seen.lock);
    EXPECT_EQ(2, m_seen.workersDone); // the port class's registration and the one of all classes
}

const std::wstring kModem = L"USB\\VID_1199&PID_6801&MI_03\\7&1";

// The service watches the modem's COM port by handle (opened as "COM7"), letting go on a query-remove or not.
class ComPortWatch : public DeviceNotifications, public ::testing::WithParamInterface<bool> {
protected:
    // Plugs the modem and gives it COM7 before the service starts, so ServiceMain opens the port
    // and SetUp waits for three registrations; the parameter decides whether Handler lets go on a
    // query-remove.
    void Prepare() override {
        ASSERT_NE(
            0u, sim::PlugDevice(sim::Device(kModem).Class(L"Ports", GUID_DEVCLASS_PORTS).Interface(kPorts)));
        ASSERT_TRUE(sim::AssignComPort(kModem, L"COM7"));
        m_seen.port = L"COM7";
        m_seen.closeOnQuery = GetParam();
    }
};

TEST_P(ComPortWatch, ARemovalRequestGoesOnOnlyWhenThePortWasClosed) {
    {
        std::lock_guard guard(m_seen.lock);
        // Read under the lock ServiceMain held while opening the port.
        ASSERT_NE(INVALID_HANDLE_VALUE, m_seen.portHandle);
    }
    // One handle at a time.
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(L"\\\\.\\COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // An exclusively opened COM port refuses a second opener with ERROR_ACCESS_DENIED.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    const bool closes = GetParam();
    // The request goes on only if Handler closed the port on the query; with the handle still open
    // it is refused.
    EXPECT_EQ(closes, sim::RequestDeviceRemoval(kModem));
    auto events = Events();
    ASSERT_GE(events.size(), 1u);
    // The query reaches the handle registration first, as a handle broadcast.
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEQUERYREMOVE), events[0].type);
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_HANDLE), events[0].deviceType);
    if (closes) {
        // The node is gone, so DeviceInstance answers 0 for its id.
        EXPECT_EQ(0u, sim::DeviceInstance(kModem));
        EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEREMOVECOMPLETE), events.back().type);
    } else {
        // Exactly two events when refused: the interface registrations hear neither the query nor
        // its failure.
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEQUERYREMOVEFAILED), events[1].type);
        EXPECT_NE(0u, sim::DeviceInstance(kModem));
    }
}

// A surprise removal (no query first) tells the watchers of the port's handle that the device went; so does
// a removal after a query the service let go on, since its registration names the device, not the handle.
TEST_P(ComPortWatch, TheHandleWatchersHearThatTheDeviceWent) {
    HANDLE watched = nullptr;
    {
        std::lock_guard guard(m_seen.lock);
        watched = m_seen.portHandle;
        m_seen.closeOnQuery = false; // the registration stays: it is told of the removal
    }
    // Here the parameter picks the removal instead: true unplugs, false disables the device.
    if (GetParam()) {
        ASSERT_TRUE(sim::UnplugDevice(kModem));
    } else {
        ASSERT_TRUE(sim::SetDeviceEnabled(kModem, false));
    }
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    // The handle registration hears first, and with the very handle it registered.
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEREMOVECOMPLETE), events[0].type);
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_HANDLE), events[0].deviceType);
    EXPECT_EQ(watched, events[0].handle);
    int handleEvents = 0;
    for (const Event& e : events)
        handleEvents += e.deviceType == DBT_DEVTYP_HANDLE ? 1 : 0;
    // A single handle event: neither path asks a query before the removal.
    EXPECT_EQ(1, handleEvents);
}

// Instance names follow the parameter's meaning in the first ComPortWatch test: true lets go on a
// query, false holds on.
INSTANTIATE_TEST_SUITE_P(Services, ComPortWatch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LetsGo" : "HoldsOn";
                         });

// A bare machine without the fixture, so no service status handle exists to register with.
TEST(DeviceNotificationFilters, AWindowOrUnknownRecipientIsRefused) {
    sim::TestMachine machine;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // 0x1234 is no service status handle, so a well-formed filter is refused with
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(nullptr, RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(0x1234), &filter,
                                                   DEVICE_NOTIFY_SERVICE_HANDLE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(nullptr, RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(0x1234), nullptr,
                                                   DEVICE_NOTIFY_SERVICE_HANDLE));
    // With a null filter the error is ERROR_INVALID_DATA instead, so the filter is checked before
    // the recipient.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    // A notification handle that was never returned is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(0x99)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

} // namespace
