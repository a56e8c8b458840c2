// Brenlow's BIOS-call class: the gate on the service state and on its pointers, the BIOS call through WMI
// with its return code, and the forced wireless refresh that a wireless write arms. Each test runs in a
// process of its own (the policy values are read once per process).
#include "BrenlowModule.h"
#include "CommonGIT.h"
#include "qvqCallBiosEx.h"

#include <QvqCommon.h>
#include <sim/bios.h>
#include <sim/registry.h>

#include "qv_test.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

class CallBiosEx : public SimTest {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(Qv::Shared::CommonGIT::Initialize(), S_OK);
        CComObject<CqvqCallBiosEx>* object = nullptr;
        ASSERT_EQ(CComObject<CqvqCallBiosEx>::CreateInstance(&object), S_OK);
        object->AddRef();
        ASSERT_EQ(object->QueryInterface(__uuidof(IqvqCallBiosEx), reinterpret_cast<void**>(&m_bios)), S_OK);
        object->Release();
    }
    void TearDown() override {
        m_bios->Release();
        SPolicy::set_ForceBiosWirelessEventState(0, 1);
        EXPECT_TRUE(SPolicy::WaitForForceBiosWirelessThread(5000));
        _AtlModule.SetServiceStatus(SERVICE_STOPPED);
        Qv::Shared::CommonGIT::TakeOut().reset();
        CoUninitialize();
    }
    static void Running() { _AtlModule.SetServiceStatus(SERVICE_RUNNING); }

    IqvqCallBiosEx* m_bios = nullptr;
};

} // namespace

TEST_F(CallBiosEx, AnswersRetryLaterUnlessTheServiceRuns) {
    for (DWORD state : {static_cast<DWORD>(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_START_PENDING),
                        static_cast<DWORD>(SERVICE_STOP_PENDING)}) {
        _AtlModule.SetServiceStatus(state);
        ULONG rc = 77;
        VARIANT out;
        VariantInit(&out);
        LONG before = g_dwCalledCounter.load();
        EXPECT_EQ(m_bios->qvqExecMethodEx(1, 27, 0, 128, &rc, nullptr, &out), RPC_E_SERVERCALL_RETRYLATER)
            << state;
        EXPECT_EQ(rc, 77u) << "untouched";
        EXPECT_EQ(g_dwCalledCounter.load(), before + 1);
    }
    EXPECT_TRUE(sim::BiosCalls().empty());
}

TEST_F(CallBiosEx, NullPointersAreRefusedBeforeTheBios) {
    Running();
    ULONG rc = 77;
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(m_bios->qvqExecMethodEx(1, 27, 0, 128, nullptr, nullptr, &value), E_POINTER);
    EXPECT_EQ(m_bios->qvqExecMethodEx(1, 5, 0, 4, &rc, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(m_bios->qvqExecMethodEx(2, 27, 4, 0, &rc, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(rc, 77u);
    EXPECT_TRUE(sim::BiosCalls().empty());
}

TEST_F(CallBiosEx, ReadGoesThroughWmi) {
    Running();
    ULONG rc = 77;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(m_bios->qvqExecMethodEx(1, 27, 0, 128, &rc, nullptr, &out), S_OK);
    EXPECT_EQ(rc, 0u);
    Bytes bytes;
    ASSERT_EQ(QVVOSK::Common::VariantArrayToVector(&out, bytes), S_OK);
    EXPECT_EQ(bytes.size(), 128u);
    VariantClear(&out);
    auto calls = sim::BiosCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].frontEnd, sim::BiosFrontEnd::Wmi);
    EXPECT_EQ(calls[0].function, 27u);

    sim::InjectBiosReply(1, 27, 1, 6);
    ASSERT_EQ(m_bios->qvqExecMethodEx(1, 27, 0, 128, &rc, nullptr, &out), S_OK)
        << "the BIOS code is the caller's";
    EXPECT_EQ(rc, 6u);
    VariantClear(&out);
}

TEST_F(CallBiosEx, WmiFailureLeavesReturnCode255) {
    Running();
    sim::SetBiosMethodInstancePresent(false);
    ULONG rc = 77;
    VARIANT out;
    VariantInit(&out);
    EXPECT_TRUE(FAILED(m_bios->qvqExecMethodEx(1, 27, 0, 128, &rc, nullptr, &out)));
    EXPECT_EQ(rc, 255u);
    VariantClear(&out);
}

struct ForceCase {
    const char* name;
    bool policy;
    DWORD type;
    bool armed;
};
void PrintTo(const ForceCase& c, std::ostream* os) {
    *os << c.name;
}

class CallBiosExForce : public CallBiosEx, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(CallBiosExForce, WirelessWriteArmsTheForcedRefresh) {
    const ForceCase& c = GetParam();
    if (c.policy) {
        ASSERT_TRUE(sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex",
                                          L"ForceBiosWirelessEventCNB", 1));
    }
    Running();
    ULONG rc = 77;
    VARIANT in;
    VariantInit(&in);
    ASSERT_EQ(QVVOSK::Common::VectorToVariantArray(Bytes{1, 0, 0xFE, 1}, &in), S_OK);
    ASSERT_EQ(m_bios->qvqExecMethodEx(2, c.type, 4, 0, &rc, &in, nullptr), S_OK);
    VariantClear(&in);
    EXPECT_EQ(SPolicy::get_ForceBiosWirelessEventState(), c.armed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, CallBiosExForce,
                         ::testing::Values(ForceCase{"PolicyOnType5", true, 5, true},
                                           ForceCase{"PolicyOnType27", true, 27, true},
                                           ForceCase{"PolicyOnType14", true, 14, false},
                                           ForceCase{"PolicyOffType5", false, 5, false},
                                           ForceCase{"PolicyOffType27", false, 27, false},
                                           ForceCase{"PolicyOffType14", false, 14, false}),
                         [](const auto& info) { return std::string(info.param.name); });
