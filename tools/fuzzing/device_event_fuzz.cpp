// Device-event blocks as Brenlow handles them: the service's control handler takes the block (its copy for
// the control-event queue), and the queue's worker hands the copy to the wireless event source, which reads
// the interface name and has its keeper examine the event. Input: a byte that chooses the event type, then
// the block. As Windows fills the header's dbch_size, a block gets here only when the size it claims fits the
// bytes given.
#include "brenlow_fuzz_support.h"

#include "BrenlowModule.h"
#include "ControlEvent.h"
#include "WirelessEvent.h"

#include <dbt.h>
#include <objbase.h>
#include <qvlog.h>
#include <sim/bios.h>
#include <sim/scenario.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr DWORD kTypes[] = {
    DBT_DEVICEARRIVAL,       DBT_DEVICEREMOVECOMPLETE,    DBT_DEVNODES_CHANGED, DBT_DEVICEQUERYREMOVE,
    DBT_DEVICEREMOVEPENDING, DBT_DEVICEQUERYREMOVEFAILED, DBT_CUSTOMEVENT,      0};

// At the run's end the source stops as the service stops it, before the process's statics go: no thread of
// it may outlive them.
void Stop() {
    ControlEventQueue().Close(30000);
    std::shared_ptr<WirelessPlusDMEvent> source;
    {
        ModuleLockHolder hold;
        source.swap(_AtlModule._RadioEventDM);
    }
    if (source)
        source->Stop();
    source.reset();
    WirelessEvent::WaitForSourceThreads(30000);
}

bool Start() {
    if (!qvfuzz::BrenlowProcess([] { sim::BuildDefaultNotebook(); }))
        return false;
    auto source = std::make_shared<WirelessPlusDMEvent>(nullptr);
    if (FAILED(source->Start()))
        return false;
    {
        ModuleLockHolder hold;
        _AtlModule._RadioEventDM = source;
    }
    CControlEvent::s_mapQueuedControls[SERVICE_CONTROL_DEVICEEVENT] = &ControlEventQueue();
    ControlEventQueue().Open();
    std::atexit(Stop);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = Start();
    if (!ready || size < 1 + sizeof(DWORD))
        return 0;
    const DWORD type = kTypes[data[0] % std::size(kTypes)];
    const std::size_t threads = qvfuzz::HostThreadCount();
    std::vector<std::uint8_t> block(data + 1, data + size);
    DWORD claimed = 0;
    std::memcpy(&claimed, block.data(), sizeof claimed);
    if (claimed > block.size())
        return 0; // Windows never hands a block longer than it is (the sim API refuses one)
    ControlHandlerEx(SERVICE_CONTROL_DEVICEEVENT, type, block.data(), &_AtlModule);
    // The manager reuses its buffer once the handler returns: the worker must be on its own copy.
    std::memset(block.data(), 0xA5, block.size());
    // The queue stays open for the whole run: the input is done once the worker has handled its event and
    // its host thread has gone (a thread that the input set off to live on, such as a forcing thread in its
    // wait, is not waited for past a second).
    ControlEventQueue().WaitUntilIdle(30000);
    sim::ClearBiosCalls();
    qvfuzz::SettleLog(*GetLog());
    qvfuzz::WaitForHostThreads(threads, std::chrono::seconds(1));
    return 0;
}
