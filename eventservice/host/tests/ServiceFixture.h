// A fixture that runs Brenlow as a service of the machine: registered, started and stopped through the
// service control manager, with the machine clock running fast. Each test's run starts from the process
// state a new process of Brenlow has.
#pragma once

#include "BrenlowModule.h"
#include "module_process.h"

#include <sim/clock.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/services.h>

#include "qv_test.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

inline const std::wstring kAppIdKey = L"HKCR\\AppID\\{0018752E-7735-4B30-9DA9-4A01F024F270}";
inline const std::wstring kPolicyKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex";

inline bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

inline std::vector<std::uint32_t> States() {
    std::vector<std::uint32_t> states;
    for (const auto& record : sim::ServiceStatusHistory(kBrenlowServiceName))
        states.push_back(record.currentState);
    return states;
}

// The start steps have run: the BIOS-check source exists.
inline bool Started() {
    ModuleLockHolder hold;
    return _AtlModule._BiosCheckEvent != nullptr;
}

inline bool InState(DWORD state) {
    auto status = sim::ServiceStatus(kBrenlowServiceName);
    return status && status->currentState == state;
}

// Runs the machine clock at real speed while it lives. The manager's 30 s bound for a service's dispatcher
// runs on the machine clock; a sanitizer build on a busy machine can need more than a raised rate leaves it,
// so a start of the service runs at real speed.
class RealSpeed {
public:
    RealSpeed() : m_rate(sim::ClockRate()) { sim::SetClockRate(1); }
    ~RealSpeed() { sim::SetClockRate(m_rate); }
    RealSpeed(const RealSpeed&) = delete;
    RealSpeed& operator=(const RealSpeed&) = delete;

private:
    double m_rate;
};

class Service : public brenlow_test::ModuleTest {
protected:
    // The service connects the WMI interface table itself.
    Service() : ModuleTest(false) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
        sim::SetClockRate(200);
        sim::BindProgram(kBrenlowModulePath, sim::WinMainEntry(&wWinMain));
    }
    void TearDown() override {
        EXPECT_TRUE(WaitFor([] { return sim::ServiceThreadsAlive(kBrenlowServiceName) == 0; }));
        ModuleTest::TearDown();
    }

    // Registers Brenlow as the command line "-RegServer" does.
    void Register() {
        HRESULT hr = S_OK;
        ASSERT_FALSE(_AtlModule.ParseCommandLine(L"Brenlow.exe -RegServer", &hr));
        ASSERT_EQ(hr, S_OK);
    }
    // Starts the service; false when the manager refused.
    bool StartBrenlow(DWORD* error = nullptr) {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(scm, kBrenlowServiceName, SERVICE_ALL_ACCESS);
        BOOL started = FALSE;
        DWORD startError = 0;
        {
            RealSpeed speed;
            started = StartServiceW(service, 0, nullptr);
            startError = started ? 0 : GetLastError();
        }
        if (error)
            *error = startError;
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        return started != FALSE;
    }
    DWORD Control(DWORD control) {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(scm, kBrenlowServiceName, SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        DWORD error = ControlService(service, control, &status) ? 0 : GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        return error;
    }
    void StopAndWait() {
        EXPECT_EQ(Control(SERVICE_CONTROL_STOP), 0u);
        EXPECT_TRUE(WaitFor([] { return InState(SERVICE_STOPPED); }));
        EXPECT_TRUE(WaitFor([] { return sim::ServiceThreadsAlive(kBrenlowServiceName) == 0; }));
    }
};
