// The event container's lines around a new registration record and around the array of supported names, as a
// service whose policy asks for every level sees them in the debugger. Every test of this program sets that
// policy before anything logs, since the log is made once per process from the policy it finds.
#include "container_test_support.h"

#include "brenlow_log_lines.h"

#include <qvmodule.h>
#include <sim/captures.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

// The program is Brenlow as far as its log is concerned: its product name chooses the policy key.
QV_MODULE_IDENTITY(L"C:\\Program Files (x86)\\Morvane\\Shared\\Brenlow.exe",
                   {.strings = {{L"ProductName", L"Sarvex"}}});

namespace {

class ContainerLines : public ContainerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(brenlow_test::LogEveryLevelToTheDebugger());
        ContainerTest::SetUp();
    }

    // Where the first line of the debugger output that begins "<function> : <start>" stands, or -1.
    static long FirstLineStarting(const std::wstring& function, const std::wstring& start) {
        const std::wstring prefix = function + L" : " + start;
        const std::vector<std::wstring> output = sim::DebuggerOutput();
        const auto it = std::find_if(output.begin(), output.end(),
                                     [&](const std::wstring& line) { return line.starts_with(prefix); });
        return it == output.end() ? -1 : static_cast<long>(it - output.begin());
    }
    static long CountStarting(const std::wstring& function, const std::wstring& start) {
        const std::wstring prefix = function + L" : " + start;
        const std::vector<std::wstring> output = sim::DebuggerOutput();
        return static_cast<long>(std::count_if(output.begin(), output.end(), [&](const std::wstring& line) {
            return line.starts_with(prefix);
        }));
    }
};

// A new record is logged before and after it is made; a client already registered gets no new record.
TEST_F(ContainerLines, ANewRegistrationRecordIsLoggedBeforeAndAfterItIsMade) {
    const std::wstring fn = L"CVoskEventContainer::AddInterfaceToList";
    ASSERT_EQ(m_container->Register(CComBSTR(kFolioEventName), CComBSTR(L"client")), S_OK);
    const long before = FirstLineStarting(fn, L"pCallback before new InterfaceCallback: ");
    const long after = FirstLineStarting(fn, L"pCallback after new InterfaceCallback: ");
    ASSERT_GE(before, 0);
    EXPECT_LT(before, after);

    EXPECT_EQ(m_container->Register(CComBSTR(L"folio.changed"), CComBSTR(L"CLIENT")), S_FALSE);
    EXPECT_EQ(CountStarting(fn, L"pCallback before new InterfaceCallback: "), 1);
    EXPECT_EQ(CountStarting(fn, L"pCallback after new InterfaceCallback: "), 1);
}

struct ArrayCase {
    const char* label;
    bool withNames;
    bool withOutput;
    HRESULT answer;
    const wchar_t* line; // the line of the refusal
};

void PrintTo(const ArrayCase& c, std::ostream* os) {
    *os << c.label;
}

class RefusedArray : public ContainerLines, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(RefusedArray, SaysWhyAndWritesItsExitLine) {
    const ArrayCase& c = GetParam();
    CVoskEventContainer::mapStrStr names;
    if (c.withNames)
        names[kFolioEventName] = kFolioEventName;
    CComVariant out;
    EXPECT_EQ(CVoskEventContainer::SetSafeArrayValue(names, c.withOutput ? &out : nullptr), c.answer);
    EXPECT_EQ(out.vt, VT_EMPTY);
    const std::wstring fn = L"CVoskEventContainer::SetSafeArrayValue";
    EXPECT_EQ(brenlow_test::DebuggerLineCount(fn, c.line), 1);
    wchar_t exit[32];
    swprintf_s(exit, L"hr: 0x%08lX", static_cast<unsigned long>(c.answer));
    EXPECT_EQ(brenlow_test::DebuggerLineCount(fn, exit), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedArray,
                         ::testing::Values(ArrayCase{"NoNames", false, true, E_INVALIDARG,
                                                     L"mapStrStr is empty, returning E_INVALIDARG"},
                                           ArrayCase{"NoOutput", true, false, E_POINTER,
                                                     L"pVarOut is NULL, returning E_POINTER"}),
                         [](const ::testing::TestParamInfo<ArrayCase>& info) { return info.param.label; });

} // namespace
