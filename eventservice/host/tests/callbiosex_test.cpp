// Brenlow's BIOS-call class: the gate on the service state and on its pointers, the BIOS call through WMI
// with its return code, and the forced wireless refresh that a wireless write arms. The policy values are
// read once per process: each test starts from the process state a new process of Brenlow has.
#include "BrenlowModule.h"
#include "CommonGIT.h"
#include "module_process.h"
#include "qvqCallBiosEx.h"

#include <QvqVariantArrays.h>
#include <sim/bios.h>
#include <sim/registry.h>

#include "qv_test.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Each test gets a new CqvqCallBiosEx, held only through m_bios. TearDown undoes what a test may
// have set: the armed wireless refresh and the running service state.
class CallBiosEx : public brenlow_test::ModuleTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        CComObject<CqvqCallBiosEx>* object = nullptr;
        ASSERT_EQ(CComObject<CqvqCallBiosEx>::CreateInstance(&object), S_OK);
        // CreateInstance leaves the count at 0. The AddRef before QueryInterface and the Release
        // after it leave m_bios holding the one reference, and a failed QueryInterface would still
        // let that Release free the object.
        object->AddRef();
        ASSERT_EQ(object->QueryInterface(__uuidof(IqvqCallBiosEx), reinterpret_cast<void**>(&m_bios)), S_OK);
        object->Release();
    }
    void TearDown() override {
        if (m_bios)
            m_bios->Release();
        // Clears the forced wireless refresh that a policy-on write arms, then waits for its
        // thread with a bound of 5000, so that no such thread outlives the test.
        ForcedWirelessRefresh::set_ForceBiosWirelessEventState(0, 1);
        EXPECT_TRUE(ForcedWirelessRefresh::WaitForForceBiosWirelessThread(5000));
        _AtlModule.SetServiceStatus(SERVICE_STOPPED);
        ModuleTest::TearDown();
    }
    // In any other state the class answers RPC_E_SERVERCALL_RETRYLATER, so each test that reaches
    // the BIOS sets this first; TearDown sets it back to stopped.
    static void Running() { _AtlModule.SetServiceStatus(SERVICE_RUNNING); }

    IqvqCallBiosEx* m_bios = nullptr;
};

} // namespace

TEST_F(CallBiosEx, AnswersRetryLaterUnlessTheServiceRuns) {
    for (DWORD state : {static_cast<DWORD>(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_START_PENDING),
                        static_cast<DWORD>(SERVICE_STOP_PENDING)}) {
        _AtlModule.SetServiceStatus(state);
        // 77 marks rc as unwritten: it stays 77 when the call returns before touching it.
        ULONG rc = 77;
        VARIANT out;
        VariantInit(&out);
        LONG before = g_dwCalledCounter.load();
        EXPECT_EQ(m_bios->qvqExecMethodEx(1, 27, 0, 128, &rc, nullptr, &out), RPC_E_SERVERCALL_RETRYLATER)
            << state;
        EXPECT_EQ(rc, 77u) << "untouched";
        // The call counter goes up by one even for a refused call, so it counts calls that reach
        // the class, not calls that reach the BIOS.
        EXPECT_EQ(g_dwCalledCounter.load(), before + 1);
    }
    EXPECT_TRUE(sim::BiosCalls().empty());
}

TEST_F(CallBiosEx, NullPointersAreRefusedBeforeTheBios) {
    Running();
    ULONG rc = 77;
    VARIANT value;
    VariantInit(&value);
    // Three cases are each refused with E_POINTER: a read without a return-code pointer, a read
    // without an output VARIANT, and a write (command 2, four bytes in) without an input VARIANT.
    // None of them reaches the BIOS or writes rc.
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
    // Command 1 is a read of BIOS function 27 with 0 bytes in and 128 out; the bytes come back as
    // a byte SAFEARRAY in out.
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

    // A reply carrying BIOS code 6 still gives S_OK, because the BIOS's own code reaches the
    // caller only through rc.
    sim::InjectBiosReply(1, 27, 1, 6);
    ASSERT_EQ(m_bios->qvqExecMethodEx(1, 27, 0, 128, &rc, nullptr, &out), S_OK)
        << "the BIOS code is the caller's";
    EXPECT_EQ(rc, 6u);
    VariantClear(&out);
}

