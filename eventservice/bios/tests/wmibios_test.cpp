// BIOS calls through the BIOS's WMI method class: what the BIOS receives, the answers, the power-monitoring
// permission, retries after structured exceptions and one call inside the BIOS at a time.
#include "CommonGIT.h"
#include "qvqWmiBiosInterface.h"
#include "brenlow_process.h"

#include <sim/bios.h>
#include <sim/wmi.h>

#include "qv_test.h"

#include <thread>
#include <vector>

using Qv::Shared::CommonGIT;
using Qv::Shared::CqvqWmiBiosInterface;

namespace {

// Before every test, SetUp builds a simulated BIOS with one WLAN radio on the PCI bus and one
// power source, so each test starts from the same machine.
class WmiBios : public brenlow_test::BrenlowTest {
protected:
    void SetUp() override {
        // The base fixture is set up first; if it fails fatally, this SetUp stops before the
        // simulated BIOS is configured.
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        sim::BiosSetup bios;
        // The first test expects 0x86, the low byte of this radio's 0x8086, at byte 18 of the
        // answer to a read of command 1, type 27.
        bios.radios.push_back(sim::BiosRadio{sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229,
                                             0x8086, 0x1111, 0, 1});
        bios.numberOfPowerSources = 1;
        sim::SetBios(bios);
    }

    // Calls qvqWmiExecMethodEx with vectors in place of raw buffers. An empty input or a zero
    // output size goes as a null pointer, which is the only null the method accepts (see
    // NullBuffersAnswerEPointerBeforeWmi). The output is copied back only when the caller passes a
    // vector for it.
    HRESULT Call(DWORD command, DWORD type, std::vector<BYTE> input, DWORD outputSize, DWORD* rc,
                 std::vector<BYTE>* output = nullptr) {
        // Filling with 0xAA means any byte the call leaves untouched stays 0xAA rather than
        // reading as a zero from the BIOS.
        std::vector<BYTE> out(outputSize, 0xAA);
        HRESULT hr = m_bios.qvqWmiExecMethodEx(command, type, static_cast<DWORD>(input.size()), outputSize,
                                               rc, input.empty() ? nullptr : input.data(),
                                               out.empty() ? nullptr : out.data());
        if (output)
            *output = out;
        return hr;
    }

    CqvqWmiBiosInterface m_bios;
};

} // namespace

TEST_F(WmiBios, DefaultMachineAcceptsTheSystemsSign) {
    EXPECT_TRUE(std::equal(sim::kDefaultBiosSign.begin(), sim::kDefaultBiosSign.end(),
                           Qv::Shared::kBiosMethodSign.begin()));
    DWORD rc = 0;
    std::vector<BYTE> out;
    ASSERT_EQ(Call(1, 27, {}, 128, &rc, &out), S_OK);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(out[7], 1) << "one radio record";
    EXPECT_EQ(out[16 + 2], 0x86);
    auto calls = sim::BiosCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sign,
              std::vector<BYTE>(Qv::Shared::kBiosMethodSign.begin(), Qv::Shared::kBiosMethodSign.end()));
    EXPECT_EQ(calls[0].outputSize, 128u);
    EXPECT_FALSE(calls[0].dataGiven) << "no qvqBData without input";
    EXPECT_EQ(m_bios.GetInitResult(), S_OK);
}

// The WMI call still succeeds when the BIOS refuses the sign. The refusal shows only in rc, so a
// caller has to check rc as well as the HRESULT.
TEST_F(WmiBios, AnotherSignIsRefusedByTheBios) {
    sim::SetBiosSign({'X', 'X', 'X', 'X'});
    DWORD rc = 0;
    EXPECT_EQ(Call(1, 27, {}, 128, &rc), S_OK);
    EXPECT_EQ(rc, sim::kBiosBadSignReturnCode);
}

