// Apartments: COM initialisation counted per thread.
//
// Interface pointers on this machine are direct: a call through a pointer runs on the calling thread,
// whatever apartment the object was created in. Areas whose calls come from the machine (WMI event
// deliveries) route them into a single-threaded apartment themselves: they name the apartment by its
// token and learn of its end through AtStaApartmentEnd.
#include "com/runtime.h"
#include "process/context.h"

#include <sim/faults.h>
#include <sim/machine.h>

#include <atomic>
#include <vector>

namespace {

enum class Model { None, Sta, Mta };

// Threads of a process with an open multithreaded apartment (which makes it the process's implicit one).
struct MtaThreads {
    std::atomic<long> count{0};
};

struct ThreadState {
    unsigned generation = 0; // machine generation in which the counts below were made
    ULONG count = 0;
    Model model = Model::None;
    unsigned long long staToken = 0;
    std::vector<std::function<void()>> atEnd; // run when the single-threaded apartment ends
    std::shared_ptr<MtaThreads> mta;          // the process's count this thread's apartment is in
};

thread_local ThreadState t_state;
std::atomic<unsigned> g_generation{1};
std::atomic<unsigned long long> g_nextStaToken{1};

ThreadState& Current() {
    unsigned generation = g_generation.load();
    if (t_state.generation != generation)
        t_state = ThreadState{generation, 0, Model::None, 0, {}, nullptr};
    return t_state;
}

const bool g_registered = [] {
    sim::detail::OnMachineReset([] {
        g_generation.fetch_add(1);
        qvp::FirstProcessScope first;
        qvp::ProcessLocal<MtaThreads>()->count.store(0);
    });
    return true;
}();

} // namespace

namespace qvp {

bool ComCallAllowed() {
    return Current().count > 0 || ProcessLocal<MtaThreads>()->count.load() > 0;
}

unsigned long long CurrentStaApartment() {
    ThreadState& state = Current();
    return state.count > 0 && state.model == Model::Sta ? state.staToken : 0;
}

bool AtStaApartmentEnd(std::function<void()> action) {
    ThreadState& state = Current();
    if (state.count == 0 || state.model != Model::Sta)
        return false;
    state.atEnd.push_back(std::move(action));
    return true;
}

} // namespace qvp

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (auto code = sim::detail::Fault("CoInitializeEx"))
        return static_cast<HRESULT>(*code);
    if (pvReserved)
        return E_INVALIDARG;
    Model model = (dwCoInit & COINIT_APARTMENTTHREADED) ? Model::Sta : Model::Mta;
    ThreadState& state = Current();
    if (state.count == 0) {
        state.model = model;
        state.count = 1;
        if (model == Model::Mta) {
            state.mta = qvp::ProcessLocal<MtaThreads>();
            state.mta->count.fetch_add(1);
        } else
            state.staToken = g_nextStaToken.fetch_add(1);
        return S_OK;
    }
    if (state.model != model)
        return RPC_E_CHANGED_MODE;
    ++state.count;
    return S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize(void) {
    ThreadState& state = Current();
    if (state.count == 0)
        return;
    if (--state.count == 0) {
        if (state.model == Model::Mta && state.mta) {
            state.mta->count.fetch_sub(1);
            state.mta.reset();
        }
        // What was handed out of the apartment is disconnected while the thread is still in it.
        auto atEnd = std::move(state.atEnd);
        state.atEnd.clear();
        for (auto& action : atEnd)
            action();
        state.model = Model::None;
        state.staToken = 0;
    }
}

} // extern "C"
