// The one record of the host's services of the process.
#include "BrenlowHostServices.h"

#include <atomic>

namespace Brenlow {

namespace {
std::atomic<const HostServices*> s_services{nullptr};
} // namespace

const HostServices* InstallHostServices(const HostServices* services) {
    return s_services.exchange(services);
}

void RemoveHostServices() {
    s_services.store(nullptr);
}

const HostServices* GetHostServices() {
    return s_services.load();
}

} // namespace Brenlow

namespace QVVOSK::Common {

IEventContainerEntries* GetEventContainerEntries() {
    const Brenlow::HostServices* services = Brenlow::GetHostServices();
    return services ? services->containerEntries : nullptr;
}

} // namespace QVVOSK::Common