// A write of command 2, function 27 with four bytes and no output: the bytes reach the BIOS
// unchanged, and the output buffer goes as null.
TEST_F(WmiBios, InputGoesAsQvqBDataWithItsSize) {
    DWORD rc = 0;
    ASSERT_EQ(Call(2, 27, {1, 0, 0, 0}, 0, &rc), S_OK);
    EXPECT_EQ(rc, 0u);
    auto calls = sim::BiosCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].dataGiven);
    EXPECT_EQ(calls[0].input, (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_EQ(calls[0].command, 2u);
    EXPECT_EQ(calls[0].function, 27u);
    EXPECT_FALSE(sim::Bios().radios[0].wmi) << "the write switched the radio off";
}

// An output size of 12, for which no method is found, fails with WBEM_E_NOT_FOUND before the BIOS
// is reached. The size of 128 used elsewhere succeeds.
TEST_F(WmiBios, OutputSizeWithoutMethodFailsWithoutBiosCall) {
    DWORD rc = 0;
    EXPECT_EQ(Call(1, 27, {}, 12, &rc), WBEM_E_NOT_FOUND);
    EXPECT_EQ(rc, Qv::Shared::kBiosReturnCodeNoAnswer);
    EXPECT_TRUE(sim::BiosCalls().empty());
}

// Each of the three calls gives a nonzero size with a null buffer, or a null rc. Each answers
// E_POINTER, and none reaches the BIOS.
TEST_F(WmiBios, NullBuffersAnswerEPointerBeforeWmi) {
    DWORD rc = 7;
    BYTE out[4] = {};
    EXPECT_EQ(m_bios.qvqWmiExecMethodEx(2, 27, 4, 0, &rc, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(m_bios.qvqWmiExecMethodEx(1, 5, 0, 4, &rc, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(m_bios.qvqWmiExecMethodEx(1, 5, 0, 4, nullptr, nullptr, out), E_POINTER);
    EXPECT_TRUE(sim::BiosCalls().empty());
}

// type is the function passed with the power-monitoring command, allowed is the permission set
// before the call, and refused says whether the call must be denied.
struct GuardCase {
    const char* name;
    DWORD type;
    BOOL allowed;
    bool refused;
};
// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

class WmiBiosGuard : public WmiBios, public ::testing::WithParamInterface<GuardCase> {};

// The permission is set through a static method, not through m_bios. A refused read answers
// E_ACCESSDENIED, leaves rc as the object stored it, and never reaches the BIOS.
TEST_P(WmiBiosGuard, PowerMonitoringReadsFollowThePermission) {
    const GuardCase& c = GetParam();
    ASSERT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(c.allowed), S_OK);
    DWORD rc = 0;
    HRESULT hr = Call(Qv::Shared::kBiosCommandPowerMonitoring, c.type, {}, 4, &rc);
    if (c.refused) {
        EXPECT_EQ(hr, E_ACCESSDENIED);
        EXPECT_EQ(rc, 0u) << "the stored code of a new object";
        EXPECT_TRUE(sim::BiosCalls().empty());
    } else {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(sim::BiosCalls().size(), 1u);
    }
}

// Only types 1 and 4 are guarded: with the permission FALSE they are denied, while types 0, 2, 3,
// 5 and 6 still reach the BIOS. The names say whether the permission was refused, not whether the
// call was.
INSTANTIATE_TEST_SUITE_P(
    Types, WmiBiosGuard,
    ::testing::Values(GuardCase{"Type0Refused", 0, FALSE, false}, GuardCase{"Type1Refused", 1, FALSE, true},
                      GuardCase{"Type2Refused", 2, FALSE, false}, GuardCase{"Type3Refused", 3, FALSE, false},
                      GuardCase{"Type4Refused", 4, FALSE, true}, GuardCase{"Type5Refused", 5, FALSE, false},
                      GuardCase{"Type6Refused", 6, FALSE, false}, GuardCase{"Type1Allowed", 1, TRUE, false},
                      GuardCase{"Type4Allowed", 4, TRUE, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A value other than 0 or 1 answers E_INVALIDARG and leaves the permission as it is at the start
// of a test, which is allowed.
TEST_F(WmiBios, PermissionTakesOnlyZeroOrOne) {
    EXPECT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(2), E_INVALIDARG);
    EXPECT_TRUE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed());
}

// The BIOS is made to answer code 9 for command 1, type 5. A later denied power-monitoring read
// then writes that stored 9 into rc, which the test had reset to 0.
TEST_F(WmiBios, RefusedReadAnswersTheLastReturnCode) {
    sim::InjectBiosReply(1, 5, 1, 9);
    DWORD rc = 0;
    EXPECT_EQ(Call(1, 5, {}, 4, &rc), S_OK);
    EXPECT_EQ(rc, 9u);
    ASSERT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(FALSE), S_OK);
    rc = 0;
    EXPECT_EQ(Call(Qv::Shared::kBiosCommandPowerMonitoring, 1, {}, 4, &rc), E_ACCESSDENIED);
    EXPECT_EQ(rc, 9u);
    // Sets the permission back to allowed, which the test turned off.
    ASSERT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(TRUE), S_OK);
}

// rc is the code the caller expects to see after the BIOS answered
// kBiosReturnCodeWirelessWriteAccepted.
struct AcceptedCase {
    const char* name;
    DWORD command, type;
    DWORD rc;
};
void PrintTo(const AcceptedCase& c, std::ostream* os) {
    *os << c.name;
}
class WmiBiosAccepted : public WmiBios, public ::testing::WithParamInterface<AcceptedCase> {};

// Only a write (command 2) of function 27 turns the accepted code into 0. A read of 27 and a write
// of 5 pass it through unchanged as 60020.
TEST_P(WmiBiosAccepted, WirelessWriteCodeCountsAsSuccessOnlyForWritesOf27) {
    const AcceptedCase& c = GetParam();
    sim::InjectBiosReply(c.command, c.type, 1, Qv::Shared::kBiosReturnCodeWirelessWriteAccepted);
    DWORD rc = 0;
    EXPECT_EQ(Call(c.command, c.type, {1, 0, 0, 1}, 0, &rc), S_OK);
    EXPECT_EQ(rc, c.rc);
}

INSTANTIATE_TEST_SUITE_P(Codes, WmiBiosAccepted,
                         ::testing::Values(AcceptedCase{"Write27", 2, 27, 0},
                                           AcceptedCase{"Read27", 1, 27, 60020},
                                           AcceptedCase{"Write5", 2, 5, 60020}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first four ExecMethod calls raise a structured exception and the fifth succeeds. That makes
// five calls in all, of which exactly one reaches the BIOS.
TEST_F(WmiBios, ExecMethodIsRetriedAfterFourExceptions) {
    for (unsigned n = 1; n <= 4; ++n)
        sim::RaiseOnCall("IWbemServices::ExecMethod", n, 0xC0000005);
    DWORD rc = 0;
    EXPECT_EQ(Call(1, 27, {}, 128, &rc), S_OK);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(sim::CallCount("IWbemServices::ExecMethod"), 5u);
    EXPECT_EQ(sim::BiosCalls().size(), 1u);
}

// When every attempt raises, the fifth exception ends the retries: the call answers E_ABORT, rc
// reads kBiosReturnCodeNoAnswer, and no sixth attempt is made.
TEST_F(WmiBios, FifthExceptionAnswersEAbort) {
    sim::RaiseOnAllCalls("IWbemServices::ExecMethod", 0xC0000005);
    DWORD rc = 0;
    EXPECT_EQ(Call(1, 27, {}, 128, &rc), E_ABORT);
    EXPECT_EQ(rc, Qv::Shared::kBiosReturnCodeNoAnswer);
    EXPECT_EQ(sim::CallCount("IWbemServices::ExecMethod"), 5u);
}

// Data of 129 bytes from the BIOS against a 128-byte output is refused with E_INVALIDARG rather
// than cut short.
TEST_F(WmiBios, DataLongerThanTheOutputIsRefused) {
    sim::SetBiosWmiDataLength(129);
    DWORD rc = 0;
    EXPECT_EQ(Call(1, 27, {}, 128, &rc), E_INVALIDARG);
}

// Without an instance of the BIOS method class, the call answers WBEM_E_NOT_FOUND before any BIOS
// call is made.
TEST_F(WmiBios, MissingInstanceAnswersNotFound) {
    sim::SetBiosMethodInstancePresent(false);
    DWORD rc = 0;
    EXPECT_EQ(Call(1, 27, {}, 128, &rc), WBEM_E_NOT_FOUND);
    EXPECT_EQ(rc, Qv::Shared::kBiosReturnCodeNoAnswer);
    EXPECT_TRUE(sim::BiosCalls().empty());
}

// The output already holds a 128-byte array before the call. Afterwards it holds a VT_UI1 array
// with bounds 0 to 127, that is 128 bytes of data, and rc has gone from 1 to 0.
TEST_F(WmiBios, VariantFormReplacesTheOutputWithData) {
    VARIANT in, out;
    VariantInit(&in);
    VariantInit(&out);
    out.vt = VT_ARRAY | VT_UI1;
    out.parray = SafeArrayCreateVector(VT_UI1, 0, 128);
    DWORD rc = 1;
    // in stays VT_EMPTY, matching the input size of 0.
    ASSERT_EQ(m_bios.qvqWmiExecMethodExVar(1, 27, 0, 128, &rc, &in, &out), S_OK);
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(out.vt, VT_ARRAY | VT_UI1);
    LONG upper = 0;
    SafeArrayGetUBound(out.parray, 1, &upper);
    EXPECT_EQ(upper, 127);
    VariantClear(&out);
}

TEST_F(WmiBios, VariantFormReleasesWhatTheOutputHeld) {
    // A stack object that only counts references, so Release never frees it and the test can read
    // the count afterwards.
    struct Held final : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override { return --refs; }
        ULONG refs = 1;
    } held;
    VARIANT in, out;
    VariantInit(&in);
    VariantInit(&out);
    out.vt = VT_UNKNOWN;
    out.punkVal = &held;
    // This is the reference that out owns, which brings refs to 2. After the call refs reads 1,
    // which shows the call released what out held before writing its array into it.
    held.AddRef();
    DWORD rc = 1;
    ASSERT_EQ(m_bios.qvqWmiExecMethodExVar(1, 27, 0, 128, &rc, &in, &out), S_OK);
    EXPECT_EQ(held.refs, 1u);
    EXPECT_EQ(out.vt, VT_ARRAY | VT_UI1);
    VariantClear(&out);
}

// Two threads, each with its own object, make five reads each. The 5 ms delay inside every BIOS
// call makes an overlap likely if calls were not serialized. All 10 calls reach the BIOS, yet at
// most one is ever inside it at once, so the exclusion holds across objects, not just within one.
TEST_F(WmiBios, CallsOfTwoThreadsNeverOverlapInTheBios) {
    sim::SetBiosCallDelay(std::chrono::milliseconds(5));
    auto run = [] {
        // Each thread initializes COM for itself. The inner scope destroys the object before
        // CoUninitialize runs.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            CqvqWmiBiosInterface bios;
            for (int i = 0; i < 5; ++i) {
                DWORD rc = 0;
                BYTE out[128];
                bios.qvqWmiExecMethodEx(1, 27, 0, 128, &rc, nullptr, out);
            }
        }
        CoUninitialize();
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(sim::BiosCalls().size(), 10u);
    EXPECT_EQ(sim::MaxBiosCallsInside(), 1u);
}
