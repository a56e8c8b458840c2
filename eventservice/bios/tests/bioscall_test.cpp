// BIOS calls of the command objects: the choice of carrier (ACPI driver, Brenlow's BIOS-call class, WMI), the
// driver's requests and replies, the client of the BIOS-call class and the command objects' signature gate.
// The ACPI device is probed once per process: each test starts from a process state that has not probed it.
#include "BiosInterfaceGeneric.h"
#include "QvSharedFolder.h"
#include "BrenlowClient.h"
#include "CommonGIT.h"
#include "IqvqCallBiosEx.h"
#include "VoskObject.h"
#include "brenlow_process.h"

#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/services.h>

#include "qv_test.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using Qv::Shared::CBiosInterfaceGeneric;
using Qv::Shared::CBrenlowClient;

namespace {

// A BIOS return code that reports the BIOS's own refusal of a call.
constexpr DWORD kBiosRefusal = 4;

// Four behaviours of the registered server: Serves forwards each call to the BIOS WMI class, Fails
// answers E_FAIL, Refuses answers S_OK with the return code kBiosRefusal, and Unregistered makes
// RegisterServer register nothing, so creating the class fails.
enum class Com { Serves, Fails, Refuses, Unregistered };

// A stand-in for Brenlow's BIOS-call class: runs the WMI carrier, fails every call, or answers the BIOS's
// refusal.
class CallBiosServer final : public IqvqCallBiosEx {
public:
    // The count starts at 1, the creator's reference. CreateInstance relies on this:
    // QueryInterface adds the caller's reference and Release then drops the creator's, leaving
    // exactly one.
    explicit CallBiosServer(Com mode) : m_mode(mode) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // The same pointer is returned for IUnknown, IDispatch and IqvqCallBiosEx, each with a
        // reference added; any other IID gets a null pointer and E_NOINTERFACE.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(IqvqCallBiosEx)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The decremented value is kept in a local and returned from there, because the object may
        // already be deleted when the function returns.
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    // Late binding is not served: each IDispatch method answers E_NOTIMPL, so the object is usable
    // only through the vtable call qvqExecMethodEx.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE qvqExecMethodEx(DWORD command, DWORD type, DWORD inSize, DWORD outSize,
                                              DWORD* rc, VARIANT* in, VARIANT* out) override {
        // Counted before the mode is looked at, so failing and refusing calls are counted too. In
        // Fails mode rc is left as the caller set it. In Refuses mode no BIOS call is made, so the
        // simulated BIOS records nothing. In Serves mode the call goes through
        // CqvqWmiBiosInterface and is recorded as a WMI call.
        s_calls++;
        if (m_mode == Com::Fails)
            return E_FAIL;
        if (m_mode == Com::Refuses) {
            *rc = kBiosRefusal;
            return S_OK;
        }
        Qv::Shared::CqvqWmiBiosInterface wmi;
        return wmi.qvqWmiExecMethodExVar(command, type, inSize, outSize, rc, in, out);
    }
    // Shared by every server object and kept across tests in the process, so each test that reads
    // it first sets it to 0.
    static inline std::atomic<int> s_calls{0};

private:
    std::atomic<ULONG> m_refs{1};
    Com m_mode;
};

// Its AddRef and Release return fixed values and never delete: the fixture's m_factory owns it,
// and TearDown revokes the registration before that pointer is destroyed.
class CallBiosFactory final : public IClassFactory {
public:
    explicit CallBiosFactory(Com mode) : m_mode(mode) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // The outer unknown is ignored. Worked counts: new gives 1, a successful QueryInterface makes
    // it 2, and Release leaves 1 for the caller. On an unknown IID, QueryInterface adds nothing,
    // so Release takes the count to 0 and deletes the server, and nothing leaks.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        auto* server = new CallBiosServer(m_mode);
        HRESULT hr = server->QueryInterface(riid, ppv);
        server->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Com m_mode;
};

