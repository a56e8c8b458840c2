// The event container's entry and exit lines, as a service whose policy asks for every level sees them in the
// debugger: a call refused before it does anything still writes its exit line with the answer it gives. Every
// test of this program sets that policy before anything logs, since the log is made once per process from the
// policy it finds.
#include "container_test_support.h"

#include "brenlow_log_lines.h"

#include <qvmodule.h>
#include <sim/captures.h>

#include <gmock/gmock.h>

#include <functional>
#include <string>

// The program is Brenlow as far as its log is concerned: its product name chooses the policy key.
QV_MODULE_IDENTITY(L"C:\\Program Files (x86)\\Morvane\\Shared\\Brenlow.exe",
                   {.strings = {{L"ProductName", L"Sarvex"}}});

namespace {

struct ExitCase {
    const char* label;
    std::function<HRESULT(IVoskEventContainer*)> call;
    HRESULT answer;
    const wchar_t* line; // "<function> : <exit text>" as the debugger sees it
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.label;
}

class ContainerLog : public ContainerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(brenlow_test::LogEveryLevelToTheDebugger());
        ContainerTest::SetUp();
    }
};

class RefusedCall : public ContainerLog, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(RefusedCall, WritesItsExitLineWithItsAnswer) {
    const ExitCase& c = GetParam();
    EXPECT_EQ(c.call(m_container), c.answer);
    EXPECT_THAT(sim::DebuggerOutput(), ::testing::Contains(std::wstring(c.line) + L"\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCall,
    ::testing::Values(ExitCase{"GetDataWithoutAName",
                               [](IVoskEventContainer* container) {
                                   CComVariant data;
                                   return container->GetData(nullptr, nullptr, &data);
                               },
                               E_POINTER, L"CVoskEventContainer::GetData : hr: 0x80004003"},
                      ExitCase{"RegisterOfAnEmptyName",
                               [](IVoskEventContainer* container) {
                                   return container->Register(CComBSTR(L""), CComBSTR(L"client"));
                               },
                               E_INVALIDARG, L"CVoskEventContainer::AddInterfaceToList : hr: 0x80070057"},
                      ExitCase{"UnregisterOfAnEmptyClient",
                               [](IVoskEventContainer* container) {
                                   return container->Unregister(CComBSTR(kFolioEventName), CComBSTR(L""));
                               },
                               E_INVALIDARG,
                               L"CVoskEventContainer::RemoveInterfaceFromList : hr: 0x80070057"},
                      ExitCase{"LatestDataWithoutAName",
                               [](IVoskEventContainer*) {
                                   CComVariant data(L"text");
                                   return CVoskEventContainer::SetLatestData(nullptr, &data);
                               },
                               E_POINTER, L"CVoskEventContainer::SetLatestData : hr: 0x80004003"},
                      ExitCase{"ClientCountWithoutAnOutput",
                               [](IVoskEventContainer*) {
                                   return CVoskEventContainer::GetRegisteredClients(kPmcEventName, nullptr);
                               },
                               E_POINTER, L"CVoskEventContainer::GetRegisteredClients : hr: 0x80004003"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.label; });

// The normalised name is written on the way out, after the answer was made from it.
TEST_F(ContainerLog, NormalizingANameWritesTheNameItAnswers) {
    EXPECT_EQ(NormalizeEventName(L"folio.CHANGED"), kFolioEventName);
    EXPECT_THAT(
        sim::DebuggerOutput(),
        ::testing::Contains(std::wstring(L"NormalizeEventName : sNormalized: ") + kFolioEventName + L"\r\n"));
}

} // namespace
