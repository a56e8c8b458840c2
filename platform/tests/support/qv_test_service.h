// A service of the test's machine whose program is the test's own service main: Start installs it (demand
// start, own process) and starts it; Stop, or its end, asks it to stop, waits (bounded) until its threads
// are gone and closes its handles.
#pragma once

#include <windows.h>

#include <sim/programs.h>
#include <sim/services.h>

#include <string>

class TestService {
public:
    TestService(std::wstring name, std::wstring image, LPSERVICE_MAIN_FUNCTIONW serviceMain)
        : m_name(std::move(name)), m_image(std::move(image)), m_main(serviceMain) {}
    ~TestService() { Stop(); }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    bool Start() {
        sim::BindProgram(m_image, [name = m_name, main = m_main]() -> std::uint32_t {
            std::wstring entryName = name;
            SERVICE_TABLE_ENTRYW table[] = {{entryName.data(), main}, {nullptr, nullptr}};
            StartServiceCtrlDispatcherW(table);
            return 0;
        });
        m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!m_scm)
            return false;
        m_service = CreateServiceW(m_scm, m_name.c_str(), m_name.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   m_image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        return m_service && StartServiceW(m_service, 0, nullptr);
    }

    bool Installed() const { return m_service != nullptr; }

    // Answers whether the service took the stop control; false also when it was not installed or is gone.
    bool Stop() {
        bool stopped = false;
        if (m_service) {
            SERVICE_STATUS status{};
            stopped = ControlService(m_service, SERVICE_CONTROL_STOP, &status);
            for (int i = 0; i < 500 && sim::ServiceThreadsAlive(m_name) > 0; ++i)
                Sleep(10);
            CloseServiceHandle(m_service);
            m_service = nullptr;
        }
        if (m_scm) {
            CloseServiceHandle(m_scm);
            m_scm = nullptr;
        }
        return stopped;
    }

private:
    std::wstring m_name;
    std::wstring m_image;
    LPSERVICE_MAIN_FUNCTIONW m_main;
    SC_HANDLE m_scm = nullptr;
    SC_HANDLE m_service = nullptr;
};
