// Tarnwell's entry and exit lines, as a service whose policy asks for every level sees them in the debugger:
// each call writes its entry line first and its exit line last ("hr = 0x%x" with its answer where it answers
// one), also when it refuses its arguments. Every test of this program sets that policy before anything
// logs, since the log is made once per process from the policy it finds.
#include "RFKill.h"
#include "TarnwellLog.h"
#include "WirelessService.h"
#include "qv_log_lines.h"
#include "tarnwell_machine.h"

#include <atlbase.h>
#include <qvUniqueHandle.h>
#include <qvmodule.h>
#include <sim/captures.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The program is Tarnwell as far as its log is concerned: its product name chooses the policy key.
QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\Tarnwell.exe",
                   {.strings = {{L"ProductName", L"Ondrel"}}});

namespace {

using namespace TarnwellTest;
using Tarnwell::CMXml;
using Tarnwell::CVoskCommandClient;
using Tarnwell::CWirelessService;

const wchar_t* const kWlanPresence = L"//Output/Data/Devices/Device/TechnologyType[.='WLAN']";

struct TraceCase {
    const char* label;
    const wchar_t* function;
    // The call; its answer when the function answers an HRESULT.
    std::function<std::optional<HRESULT>()> call;
    const wchar_t* entry;
};

void PrintTo(const TraceCase& c, std::ostream* os) {
    *os << c.label;
}

class TraceLines : public TarnwellMachine, public ::testing::WithParamInterface<TraceCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(LogEveryLevelToTheDebugger(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Ondrel"));
        TarnwellMachine::SetUp();
    }

    // The messages the debugger saw for `function`, in order.
    static std::vector<std::wstring> LinesOf(const std::wstring& function) {
        const std::wstring prefix = function + L" : ";
        std::vector<std::wstring> lines;
        for (const std::wstring& output : sim::DebuggerOutput())
            if (output.starts_with(prefix) && output.ends_with(L"\r\n"))
                lines.push_back(output.substr(prefix.size(), output.size() - prefix.size() - 2));
        return lines;
    }
};

TEST_P(TraceLines, TheCallWritesItsEntryLineFirstAndItsExitLineLast) {
    const TraceCase& c = GetParam();
    const std::optional<HRESULT> answer = c.call();
    std::wstring exit;
    if (answer) {
        wchar_t text[32];
        swprintf_s(text, L"hr = 0x%x", static_cast<unsigned>(*answer));
        exit = text;
    }
    const std::vector<std::wstring> lines = LinesOf(c.function);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), c.entry);
    EXPECT_EQ(lines.back(), exit);
}

// A wireless document loaded for reading, with COM on the calling thread.
struct LoadedDocument {
    LoadedDocument() { EXPECT_EQ(xml.Load(_bstr_t(DocText(Doc{}).c_str())), S_OK); }
    Qv::Shared::CComInitialize com{COINIT_APARTMENTTHREADED};
    CMXml xml;
};

std::optional<HRESULT> ReadNode(const wchar_t* xpath) {
    LoadedDocument document;
    CComBSTR text;
    return document.xml.GetBstr(xpath, &text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceLines,
    ::testing::Values(
        TraceCase{"ANodeOfTheDocument", L"CMXml::GetBstr", [] { return ReadNode(kWlanPresence); }, L""},
        TraceCase{"ANodeWithoutAPath", L"CMXml::GetBstr", [] { return ReadNode(nullptr); }, L""},
        TraceCase{"ThePresenceOfANode", L"CMXml::IsPresent",
                  []() -> std::optional<HRESULT> {
                      LoadedDocument document;
                      EXPECT_TRUE(document.xml.IsPresent(kWlanPresence));
                      return std::nullopt;
                  },
                  L""},
        TraceCase{"MakingTheCommandClient", L"CVoskCommandClient::Create",
                  []() -> std::optional<HRESULT> {
                      Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
                      CVoskCommandClient client;
                      return client.Create();
                  },
                  L""},
        TraceCase{"SettingTheDeviceState", L"CVoskCommandClient::SetDeviceState",
                  []() -> std::optional<HRESULT> {
                      Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
                      CVoskCommandClient client;
                      _variant_t document(L"<SetWirelessStateInput/>");
                      return client.SetDeviceState(&document);
                  },
                  L""},
        TraceCase{"AControlTheServiceIgnores", L"CWirelessService::ServiceCtrlHandler",
                  []() -> std::optional<HRESULT> {
                      CWirelessService::ServiceCtrlHandler(SERVICE_CONTROL_INTERROGATE);
                      return std::nullopt;
                  },
                  L""},
        TraceCase{"AStatusReport", L"CWirelessService::SetServiceStatus",
                  []() -> std::optional<HRESULT> {
                      CWirelessService service;
                      service.SetServiceStatus(SERVICE_RUNNING, NO_ERROR, 0);
                      EXPECT_EQ(service.m_status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
                      return std::nullopt;
                  },
                  L""},
        TraceCase{"AnEventOfAnotherSender", L"CWirelessService::WirelessEventHandler",
                  []() -> std::optional<HRESULT> {
                      VARIANT data;
                      VariantInit(&data);
                      EXPECT_EQ(CWirelessService::WirelessEventHandler(CComBSTR(L"Other.Event"), &data), 0);
                      return std::nullopt;
                  },
                  L"Wireless Change event received.  Sender: Other.Event, data.vt: 0x   0"}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return info.param.label; });

} // namespace
