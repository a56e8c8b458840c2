// The display-configuration object is built without a lock held across the framework's command object: a
// call into the library made from inside that call on the same thread, or from another thread while the
// first waits there, is answered. Each test loads an instance of the library of its own, so that the
// internal panel's EDID (read once per process) is read again and the command object is called.
#include "loaded_pivotra.h"

#include <Pivotra.h>
#include <qv_test.h>
#include <sim/display.h>
#include <sim/faults.h>
#include <sim/framework.h>

#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

class PivotraReentry : public SimTest {
protected:
    void SetUp() override {
        m_pivotra = std::make_unique<LoadedPivotra>();
        ASSERT_TRUE(m_pivotra->Loaded());
    }

    // The answer of `call` run on a thread of its own, when it comes within the bound.
    template <class Call> static std::future<LONG> RunOnThread(Call call, std::thread& thread) {
        auto task = std::make_shared<std::packaged_task<LONG()>>(std::move(call));
        auto answer = task->get_future();
        thread = std::thread([task] { (*task)(); });
        return answer;
    }

    // A lookup of the library (the internal or the primary display): its answer, or E_UNEXPECTED when it
    // names another slot than the panel's, slot 0.
    LONG LookUp(const char* name) const {
        DWORD index = 99;
        LONG result = m_pivotra->Export<LONG(DWORD*)>(name)(&index);
        return index == 0 ? result : LONG(E_UNEXPECTED);
    }

    std::unique_ptr<LoadedPivotra> m_pivotra;
};

_variant_t PanelEdid() {
    auto edid = sim::InternalPanelEdid();
    _variant_t value;
    value.vt = VT_ARRAY | VT_UI1;
    value.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(edid.size()));
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(value.parray, &data))) {
        std::memcpy(data, edid.data(), edid.size());
        SafeArrayUnaccessData(value.parray);
    }
    return value;
}

TEST_F(PivotraReentry, CallFromInsideTheCommandObjectOnTheSameThread) {
    auto getMode = m_pivotra->Export<DWORD()>("qvqGetDesktopDisplayMode");
    std::atomic<int> gets{0};
    std::atomic<DWORD> innerMode{0};
    sim::SetFrameworkValueSource(L"EDID.Data", [&] {
        if (gets++ == 0)
            innerMode = getMode(); // back into the library while it builds its object
        return PanelEdid();
    });
    std::thread caller;
    auto answer = RunOnThread([this] { return LookUp("qvqGetInternalDisplayDev"); }, caller);
    if (answer.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the call made from inside the command object never came back";
        caller.detach();
        (void)m_pivotra.release(); // its thread still runs in it
        return;
    }
    caller.join();
    sim::SetFrameworkValueSource(L"EDID.Data", {});
    EXPECT_EQ(ERROR_SUCCESS, answer.get());
    EXPECT_EQ(DWORD(DESKTOP_CFG_SINGLE), innerMode.load());
    EXPECT_EQ(2, gets.load()); // the inner call built an object of its own; the outer one kept it
}

TEST_F(PivotraReentry, OtherCallerIsAnsweredWhileTheFirstWaitsInTheCommandObject) {
    sim::HoldCall("VoskCommand.Get", 1);
    std::thread first;
    auto firstAnswer = RunOnThread([this] { return LookUp("qvqGetInternalDisplayDev"); }, first);
    bool held = sim::WaitForHeldCall("VoskCommand.Get", 10s);
    std::thread second;
    auto secondAnswer = RunOnThread([this] { return LookUp("qvqGetPrimaryDisplayDev"); }, second);
    bool answeredMeanwhile = held && secondAnswer.wait_for(10s) == std::future_status::ready;
    sim::ReleaseHeldCall("VoskCommand.Get");
    first.join();
    second.join();
    EXPECT_TRUE(held);
    EXPECT_TRUE(answeredMeanwhile);
    EXPECT_EQ(ERROR_SUCCESS, firstAnswer.get());
    EXPECT_EQ(ERROR_SUCCESS, secondAnswer.get());
}

} // namespace