// Each test starts with a simulated BIOS holding one WLAN radio on PCI. Tests that expect one
// radio record read it from this setup.
class BiosCall : public brenlow_test::BrenlowTest {
protected:
    void SetUp() override {
        // Stops the test before the BIOS is set up if the base setup already failed.
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        sim::BiosSetup bios;
        bios.radios.push_back(sim::BiosRadio{sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229,
                                             0x8086, 0x1111, 0, 1});
        sim::SetBios(bios);
    }
    void TearDown() override {
        // A cookie of 0 means nothing was registered. Revoking keeps later tests in the process
        // from finding this test's server.
        if (m_cookie)
            CoRevokeClassObject(m_cookie);
        BrenlowTest::TearDown();
    }
    // Registered for CLSCTX_LOCAL_SERVER with REGCLS_MULTIPLEUSE, so every creation of
    // qvqCallBiosEx in the process goes to this factory's mode until TearDown. A failed ASSERT
    // here returns only from this helper.
    void RegisterServer(Com com) {
        if (com == Com::Unregistered)
            return;
        m_factory = std::make_unique<CallBiosFactory>(com);
        ASSERT_EQ(CoRegisterClassObject(__uuidof(qvqCallBiosEx), m_factory.get(), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
    }
    HRESULT Call(CBiosInterfaceGeneric& facade, DWORD command, DWORD type, std::vector<BYTE> in,
                 DWORD outSize, DWORD* rc, std::vector<BYTE>* out = nullptr) {
        // The 0xAA fill shows which output bytes a carrier actually wrote. Presetting rc to
        // kBiosReturnCodeNoAnswer means an unchanged rc shows that no BIOS answered. Empty vectors
        // are passed as null pointers, and the buffer is copied out even when the call fails.
        std::vector<BYTE> buffer(outSize, 0xAA);
        *rc = Qv::Shared::kBiosReturnCodeNoAnswer;
        HRESULT hr =
            facade.ExecMethod(command, type, static_cast<DWORD>(in.size()), outSize, rc,
                              in.empty() ? nullptr : in.data(), buffer.empty() ? nullptr : buffer.data());
        if (out)
            *out = buffer;
        return hr;
    }

    std::unique_ptr<CallBiosFactory> m_factory;
    DWORD m_cookie = 0;
};

struct CarrierCase {
    const char* name;
    std::optional<sim::AcpiDevice> acpi;
    const wchar_t* hardwareId;
    Com com;
    HRESULT hr;
    // serverCalls counts calls that reached qvqExecMethodEx over both calls. hr is what each of
    // the two calls must return.
    std::vector<sim::BiosFrontEnd> frontEnds; // of the BIOS calls made by two calls
    int serverCalls;
    // With no value, the expected rc follows hr. For example, ListedWithoutDriver expects
    // WBEM_E_PROVIDER_NOT_FOUND, so rc must still hold kBiosReturnCodeNoAnswer, while every S_OK
    // case expects 0.
    std::optional<DWORD> rc = std::nullopt; // the BIOS return code of each call; by default 0 or no answer
};
// gtest prints only the case name, not the whole structure.
void PrintTo(const CarrierCase& c, std::ostream* os) {
    *os << c.name;
}
class Carriers : public BiosCall, public ::testing::WithParamInterface<CarrierCase> {};

} // namespace

// Two calls on one facade show whether the carrier chosen for the first call is kept or left for
// the second. Each call is command 1, type 27, with a 128-byte output.
TEST_P(Carriers, TwoCallsTakeTheirCarrier) {
    const CarrierCase& c = GetParam();
    if (c.acpi)
        sim::SetAcpiDevice(*c.acpi, c.hardwareId);
    RegisterServer(c.com);
    CallBiosServer::s_calls = 0;
    CBiosInterfaceGeneric facade;
    for (int i = 0; i < 2; ++i) {
        DWORD rc = 0;
        EXPECT_EQ(Call(facade, 1, 27, {}, 128, &rc), c.hr) << "call " << i + 1;
        EXPECT_EQ(rc, c.rc.value_or(SUCCEEDED(c.hr) ? 0u : Qv::Shared::kBiosReturnCodeNoAnswer));
    }
    std::vector<sim::BiosFrontEnd> seen;
    for (const sim::BiosCall& call : sim::BiosCalls())
        seen.push_back(call.frontEnd);
    EXPECT_EQ(seen, c.frontEnds);
    EXPECT_EQ(CallBiosServer::s_calls.load(), c.serverCalls);
}

using FE = sim::BiosFrontEnd;
// Without an ACPI device, a serving class handles both calls (2 server calls, 2 WMI calls). A
// failing class is asked once and both calls then go to WMI. A refusal is a BIOS answer, so the
// class is asked again, and nothing reaches the BIOS. QVQ6003 and QVQC0006 go to the driver and
// never reach the server. QVQ6004 is not the device. A device listed without a driver fails both
// calls without trying WMI or the class.
INSTANTIATE_TEST_SUITE_P(
    Machines, Carriers,
    ::testing::Values(
        CarrierCase{"NoAcpiComServes", std::nullopt, L"", Com::Serves, S_OK, {FE::Wmi, FE::Wmi}, 2},
        CarrierCase{"NoAcpiComFails", std::nullopt, L"", Com::Fails, S_OK, {FE::Wmi, FE::Wmi}, 1},
        CarrierCase{
            "NoAcpiComAnswersTheBiosRefusal", std::nullopt, L"", Com::Refuses, S_OK, {}, 2, kBiosRefusal},
        CarrierCase{
            "NoAcpiComUnregistered", std::nullopt, L"", Com::Unregistered, S_OK, {FE::Wmi, FE::Wmi}, 0},
        CarrierCase{"Qvq6003Working",
                    sim::AcpiDevice::Working,
                    L"QVQ6003",
                    Com::Serves,
                    S_OK,
                    {FE::Driver, FE::Driver},
                    0},
        CarrierCase{"QvqC0006Working",
                    sim::AcpiDevice::Working,
                    L"QVQC0006",
                    Com::Serves,
                    S_OK,
                    {FE::Driver, FE::Driver},
                    0},
        CarrierCase{"OtherIdIsNotTheDevice",
                    sim::AcpiDevice::Working,
                    L"QVQ6004",
                    Com::Unregistered,
                    S_OK,
                    {FE::Wmi, FE::Wmi},
                    0},
        CarrierCase{"ListedWithoutDriver",
                    sim::AcpiDevice::WithoutDriver,
                    L"QVQ6003",
                    Com::Serves,
                    WBEM_E_PROVIDER_NOT_FOUND,
                    {},
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// A working ACPI device, so the facade's calls go through the driver.
class Driver : public BiosCall {
protected:
    void SetUp() override {
        BiosCall::SetUp();
        sim::SetAcpiDevice(sim::AcpiDevice::Working);
    }
};

TEST_F(Driver, RequestCarriesCommandTypeAndInput) {
    CBiosInterfaceGeneric facade;
    DWORD rc = 0;
    ASSERT_EQ(Call(facade, 2, 27, {1, 0, 0, 0}, 0, &rc), S_OK);
    EXPECT_EQ(rc, 0u);
    auto calls = sim::BiosCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].frontEnd, sim::BiosFrontEnd::Driver);
    EXPECT_EQ(calls[0].command, 2u);
    EXPECT_EQ(calls[0].function, 27u);
    EXPECT_EQ(calls[0].input, (std::vector<BYTE>{1, 0, 0, 0}));
    // A write through the driver leaves the radio's wmi flag clear in the simulated BIOS.
    EXPECT_FALSE(sim::Bios().radios[0].wmi);
}

TEST_F(Driver, AFailedOpenIsTriedAgainAtTheNextCall) {
    // Only the first CreateFileW fails. The one recorded call still goes through the driver, so
    // this failed open does not send the facade to another carrier.
    sim::FailCall("CreateFileW", 1, ERROR_ACCESS_DENIED);
    CBiosInterfaceGeneric facade;
    DWORD rc = 0;
    EXPECT_EQ(Call(facade, 1, 27, {}, 128, &rc), S_OK);
    ASSERT_EQ(sim::BiosCalls().size(), 1u);
    EXPECT_EQ(sim::BiosCalls()[0].frontEnd, sim::BiosFrontEnd::Driver);
}

struct SizeCase {
    const char* name;
    DWORD in, out;
    HRESULT hr;
    // sent says whether the driver received the request. When it did not, rc must stay
    // kBiosReturnCodeNoAnswer.
    bool sent;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}
class DriverSizes : public Driver, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DriverSizes, LimitsAreCheckedBeforeSending) {
    const SizeCase& c = GetParam();
    CBiosInterfaceGeneric facade;
    DWORD rc = 0;
    // The input is c.in bytes, each 1. Sizes of 1024 either way are sent, and 1025 in or out is
    // refused with E_BOUNDS before anything reaches the driver.
    EXPECT_EQ(Call(facade, 1, 27, std::vector<BYTE>(c.in, 1), c.out, &rc), c.hr);
    EXPECT_EQ(sim::BiosCalls().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(rc, c.sent ? 0u : Qv::Shared::kBiosReturnCodeNoAnswer);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DriverSizes,
                         ::testing::Values(SizeCase{"Output0", 0, 0, S_OK, true},
                                           SizeCase{"Output1024", 0, 1024, S_OK, true},
                                           SizeCase{"Output1025", 0, 1025, E_BOUNDS, false},
                                           SizeCase{"Input1024", 1024, 0, S_OK, true},
                                           SizeCase{"Input1025", 1025, 0, E_BOUNDS, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, ShortReplyFillsOnlyWhatCame) {
    // Of the 10-byte reply, 6 bytes land in the output (indices 0 to 5), so 4 bytes of the reply
    // come before the table. Output bytes from index 6 on keep the 0xAA fill.
    sim::SetDriverReplyLength(10);
    CBiosInterfaceGeneric facade;
    DWORD rc = 0;
    std::vector<BYTE> out;
    ASSERT_EQ(Call(facade, 1, 27, {}, 128, &rc, &out), S_OK);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(out[2], 0) << "byte 2 of the table";
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(out[6], 0xAA) << "beyond the 6 bytes that came";
    EXPECT_EQ(out[127], 0xAA);
}

TEST_F(Driver, ReplyWithoutReturnCodeIsAFailure) {
    // A 2-byte reply is shorter than the 4 bytes that come before the table in the 10-byte case.
    // The call fails with ERROR_INVALID_DATA and rc stays kBiosReturnCodeNoAnswer.
    sim::SetDriverReplyLength(2);
    CBiosInterfaceGeneric facade;
    DWORD rc = 0;
    EXPECT_EQ(Call(facade, 1, 27, {}, 128, &rc), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(rc, Qv::Shared::kBiosReturnCodeNoAnswer);
}

TEST_F(BiosCall, SecondInterfaceServesWhenTheFirstsDetailFails) {
    // A second device interface is listed and the second detail query fails. The call still
    // reaches the driver, so one failed detail query does not end the search.
    sim::PlugDevice(sim::Device(L"ACPI\\QVQ0000\\0").Interface(sim::kBiosInterfaceClass));
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    sim::FailCall("SetupDiGetDeviceInterfaceDetailW", 2, ERROR_GEN_FAILURE);
    CBiosInterfaceGeneric facade;
    DWORD rc = 0;
    EXPECT_EQ(Call(facade, 1, 27, {}, 128, &rc), S_OK);
    ASSERT_EQ(sim::BiosCalls().size(), 1u);
    EXPECT_EQ(sim::BiosCalls()[0].frontEnd, sim::BiosFrontEnd::Driver);
}

TEST_F(BiosCall, DriverWritesAreSeenThroughWmi) {
    sim::SetAcpiDevice(sim::AcpiDevice::Working);
    CBiosInterfaceGeneric facade;
    DWORD rc = 0;
    // The write goes through the driver and the read goes through WMI. The check on byte 27 shows
    // that both carriers see one simulated BIOS state.
    ASSERT_EQ(Call(facade, 2, 27, {1, 0, 0, 0}, 0, &rc), S_OK);
    Qv::Shared::CqvqWmiBiosInterface wmi;
    std::vector<BYTE> table(128);
    ASSERT_EQ(wmi.qvqWmiExecMethodEx(1, 27, 0, 128, &rc, nullptr, table.data()), S_OK);
    EXPECT_EQ(table[16 + 11] & 0x03, 0) << "neither current nor WMI state after the write";
}

TEST_F(BiosCall, SharedFolderUnderWow64) {
    // The folder found under WOW64 is kept: after the flag is cleared, the same x86 folder comes
    // back. The flag is reset to false so later tests see the normal value.
    Qv::Shared::g_bIsWow64Process = true;
    std::wstring folder;
    ASSERT_EQ(Qv::Shared::qvqGetQvSharedDir(folder), S_OK);
    EXPECT_EQ(folder, L"C:\\Program Files (x86)\\Morvane\\Shared\\");
    Qv::Shared::g_bIsWow64Process = false;
    EXPECT_EQ(Qv::Shared::qvqGetQvSharedDir(folder), S_OK);
    EXPECT_EQ(folder, L"C:\\Program Files (x86)\\Morvane\\Shared\\") << "computed once per process";
}

class Client : public BiosCall {
protected:
    // The service's registry key, which the tests edit to change its ImagePath.
    const std::wstring kService = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\brenlow";
};

TEST_F(Client, InstalledByImagePath) {
    sim::ScriptService(L"brenlow");
    CBrenlowClient client;
    std::wstring program = client.GetProgramPath();
    EXPECT_EQ(program, brenlow_test::kProgramFiles + L"\\Morvane\\Shared\\brenlow.exe");
    std::wstring upper;
    for (wchar_t ch : program)
        upper.push_back(static_cast<wchar_t>(towupper(ch)));
    // A quoted, upper-cased ImagePath still matches the program path, so the comparison ignores
    // case and the quotes.
    sim::SetRegistryString(kService, L"ImagePath", L"\"" + upper + L"\"", REG_EXPAND_SZ);
    EXPECT_TRUE(client.IsInstalled(L"brenlow"));
    sim::SetRegistryString(kService, L"ImagePath", L"C:\\Other\\brenlow.exe", REG_EXPAND_SZ);
    EXPECT_FALSE(client.IsInstalled(L"brenlow"));
    // A value that fills the buffer without a terminator is ended inside the buffer.
    std::wstring full(260, L'x');
    // 260 wide characters make 520 bytes with no terminating zero, so the value fills the read
    // buffer exactly.
    std::vector<std::uint8_t> bytes(full.size() * sizeof(WCHAR));
    std::memcpy(bytes.data(), full.data(), bytes.size());
    sim::SetRegistryValue(kService, L"ImagePath", REG_EXPAND_SZ, bytes.data(), bytes.size());
    EXPECT_FALSE(client.IsInstalled(L"brenlow"));
    sim::SetRegistryString(kService, L"ImagePath", std::wstring(400, L'x'), REG_EXPAND_SZ);
    // A 400-character path cannot be read into the buffer, so the answer falls back to the service
    // being present. Unknown, empty and null names answer false.
    EXPECT_TRUE(client.IsInstalled(L"brenlow")) << "an image path that cannot be read does not decide";
    EXPECT_FALSE(client.IsInstalled(L"unknown"));
    EXPECT_FALSE(client.IsInstalled(L""));
    EXPECT_FALSE(client.IsInstalled(nullptr));
}

TEST_F(Client, InstalledWithoutImagePath) {
    sim::ScriptService(L"brenlow");
    // With no ImagePath value at all, the service still counts as installed.
    sim::DeleteRegistryValue(kService, L"ImagePath");
    CBrenlowClient client;
    EXPECT_TRUE(client.IsInstalled(L"brenlow"));
}

TEST_F(Client, UnregisteredClassAnswersItsFailure) {
    CBrenlowClient client;
    DWORD rc = 255;
    BYTE out[4] = {};
    // With no class registered, the call answers REGDB_E_CLASSNOTREG. A null rc pointer gives
    // E_POINTER.
    EXPECT_EQ(client.qvqExecMethodEx(1, 5, 0, 4, &rc, nullptr, out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(client.qvqExecMethodEx(1, 5, 0, 4, nullptr, nullptr, out), E_POINTER);
}

TEST_F(Client, FailingServerAnswersItsHresult) {
    RegisterServer(Com::Fails);
    CBrenlowClient client;
    DWORD rc = 255;
    // The server's own HRESULT reaches the caller unchanged.
    EXPECT_EQ(client.qvqExecMethodEx(1, 27, 0, 0, &rc, nullptr, nullptr), E_FAIL);
}

namespace {
// VoskObject with nothing overridden, so the tests run its default behaviour.
class TestObject : public QVVOSK::Common::VoskObject {};
} // namespace

TEST_F(BiosCall, CommandObjectCallsTheBiosAndDefaultsToNotHandled) {
    TestObject object;
    std::vector<BYTE> in, out(128);
    DWORD rc = 7;
    // rc goes from 7 to 0 and out[7] is 1, the radio-record byte that ReadRoads also checks, so
    // the command object did reach the BIOS. Get, Set and Execute for id 1 all answer the same
    // default HRESULT.
    EXPECT_EQ(object.qvqExecMethodEx(1, 27, in, out, &rc), S_OK);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(out[7], 1);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(object.Get(1, &v), static_cast<HRESULT>(0x80001002));
    EXPECT_EQ(object.Set(1, &v), static_cast<HRESULT>(0x80001002));
    EXPECT_EQ(object.Execute(1, &v, &v), static_cast<HRESULT>(0x80001002));
}

TEST_F(BiosCall, CommandObjectAnswers255UntilABiosAnswers) {
    // Every WMI ExecMethod call raises an exception. The command object answers E_ABORT and rc 255
    // instead of passing the exception on.
    sim::RaiseOnAllCalls("IWbemServices::ExecMethod", 0xC0000005);
    TestObject object;
    std::vector<BYTE> in, out(4);
    DWORD rc = 0;
    EXPECT_EQ(object.qvqExecMethodEx(1, 5, in, out, &rc), E_ABORT);
    EXPECT_EQ(rc, 255u);
}

struct GateCase {
    const char* name;
    // policy sets AllowUnsignedAssemblies. dictionary preloads a verdict for this test program's
    // path. pathRead says whether the gate stored this program's verdict.
    bool policy;
    DWORD kind;
    std::optional<BOOL> dictionary;
    BOOL answer;
    bool pathRead;
};
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}
class Gate : public BiosCall, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gate, AnswerAndWhetherTheProgramIsVerified) {
    const GateCase& c = GetParam();
    if (c.policy)
        sim::SetRegistryDword(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Morvane\\Sarvex",
                              L"AllowUnsignedAssemblies", 1);
    WCHAR path[MAX_PATH] = {};
    // The gate checks the running program, so the dictionary key is this test executable's own
    // path.
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (c.dictionary)
        QVVOSK::Common::VoskObject::SetSignatureDictionary(path, *c.dictionary);
    TestObject object;
    EXPECT_EQ(object.IsValidSignature(c.kind, 1), c.answer);
    EXPECT_EQ(object.IsValidSignature(c.kind, 2), c.answer) << "the second check";
    BOOL cached = FALSE;
    // The program's verdict is in the dictionary exactly when the gate looked at the program.
    EXPECT_EQ(QVVOSK::Common::VoskObject::CheckSignatureDictionary(path, &cached), c.pathRead);
    if (c.pathRead) {
        EXPECT_EQ(cached, c.answer);
    }
}

// The policy, kind 1 and kind 3 all answer TRUE without looking at the program. Kinds 0 and 4
// check the unsigned program, answer FALSE and store the verdict. A preloaded verdict is answered
// as it stands, whether TRUE or FALSE.
INSTANTIATE_TEST_SUITE_P(Gates, Gate,
                         ::testing::Values(GateCase{"PolicyOn", true, 4, std::nullopt, TRUE, false},
                                           GateCase{"Kind1", false, 1, std::nullopt, TRUE, false},
                                           GateCase{"Kind3", false, 3, std::nullopt, TRUE, false},
                                           GateCase{"Kind0Unsigned", false, 0, std::nullopt, FALSE, true},
                                           GateCase{"Kind4Unsigned", false, 4, std::nullopt, FALSE, true},
                                           GateCase{"Kind4FromDictionaryTrue", false, 4, TRUE, TRUE, true},
                                           GateCase{"Kind4FromDictionaryFalse", false, 4, FALSE, FALSE,
                                                    true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program whose own path is `length` characters long: folders of at most 100 characters under C:\.
std::wstring ProgramPathOfLength(size_t length) {
    // Length must be at least 10, the size of "C:\L", a backslash and "p.exe". Trace for 40: rest
    // = 40-4-1-5 = 30, then one folder of 29 x's makes the path 34 long, rest becomes 0, and the
    // result is 34+1+5 = 40.
    std::wstring path = L"C:\\L";
    std::wstring file = L"p.exe";
    size_t rest = length - path.size() - 1 - file.size(); // for "\\folder" parts
    while (rest > 0) {
        // A single leftover character cannot be a folder, since a folder needs a backslash too, so
        // it goes into the file name instead. For 11, rest is 1 and the file becomes "qp.exe".
        if (rest == 1) {
            file = L"q" + file;
            break;
        }
        size_t k = std::min<size_t>(rest - 1, 100);
        // For rest = 102: k = min(101, 100) = 100 would leave 1, so k becomes 99. Then rest is 2,
        // and the next folder takes k = 1.
        if (rest - 1 - k == 1)
            --k; // never leave a single character, which makes no folder
        path += L"\\" + std::wstring(k, L'x');
        rest -= k + 1;
    }
    return path + L"\\" + file;
}

// -1 means the child program has not answered yet. It is atomic because GateProgram writes it
// while the test thread waits.
std::atomic<BOOL> g_gateAnswer{-1};

std::uint32_t GateProgram() {
    // Runs as the bound program's entry point. COM is set up for the gate's check and torn down
    // afterwards.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_gateAnswer = TestObject().IsValidSignature(4, 1);
    CoUninitialize();
    return 0;
}

struct PathCase {
    const char* name;
    size_t length;
    bool pathRead;
};
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}
class GateProgramPath : public BiosCall, public ::testing::WithParamInterface<PathCase> {};

TEST_P(GateProgramPath, APathThatFillsTheBufferIsNeverVerified) {
    const PathCase& c = GetParam();
    std::wstring image = ProgramPathOfLength(c.length);
    ASSERT_EQ(image.size(), c.length);
    // Binds the generated image path to GateProgram, so CreateProcessW runs the check under a path
    // of exactly c.length characters.
    sim::BindProgram(image, &GateProgram);
    g_gateAnswer = -1;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring line = L"\"" + image + L"\"";
    ASSERT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    // The 10-second wait keeps a hung program from stalling the suite.
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    // The program is not signed: either way the gate answers FALSE; only a whole path is verified.
    EXPECT_EQ(g_gateAnswer.load(), FALSE);
    BOOL cached = TRUE;
    EXPECT_EQ(QVVOSK::Common::VoskObject::CheckSignatureDictionary(image, &cached), c.pathRead);
    if (c.length >= QVVOSK::Common::kProgramPathChars) {
        // Nor is the cut path that the buffer holds.
        EXPECT_FALSE(QVVOSK::Common::VoskObject::CheckSignatureDictionary(
            image.substr(0, QVVOSK::Common::kProgramPathChars - 1), &cached));
    }
}

// Paths of 40 and 519 characters are stored. Paths of 520 and 600 are not, and neither is their
// cut prefix of kProgramPathChars - 1 characters.
INSTANTIATE_TEST_SUITE_P(Lengths, GateProgramPath,
                         ::testing::Values(PathCase{"Short", 40, true}, PathCase{"Fits519", 519, true},
                                           PathCase{"Fills520", 520, false},
                                           PathCase{"Longer600", 600, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BiosCall, SignatureCheckIsNeededForOtherKindsOnly) {
    TestObject object;
    for (DWORD kind : {1u, 2u, 3u})
        EXPECT_FALSE(object.IsSignatureCheckRequired(kind, 0));
    for (DWORD kind : {0u, 4u, 0xFFFFFFFFu})
        EXPECT_TRUE(object.IsSignatureCheckRequired(kind, 0));
}

TEST_F(BiosCall, SharedFolderAddsOneBackslash) {
    // A trailing backslash in the variable does not produce a doubled backslash in the folder.
    ASSERT_TRUE(SetEnvironmentVariableW(brenlow_test::kProgramFilesVariable, L"D:\\Apps\\"));
    std::wstring folder;
    ASSERT_EQ(Qv::Shared::qvqGetQvSharedDir(folder), S_OK);
    EXPECT_EQ(folder, L"D:\\Apps\\Morvane\\Shared\\");
}

TEST_F(BiosCall, CutExpansionFailsAndIsTriedAgain) {
    const wchar_t* const variable = brenlow_test::kProgramFilesVariable;
    // A 303-character expansion does not fit, so the call fails with ERROR_INSUFFICIENT_BUFFER and
    // the output is emptied. The failure is not kept: the next call, after the variable is
    // restored, succeeds.
    ASSERT_TRUE(SetEnvironmentVariableW(variable, (L"C:\\" + std::wstring(300, L'p')).c_str()));
    std::wstring folder = L"old";
    EXPECT_EQ(Qv::Shared::qvqGetQvSharedDir(folder), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(folder.empty());
    ASSERT_TRUE(SetEnvironmentVariableW(variable, brenlow_test::kProgramFiles.c_str()));
    EXPECT_EQ(Qv::Shared::qvqGetQvSharedDir(folder), S_OK);
    EXPECT_EQ(folder, brenlow_test::kProgramFiles + L"\\Morvane\\Shared\\");
}

// Every carrier hands the BIOS's table back in the caller's buffer: what a read through the facade gives is
// what the BIOS WMI class gives for the same call.
struct ReadRoadCase {
    const char* name;
    std::optional<sim::AcpiDevice> acpi;
    Com com;
    sim::BiosFrontEnd frontEnd; // of the BIOS call the facade's read makes
    int serverCalls;
};
void PrintTo(const ReadRoadCase& c, std::ostream* os) {
    *os << c.name;
}
class ReadRoads : public BiosCall, public ::testing::WithParamInterface<ReadRoadCase> {};

TEST_P(ReadRoads, TheOutputReachesTheCallersBuffer) {
    const ReadRoadCase& c = GetParam();
    if (c.acpi)
        sim::SetAcpiDevice(*c.acpi);
    RegisterServer(c.com);
    CallBiosServer::s_calls = 0;
    Qv::Shared::CqvqWmiBiosInterface wmi;
    DWORD rc = Qv::Shared::kBiosReturnCodeNoAnswer;
    std::vector<BYTE> expected(128);
    // The expected table is read straight from the BIOS WMI class. ClearBiosCalls then leaves only
    // the facade's call to be checked.
    ASSERT_EQ(wmi.qvqWmiExecMethodEx(1, 27, 0, 128, &rc, nullptr, expected.data()), S_OK);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(expected[7], 1) << "one radio record";
    sim::ClearBiosCalls();

    CBiosInterfaceGeneric facade;
    std::vector<BYTE> out;
    ASSERT_EQ(Call(facade, 1, 27, {}, 128, &rc, &out), S_OK);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(out, expected);
    ASSERT_EQ(sim::BiosCalls().size(), 1u);
    EXPECT_EQ(sim::BiosCalls()[0].frontEnd, c.frontEnd);
    EXPECT_EQ(CallBiosServer::s_calls.load(), c.serverCalls);
}

// A serving class sends its one call through WMI. A failing class is asked once, and then WMI
// serves. With the driver, the server is never reached.
INSTANTIATE_TEST_SUITE_P(Carriers, ReadRoads,
                         ::testing::Values(ReadRoadCase{"BiosCallClass", std::nullopt, Com::Serves,
                                                        sim::BiosFrontEnd::Wmi, 1},
                                           ReadRoadCase{"WmiAfterTheClassFails", std::nullopt, Com::Fails,
                                                        sim::BiosFrontEnd::Wmi, 1},
                                           ReadRoadCase{"AcpiDriver", sim::AcpiDevice::Working, Com::Serves,
                                                        sim::BiosFrontEnd::Driver, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A command object's BIOS call that never gets a BIOS answer reports the return code 255, whatever the
// caller's variable held and whichever carrier gave up.
struct NoAnswerCase {
    const char* name;
    sim::AcpiDevice acpi;
    std::optional<std::size_t> replyLength;
    bool wmiRaises;
    HRESULT hr;
};
void PrintTo(const NoAnswerCase& c, std::ostream* os) {
    *os << c.name;
}
class NoBiosAnswer : public BiosCall, public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(NoBiosAnswer, TheCommandObjectAnswers255) {
    const NoAnswerCase& c = GetParam();
    // A fresh command object meets three ways of getting no answer: no driver, a reply too short
    // to hold a return code, and a WMI method that raises. In each case rc goes from 7 to
    // kBiosReturnCodeNoAnswer.
    sim::SetAcpiDevice(c.acpi);
    if (c.replyLength)
        sim::SetDriverReplyLength(c.replyLength);
    if (c.wmiRaises)
        sim::RaiseOnAllCalls("IWbemServices::ExecMethod", 0xC0000005);
    TestObject object;
    std::vector<BYTE> in, out(4);
    DWORD rc = 7;
    EXPECT_EQ(object.qvqExecMethodEx(1, 5, in, out, &rc), c.hr);
    EXPECT_EQ(rc, Qv::Shared::kBiosReturnCodeNoAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NoBiosAnswer,
    ::testing::Values(NoAnswerCase{"DeviceListedWithoutDriver", sim::AcpiDevice::WithoutDriver, std::nullopt,
                                   false, WBEM_E_PROVIDER_NOT_FOUND},
                      NoAnswerCase{"DriverReplyWithoutReturnCode", sim::AcpiDevice::Working, 2, false,
                                   HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
                      NoAnswerCase{"WmiMethodRaises", sim::AcpiDevice::Absent, std::nullopt, true, E_ABORT}),
    [](const auto& info) { return std::string(info.param.name); });