TEST_F(CallBiosEx, WmiFailureLeavesReturnCode255) {
    Running();
    // Without the BIOS method's WMI instance the call fails and rc becomes 255, overwriting the 77
    // marker.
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
    // The policy value is written before the first call, since the class reads the policy once per
    // process.
    if (c.policy) {
        ASSERT_TRUE(sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex",
                                          L"ForceBiosWirelessEventCNB", 1));
    }
    Running();
    ULONG rc = 77;
    VARIANT in;
    VariantInit(&in);
    ASSERT_EQ(QVVOSK::Common::VectorToVariantArray(Bytes{1, 0, 0xFE, 1}, &in), S_OK);
    // A four-byte write with the case's function type. The case table shows the refresh is armed
    // only when the policy value is 1 and the type is 5 or 27.
    ASSERT_EQ(m_bios->qvqExecMethodEx(2, c.type, 4, 0, &rc, &in, nullptr), S_OK);
    VariantClear(&in);
    EXPECT_EQ(ForcedWirelessRefresh::get_ForceBiosWirelessEventState(), c.armed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, CallBiosExForce,
                         ::testing::Values(ForceCase{"PolicyOnType5", true, 5, true},
                                           ForceCase{"PolicyOnType27", true, 27, true},
                                           ForceCase{"PolicyOnType14", true, 14, false},
                                           ForceCase{"PolicyOffType5", false, 5, false},
                                           ForceCase{"PolicyOffType27", false, 27, false},
                                           ForceCase{"PolicyOffType14", false, 14, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallBiosEx, LateBindingNamesTheMethodAndCarriesByteArraysToTheBios) {
    Running();
    LPOLESTR name = const_cast<LPOLESTR>(L"qvqExecMethodEx");
    DISPID id = 0;
    // Late binding must find the method by name, and it has DISPID 1.
    ASSERT_EQ(m_bios->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 1);
    // A write: the input bytes as a VT_ARRAY|VT_UI1 VARIANT; the return code through a reference.
    CComVariant in;
    in.vt = VT_ARRAY | VT_UI1;
    in.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
    const Bytes written = {1, 0, 0x0A, 0};
    std::copy(written.begin(), written.end(), static_cast<BYTE*>(in.parray->pvData));
    CComVariant out;
    ULONG rc = 77;
    VARIANT args[7]; // in reverse order
    args[6].vt = VT_UI4;
    args[6].ulVal = 2; // dwCmd
    args[5].vt = VT_UI4;
    args[5].ulVal = 27; // dwType
    args[4].vt = VT_UI4;
    args[4].ulVal = 4; // dwSizeIn
    args[3].vt = VT_UI4;
    args[3].ulVal = 0; // dwSizeOut
    args[2].vt = VT_BYREF | VT_UI4;
    args[2].pulVal = &rc;
    args[1] = in; // lpVarDataIn, given as the VARIANT itself (not owned here)
    args[0].vt = VT_BYREF | VT_VARIANT;
    args[0].pvarVal = &out;
    // Seven positional arguments and no named ones. IDispatch takes rgvarg last argument first, so
    // args[6] is dwCmd.
    DISPPARAMS params{args, nullptr, 7, 0};
    ASSERT_EQ(m_bios->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                             nullptr),
              S_OK);
    EXPECT_EQ(rc, 0u);
    auto calls = sim::BiosCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, 2u);
    EXPECT_EQ(calls[0].function, 27u);
    EXPECT_EQ(calls[0].input, written);
    // A read: the output VARIANT comes back through the reference with the BIOS's bytes.
    args[6].ulVal = 1;
    args[4].ulVal = 0;
    args[3].ulVal = 128;
    rc = 77;
    ASSERT_EQ(m_bios->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                             nullptr),
              S_OK);
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(out.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(out.parray->rgsabound[0].cElements, 128u);
    // Each Invoke reaches the BIOS once, so there are two calls in all.
    EXPECT_EQ(sim::BiosCalls().size(), 2u);
}
