// Pivotra's lines as a policy that asks for every level in the debugger sees them: each export writes its
// entry line and, by every road out, its exit line with its answer; a failed orientation read names its own
// failure. Each test loads an instance of the
// library of its own, after it has set the policy, since the library makes its log once from the policy it
// finds.
#include "loaded_pivotra.h"
#include "qv_log_lines.h"

#include <Pivotra.h>
#include <qv_test.h>
#include <sim/captures.h>
#include <sim/faults.h>
#include <wingdi.h>

#include <gmock/gmock.h>

#include <functional>
#include <string>

namespace {

class PivotraTrace : public SimTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(LogEveryLevelToTheDebugger(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Ondrel\\Pivotra"));
        m_pivotra = std::make_unique<LoadedPivotra>();
        ASSERT_TRUE(m_pivotra->Loaded());
    }
    // Unloads the instance, so the next test loads the library anew under its own policy.
    void TearDown() override { m_pivotra.reset(); }

    // The debugger lines written while `call` ran.
    static std::vector<std::wstring> LinesOf(const std::function<void()>& call) {
        // Assumes debugger output only grows; the lines are those captured after `before`.
        size_t before = sim::DebuggerOutput().size();
        call();
        auto lines = sim::DebuggerOutput();
        return std::vector<std::wstring>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    }

    std::unique_ptr<LoadedPivotra> m_pivotra;
};

struct ExportCase {
    const char* label;
    const char* name;
    std::function<LONG(const LoadedPivotra&)> call;
    // The answer expected both from the call and in the exit line.
    LONG answer;
};

TEST_F(PivotraTrace, EveryExportWritesItsEntryAndExitLines) {
    const ExportCase cases[] = {
        {"desktop mode", "qvqGetDesktopDisplayMode",
         [](const LoadedPivotra& p) { return LONG(p.Export<DWORD()>("qvqGetDesktopDisplayMode")()); },
         DESKTOP_CFG_SINGLE},
        {"orientation", "qvqGetDisplayOrientation",
         [](const LoadedPivotra& p) {
             DWORD orientation = 0;
             return p.Export<LONG(DWORD, DWORD*)>("qvqGetDisplayOrientation")(0, &orientation);
         },
         ERROR_SUCCESS},
        {"orientation without an output", "qvqGetDisplayOrientation",
         [](const LoadedPivotra& p) {
             return p.Export<LONG(DWORD, DWORD*)>("qvqGetDisplayOrientation")(0, nullptr);
         },
         E_POINTER},
        {"internal", "qvqGetInternalDisplayDev",
         [](const LoadedPivotra& p) {
             DWORD index = 0;
             return p.GetInternalDisplayDev(&index);
         },
         ERROR_SUCCESS},
        {"internal without an output", "qvqGetInternalDisplayDev",
         [](const LoadedPivotra& p) { return p.GetInternalDisplayDev(nullptr); }, E_POINTER},
        {"primary", "qvqGetPrimaryDisplayDev",
         [](const LoadedPivotra& p) {
             DWORD index = 0;
             return p.Export<LONG(DWORD*)>("qvqGetPrimaryDisplayDev")(&index);
         },
         ERROR_SUCCESS},
        {"primary without an output", "qvqGetPrimaryDisplayDev",
         [](const LoadedPivotra& p) { return p.Export<LONG(DWORD*)>("qvqGetPrimaryDisplayDev")(nullptr); },
         E_POINTER},
        {"no secondary", "qvqGetSecondaryDisplayDev",
         [](const LoadedPivotra& p) {
             DWORD index = 0;
             return p.Export<LONG(DWORD*)>("qvqGetSecondaryDisplayDev")(&index);
         },
         ERROR_BAD_UNIT},
        {"secondary without an output", "qvqGetSecondaryDisplayDev",
         [](const LoadedPivotra& p) { return p.Export<LONG(DWORD*)>("qvqGetSecondaryDisplayDev")(nullptr); },
         E_POINTER},
        {"rotate the panel", "qvqRotateDisplay",
         [](const LoadedPivotra& p) { return p.RotateDisplay(3, DMDO_90); }, DISP_CHANGE_SUCCESSFUL},
        {"unknown topology", "qvqRotateDisplay",
         [](const LoadedPivotra& p) { return p.RotateDisplay(9, DMDO_90); }, ERROR_INVALID_PARAMETER},
        {"orientation out of range", "qvqSetDisplayOrientation",
         [](const LoadedPivotra& p) {
             return p.Export<LONG(DWORD, DWORD)>("qvqSetDisplayOrientation")(0, 4);
         },
         E_INVALIDARG},
        {"unchanged orientation", "qvqSetDisplayOrientation",
         [](const LoadedPivotra& p) {
             // The "rotate the panel" case before it has already turned the panel to 90 degrees,
             // so this set changes nothing and succeeds. Reordering the cases would change its
             // answer.
             return p.Export<LONG(DWORD, DWORD)>("qvqSetDisplayOrientation")(0, DMDO_90);
         },
         ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        LONG answer = 0;
        auto lines = LinesOf([&] { answer = c.call(*m_pivotra); });
        EXPECT_EQ(c.answer, answer) << c.label;
        ASSERT_LE(2u, lines.size()) << c.label;
        // The entry line is the export's name, then " : " and CRLF. The ASCII name is widened byte
        // by byte.
        EXPECT_EQ(std::wstring(c.name, c.name + strlen(c.name)) + L" : \r\n", lines.front()) << c.label;
        WCHAR exit[64] = {};
        // %S formats the narrow name in a wide string. The answer is printed as 8 hex digits;
        // E_POINTER, for example, prints as 0x80004003.
        swprintf_s(exit, 64, L"%S : lResult: 0x%08X\r\n", c.name, static_cast<unsigned>(c.answer));
        EXPECT_EQ(exit, lines.back()) << c.label;
    }
}

struct ReadFailureCase {
    std::uint32_t error; // the last error the failed read leaves
    LONG answer;
    const wchar_t* line;
};

// 87 is ERROR_INVALID_PARAMETER. -2147467259 is E_FAIL (0x80004005) printed as a signed number,
// followed by its system message text.
TEST_F(PivotraTrace, FailedOrientationReadLogsTheTextOfItsOwnFailure) {
    const ReadFailureCase cases[] = {
        {ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER,
         L"Pivotra::CPivotra::qvqGetDisplayOrientation : EnumDisplaySettingsEx Failed: 87, The parameter is "
         L"incorrect.\r\n"},
        // A failure without an error code is answered E_FAIL, and logged with E_FAIL's text.
        {ERROR_SUCCESS, E_FAIL,
         L"Pivotra::CPivotra::qvqGetDisplayOrientation : EnumDisplaySettingsEx Failed: -2147467259, "
         L"Unspecified "
         L"error\r\n"},
    };
    auto getOrientation = m_pivotra->Export<LONG(DWORD, DWORD*)>("qvqGetDisplayOrientation");
    DWORD orientation = 0;
    // Builds the object first, so each one-shot fault hits the orientation read itself.
    ASSERT_EQ(ERROR_SUCCESS, getOrientation(0, &orientation)); // the object exists before the faults
    for (const auto& c : cases) {
        sim::FailCall("EnumDisplaySettingsExW", 1, c.error);
        auto lines = LinesOf([&] { EXPECT_EQ(c.answer, getOrientation(0, &orientation)) << c.error; });
        // Other lines, such as entry and exit, surround the failure line, so only its presence is
        // checked.
        EXPECT_THAT(lines, ::testing::Contains(std::wstring(c.line))) << c.error;
    }
}

} // namespace
