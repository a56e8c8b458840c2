/*
 * Runs a host program as a child process through fork and execv, and reaps it with waitpid. The
 * destructor waits for a started child that was not waited for yet, so the object's lifetime
 * bounds the child's.
 */
#include <sim/host_process.h>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

HostProcess::HostProcess(const std::string& hostPath, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {hostPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = ::fork();
    // In the child: execv returns only if the program could not be run, and then _exit(127) leaves
    // without running this process's atexit handlers.
    if (pid == 0) {
        ::execv(hostPath.c_str(), pointers.data());
        ::_exit(127);
    }
    m_pid = pid;
}

HostProcess::~HostProcess() {
    if (Started() && !m_waited)
        Wait();
}

int HostProcess::Wait() {
    if (!Started() || m_waited)
        return m_exitCode;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    m_waited = true;
    // Only a normal exit gives its status; a child killed by a signal or a failed waitpid gives
    // -1.
    m_exitCode = done == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m_exitCode;
}

} // namespace sim
