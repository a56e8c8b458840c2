// Test support: the host's services a test installs in place of the host's (fakes of the container's entries,
// of its back end, of the legacy table or of the forced refresh) for as long as it lives; then what was
// installed before is back.
#pragma once

#include <BrenlowHostServices.h>

namespace brenlow_test {

class HostServicesForTest {
public:
    explicit HostServicesForTest(const Brenlow::HostServices& services)
        : m_services(services), m_before(Brenlow::InstallHostServices(&m_services)) {}
    ~HostServicesForTest() {
        if (m_before)
            Brenlow::InstallHostServices(m_before);
        else
            Brenlow::RemoveHostServices();
    }
    HostServicesForTest(const HostServicesForTest&) = delete;
    HostServicesForTest& operator=(const HostServicesForTest&) = delete;

private:
    Brenlow::HostServices m_services;
    const Brenlow::HostServices* m_before;
};

} // namespace brenlow_test
