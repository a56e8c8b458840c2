// Programs of the host that run as processes of their own on the same simulated machine (tests that need
// two processes of the machine at once, such as two programs writing one log file).
#pragma once

#include <string>
#include <vector>

namespace sim {

class HostProcess {
public:
    // Starts the host program with the arguments; it shares this process's machine (SIM_MACHINE_DIR) and
    // session.
    HostProcess(const std::string& hostPath, const std::vector<std::string>& arguments);
    ~HostProcess(); // waits for the program when it was not waited for
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    // Waits for the program's end and answers its exit code (-1 when it did not start or was killed).
    int Wait();

private:
    int m_pid = -1;
    int m_exitCode = -1;
    bool m_waited = false;
};

} // namespace sim
