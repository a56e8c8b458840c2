// Support of the fuzz targets of Brenlow's code: the run's process as a process of Brenlow has it.
#pragma once

#include "fuzz_support.h"

#include "CommonGIT.h"

#include <objbase.h>
#include <sim/process.h>

namespace qvfuzz {

// The run's machine, with this thread in the multithreaded apartment of a process that runs as LocalSystem
// (as Brenlow's service does) and the WMI interface table connected, as the service's start connects it.
// False when the process could not be set up. Before the first call, `prepare` builds the machine.
template <class F> bool BrenlowProcess(F&& prepare) {
    Machine();
    sim::SetCurrentAccount(sim::Account::LocalSystem);
    prepare();
    return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) &&
           SUCCEEDED(Qv::Shared::CommonGIT::Initialize());
}

inline bool BrenlowProcess() {
    return BrenlowProcess([] {});
}

} // namespace qvfuzz
