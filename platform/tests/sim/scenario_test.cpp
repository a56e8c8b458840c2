// Scenario text and the timeline of the machine.
#include <qv_test.h>

#include "device_interfaces.h"

#include <windows.h>
#include <bthdef.h>
#include <ndisguid.h>
#include <setupapi.h>
#include <usbiodef.h>
#include <wlanapi.h>
#include <sim/bios.h>
#include <sim/process.h>
#include <sim/clock.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/display.h>
#include <sim/framework.h>
#include <sim/neighbours.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/scenario.h>
#include <sim/services.h>
#include <sim/wifi.h>
#include <sim/windows_version.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace stimulus = sim::stimulus;
using stimulus::DeviceAction;

// The stimulus of a step, as the type the test expects (a failed expectation when it is another).
template <class T> const T& As(const sim::ScenarioStep& step) {
    // The function-local static gives a default value to return when the step holds another
    // alternative. The reference stays valid after the call, and the test goes on past the failed
    // expectation instead of dereferencing null.
    static const T none{};
    const T* stimulus = std::get_if<T>(&step.stimulus);
    EXPECT_NE(stimulus, nullptr) << step.text;
    return stimulus ? *stimulus : none;
}

// Turns each wide character into a char by plain narrowing, one for one, so the notebook's
// instance ids can be spliced into scenario text. Characters beyond one byte would lose their high
// bits.
std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end()); // ids are ASCII
}

// Seven lines give five steps. The comment line and the blank line give no step, and the leading
// blanks and the CRLF ending of the key line are dropped. Numbers are read both as hex (0x01,
// 0xFF) and as decimal (255, 305).
TEST(Scenario, ParsesEveryStimulus) {
    std::string error;
    auto steps = sim::ParseScenario("# comment\n\n  key 0x01 vk=255 hotkey=305\r\nbios 9 data=0xFF\nbios 3\n"
                                    "set Docked.State -1\nwait 500\n",
                                    error);
    // ASSERT ends the test at once on a refusal, so the indexing below never touches an empty
    // result; the parser's message is streamed as the failure text.
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 5u);
    EXPECT_EQ(As<stimulus::Key>((*steps)[0]).scanCode, 1u);
    EXPECT_EQ(As<stimulus::Key>((*steps)[0]).virtualKey, 255u);
    EXPECT_EQ(As<stimulus::Key>((*steps)[0]).hotkey, 305);
    // The step's text is the trimmed line: without the two leading blanks and without the trailing
    // carriage return.
    EXPECT_EQ((*steps)[0].text, "key 0x01 vk=255 hotkey=305");
    EXPECT_EQ(As<stimulus::Bios>((*steps)[1]).event, 9u);
    EXPECT_EQ(As<stimulus::Bios>((*steps)[1]).data, 255u);
    // A bios line without data= gets data 0.
    EXPECT_EQ(As<stimulus::Bios>((*steps)[2]).data, 0u);
    EXPECT_EQ(As<stimulus::Set>((*steps)[3]).key, L"Docked.State");
    // -1 is held as the int32 alternative of the value, not as a text, so a negative number counts
    // as an integer.
    EXPECT_EQ(As<stimulus::Set>((*steps)[3]).value, (std::variant<std::int32_t, bool, std::wstring>(-1)));
    EXPECT_EQ(As<stimulus::Wait>((*steps)[4]).milliseconds, 500u);
}

TEST(Scenario, RefusesBadLinesWithTheirNumber) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const Case& c :
         {Case{"wait 1\nfly 3\n", "line 2: unknown stimulus \"fly\""},
          Case{"bios 9 colour=3", "line 1: unknown option \"colour=3\""},
          Case{"bios 9 data=x", "line 1: not a 32-bit number: \"data=x\""},
          Case{"bios 9 data=0x100000000", "line 1: not a 32-bit number: \"data=0x100000000\""},
          Case{"key", "line 1: bad arguments of \"key\""},
          Case{"set Docked.State", "line 1: bad arguments of \"set\""},
          Case{"set Docked.State 4x", "line 1: not a 32-bit number: \"4x\""},
          Case{"set Docked.State 0x100000000", "line 1: not a 32-bit number: \"0x100000000\""},
          Case{"set Docked.State 4 5", "line 1: not a 32-bit number: \"4\""},
          Case{"set Platform.MachineID KS\"8R", "line 1: a text with a stray '\"': KS\"8R"},
          Case{"wait -5", "line 1: bad arguments of \"wait\""},
          Case{"wait 1 # fine\nwait 86400001", "line 2: a wait longer than a day (at most 86400000 ms)"},
          Case{"wait 0xFFFFFFFF", "line 1: a wait longer than a day (at most 86400000 ms)"},
          Case{"bios 9 data=3 colour # a comment", "line 1: unknown option \"colour\""}}) {
        std::string error;
        // A result that tests false means the text was refused, and error then holds the whole
        // message that is compared below.
        EXPECT_FALSE(sim::ParseScenario(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

// Every verb that carries no data is used once, and each verb that does carries it here. A service
// name is everything between the verb and the last word, trimmed at both ends, so it may hold
// blanks. A device instance id keeps its backslashes and ampersands as written.
TEST(Scenario, ParsesTheStimuliOfTheWholeSystem) {
    std::string error;
    auto steps =
        sim::ParseScenario("wireless-button\nlan-wan-switching on\nradio-switch off\nsleep\nresume\n"
                           "logoff\nlogon\nservice  Qv Tarnwell  stop # a name with blanks\n"
                           "service Brenlow start\ndevice USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4 unplug\n"
                           "device X plug\ndevice X disable\ndevice X enable\nclient Folio.Changed\n"
                           "windows 8\nwindows 7\n",
                           error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 16u);
    const auto& s = *steps;
    // Calling As alone checks only that the step holds that alternative, because these verbs have
    // no fields to compare.
    As<stimulus::WirelessButton>(s[0]);
    EXPECT_TRUE(As<stimulus::LanWanSwitching>(s[1]).on);
    EXPECT_FALSE(As<stimulus::RadioSwitch>(s[2]).on);
    As<stimulus::Sleep>(s[3]);
    As<stimulus::Resume>(s[4]);
    As<stimulus::LogOff>(s[5]);
    As<stimulus::LogOn>(s[6]);
    EXPECT_EQ(As<stimulus::Service>(s[7]).name, L"Qv Tarnwell");
    EXPECT_FALSE(As<stimulus::Service>(s[7]).start);
    EXPECT_EQ(As<stimulus::Service>(s[8]).name, L"Brenlow");
    EXPECT_TRUE(As<stimulus::Service>(s[8]).start);
    EXPECT_EQ(As<stimulus::Device>(s[9]).instanceId, L"USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4");
    // Steps 9 to 12 are the four device lines in the order unplug, plug, disable, enable, so
    // actions[i] pairs with s[9 + i].
    const DeviceAction actions[] = {DeviceAction::Unplug, DeviceAction::Plug, DeviceAction::Disable,
                                    DeviceAction::Enable};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(As<stimulus::Device>(s[9 + i]).action, actions[i]) << s[9 + i].text;
    EXPECT_EQ(As<stimulus::Client>(s[13]).eventName, L"Folio.Changed");
    EXPECT_EQ(As<stimulus::Windows>(s[14]).version, 8u);
    EXPECT_EQ(As<stimulus::Windows>(s[15]).version, 7u);
}

// notify takes a caller word and then the rest of the line as its text, inner double blanks and
// quotes kept, trailing blanks and comment removed. A fail code is read as a number, so 0x8 gives
// 8. The at-once prefix, followed by one or more blanks, clears settle but stays in the step's
// text.
TEST(Scenario, ParsesNotifyFailAndAtOnce) {
    std::string error;
    auto steps =
        sim::ParseScenario("notify Wireless.GlobalChanged.2.0   <Doc a=\"1\">two  words</Doc>  # sent\n"
                           "fail SetupDiGetClassDevsW Tarnwell.exe 0x8\n"
                           "at-once wireless-button\n"
                           "at-once  service Qv Tarnwell stop\n",
                           error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 4u);
    EXPECT_EQ(As<stimulus::Notify>((*steps)[0]).caller, L"Wireless.GlobalChanged.2.0");
    EXPECT_EQ(As<stimulus::Notify>((*steps)[0]).text, L"<Doc a=\"1\">two  words</Doc>");
    EXPECT_EQ(As<stimulus::Fail>((*steps)[1]).function, "SetupDiGetClassDevsW");
    EXPECT_EQ(As<stimulus::Fail>((*steps)[1]).program, L"Tarnwell.exe");
    EXPECT_EQ(As<stimulus::Fail>((*steps)[1]).code, 8u);
    // Steps without the at-once prefix keep settle true.
    EXPECT_TRUE((*steps)[1].settle);
    As<stimulus::WirelessButton>((*steps)[2]);
    EXPECT_FALSE((*steps)[2].settle);
    EXPECT_EQ((*steps)[2].text, "at-once wireless-button");
    EXPECT_EQ(As<stimulus::Service>((*steps)[3]).name, L"Qv Tarnwell");
    EXPECT_FALSE((*steps)[3].settle);
}

// A hold names the function and the call from now on, the first when no number follows; a release the
// function.
TEST(Scenario, ParsesHoldsAndReleases) {
    std::string error;
    auto steps =
        sim::ParseScenario("hold CoCreateInstance 3\nhold RegGetValueW\nrelease CoCreateInstance\n", error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 3u);
    EXPECT_EQ(As<stimulus::Hold>((*steps)[0]).function, "CoCreateInstance");
    EXPECT_EQ(As<stimulus::Hold>((*steps)[0]).nth, 3u);
    EXPECT_EQ(As<stimulus::Hold>((*steps)[1]).function, "RegGetValueW");
    EXPECT_EQ(As<stimulus::Hold>((*steps)[1]).nth, 1u);
    EXPECT_EQ(As<stimulus::Release>((*steps)[2]).function, "CoCreateInstance");
}

// wait-for takes a count and then the rest of the line as a regular expression. The pattern keeps
// its inner blanks, brackets and dots, and loses the trailing blanks and comment.
TEST(Scenario, ParsesWaitsForLinesAndWaitsAtAGivenRate) {
    std::string error;
    auto steps = sim::ParseScenario("wait-for 2 client 1 of [^ ]+ called: .*WWAN off   # both\n"
                                    "wait 70000 rate=5\n"
                                    "wait 70000\n",
                                    error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 3u);
    EXPECT_EQ(As<stimulus::WaitFor>((*steps)[0]).count, 2u);
    EXPECT_EQ(As<stimulus::WaitFor>((*steps)[0]).pattern, "client 1 of [^ ]+ called: .*WWAN off");
    EXPECT_EQ(As<stimulus::Wait>((*steps)[1]).milliseconds, 70000u);
    // rate= must lie from 1 to 1000; the refusals below turn down 0 and 1001.
    EXPECT_EQ(As<stimulus::Wait>((*steps)[1]).rate, 5u);
    EXPECT_EQ(As<stimulus::Wait>((*steps)[2]).rate, 0u); // the raised rate
}

// A device's COM port, the user's safe removal and a policy value of the services.
TEST(Scenario, ParsesComPortsRemovalRequestsAndPolicyValues) {
    // com-port takes one more word, the port, while request-removal takes none; a policy line
    // takes a name and then on or off.
    std::string error;
    auto steps =
        sim::ParseScenario("device X com-port COM7\ndevice X request-removal\n"
                           "policy TrapComPortHandleEvents on\npolicy FireOn_DBT_DEVNODES_CHANGED off\n",
                           error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 4u);
    EXPECT_EQ(As<stimulus::Device>((*steps)[0]).action, DeviceAction::ComPort);
    EXPECT_EQ(As<stimulus::Device>((*steps)[0]).instanceId, L"X");
    EXPECT_EQ(As<stimulus::Device>((*steps)[0]).port, L"COM7");
    EXPECT_EQ(As<stimulus::Device>((*steps)[1]).action, DeviceAction::RequestRemoval);
    EXPECT_EQ(As<stimulus::Policy>((*steps)[2]).name, L"TrapComPortHandleEvents");
    EXPECT_TRUE(As<stimulus::Policy>((*steps)[2]).on);
    EXPECT_FALSE(As<stimulus::Policy>((*steps)[3]).on);
}

// Refusals of the system verbs. Missing words, extra words, a zero where a count or client number
// starts at 1, and words that are not numbers all give "bad arguments". A com port must be
// upper-case COM followed by digits, and four digits are refused. The wait-for patterns are
// compiled when parsed, so an unbalanced parenthesis or a repeat count or back-reference number
// too large to read is reported with the pattern. After at-once the verb is looked up as on its
// own, so "hibernate" is named either way.
TEST(Scenario, RefusesBadLinesOfTheWholeSystemWithTheirNumber) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const Case& c :
         {Case{"sleep now", "line 1: bad arguments of \"sleep\""},
          Case{"wireless-button 2", "line 1: bad arguments of \"wireless-button\""},
          Case{"radio-switch maybe", "line 1: bad arguments of \"radio-switch\""},
          Case{"windows 10", "line 1: bad arguments of \"windows\""},
          Case{"lan-wan-switching", "line 1: bad arguments of \"lan-wan-switching\""},
          Case{"resume\nservice Brenlow pause", "line 2: bad arguments of \"service\""},
          Case{"service stop", "line 1: bad arguments of \"service\""},
          Case{"device X explode", "line 1: bad arguments of \"device\""},
          Case{"device unplug", "line 1: bad arguments of \"device\""},
          Case{"device X com-port", "line 1: bad arguments of \"device\""},
          Case{"device X com-port COM", "line 1: bad arguments of \"device\""},
          Case{"device X com-port COM1234", "line 1: bad arguments of \"device\""},
          Case{"device X com-port com7", "line 1: bad arguments of \"device\""},
          Case{"device X com-port LPT1", "line 1: bad arguments of \"device\""},
          Case{"device X request-removal now", "line 1: bad arguments of \"device\""},
          Case{"device X unplug COM7", "line 1: bad arguments of \"device\""},
          Case{"policy TrapComPortHandleEvents", "line 1: bad arguments of \"policy\""},
          Case{"policy TrapComPortHandleEvents 1", "line 1: bad arguments of \"policy\""},
          Case{"policy on", "line 1: bad arguments of \"policy\""},
          Case{"client", "line 1: bad arguments of \"client\""},
          Case{"client A B", "line 1: bad arguments of \"client\""},
          Case{"legacy-client QvButton", "line 1: bad arguments of \"legacy-client\""},
          Case{"legacy-client 5", "line 1: bad arguments of \"legacy-client\""},
          Case{"calls-fail Refuse on", "line 1: bad arguments of \"calls-fail\""},
          Case{"calls-fail IGauge::Refuse", "line 1: bad arguments of \"calls-fail\""},
          Case{"client-sets 0 EventRate 5", "line 1: bad arguments of \"client-sets\""},
          Case{"client-sets 1 EventRate", "line 1: bad arguments of \"client-sets\""},
          Case{"client-sets 1 EventRate five", "line 1: bad arguments of \"client-sets\""},
          Case{"client-unregisters-in-callback",
               "line 1: bad arguments of \"client-unregisters-in-callback\""},
          Case{"client-unregisters-in-callback 0",
               "line 1: bad arguments of \"client-unregisters-in-callback\""},
          Case{"notify Wireless.GlobalChanged.2.0", "line 1: bad arguments of \"notify\""},
          Case{"fail SetupDiGetClassDevsW Tarnwell.exe", "line 1: bad arguments of \"fail\""},
          Case{"fail SetupDiGetClassDevsW Tarnwell.exe eight", "line 1: bad arguments of \"fail\""},
          Case{"hold", "line 1: bad arguments of \"hold\""},
          Case{"hold CoCreateInstance 0", "line 1: bad arguments of \"hold\""},
          Case{"hold CoCreateInstance second", "line 1: bad arguments of \"hold\""},
          Case{"hold CoCreateInstance 2 3", "line 1: bad arguments of \"hold\""},
          Case{"release", "line 1: bad arguments of \"release\""},
          Case{"release CoCreateInstance now", "line 1: bad arguments of \"release\""},
          Case{"at-once", "line 1: bad arguments of \"at-once\""},
          Case{"wait-for registered", "line 1: bad arguments of \"wait-for\""},
          Case{"wait-for 1", "line 1: bad arguments of \"wait-for\""},
          Case{"wait-for 0 called", "line 1: bad arguments of \"wait-for\""},
          Case{"wait-for 1 called (", "line 1: a bad regular expression \"called (\""},
          Case{"wait-for 1 a{9999999999999999999}",
               "line 1: a bad regular expression \"a{9999999999999999999}\""},
          Case{"wait-for 1 a{1,99999999999999999999}",
               "line 1: a bad regular expression \"a{1,99999999999999999999}\""},
          Case{"wait-for 1 (a)\\99999999999999999999",
               "line 1: a bad regular expression \"(a)\\99999999999999999999\""},
          Case{"wait 5 rate=0", "line 1: bad arguments of \"wait\""},
          Case{"wait 5 rate=1001", "line 1: bad arguments of \"wait\""},
          Case{"wait 5 fast=2", "line 1: unknown option \"fast=2\""},
          Case{"at-once hibernate", "line 1: unknown stimulus \"hibernate\""},
          Case{"hibernate", "line 1: unknown stimulus \"hibernate\""}}) {
        std::string error;
        EXPECT_FALSE(sim::ParseScenario(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

// The account word maps user to User, system to LocalSystem, admin to Administrator and elevated
// to ElevatedAdministrator. The program is the next word with its case kept. The arguments are the
// rest of the line, trimmed at the ends, so "/RegServer   /Service" keeps its inner blanks and a
// second "run" is only an argument.
TEST(Scenario, RunsAProgramUnderAnAccountWithTheRestOfTheLineAsArguments) {
    std::string error;
    auto steps = sim::ParseScenario("run user Brenlow.exe  /RegServer   /Service  # as ann\n"
                                    "run system Tarnwell.exe\n"
                                    "at-once run admin Brenlow.exe -UnregServer\n"
                                    "run elevated brenlow.exe run\n",
                                    error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 4u);
    const sim::Account accounts[] = {sim::Account::User, sim::Account::LocalSystem,
                                     sim::Account::Administrator, sim::Account::ElevatedAdministrator};
    const wchar_t* programs[] = {L"Brenlow.exe", L"Tarnwell.exe", L"Brenlow.exe", L"brenlow.exe"};
    const wchar_t* arguments[] = {L"/RegServer   /Service", L"", L"-UnregServer", L"run"};
    for (std::size_t i = 0; i < steps->size(); ++i) {
        const sim::ScenarioStep& step = (*steps)[i];
        const stimulus::Run& run = As<stimulus::Run>(step);
        EXPECT_EQ(run.account, accounts[i]) << i;
        EXPECT_EQ(run.program, programs[i]) << i;
        EXPECT_EQ(run.arguments, arguments[i]) << i;
        // Only the third line starts with at-once, so it alone plays without settling.
        EXPECT_EQ(step.settle, i != 2) << i;
    }
    // The refused lines lack a program, lack an account, name an unknown account, or put the
    // program where the account belongs.
    for (const char* bad :
         {"run", "run user", "run nobody Brenlow.exe -RegServer", "run Brenlow.exe -RegServer"}) {
        EXPECT_FALSE(sim::ParseScenario(bad, error)) << bad;
        EXPECT_EQ(error, "line 1: bad arguments of \"run\"") << bad;
    }
}

TEST(Scenario, AClientSetsADataValueOfItsEventName) {
    std::string error;
    // client-sets takes a number, a data name and a value, and the value may be hex: 0x0A gives
    // 10.
    auto steps = sim::ParseScenario("client PMC.Data\nclient-sets 1 EventRate 0x0A\n", error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 2u);
    const stimulus::ClientSets& set = As<stimulus::ClientSets>((*steps)[1]);
    EXPECT_EQ(set.client, 1u);
    EXPECT_EQ(set.name, L"EventRate");
    EXPECT_EQ(set.value, 10);
}

TEST(Scenario, AClientUnregistersInsideItsNextCallback) {
    std::string error;
    auto steps =
        sim::ParseScenario("client Wireless.GlobalChanged.2.0\nclient-unregisters-in-callback 0x1\n", error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 2u);
    EXPECT_EQ(As<stimulus::ClientUnregistersInCallback>((*steps)[1]).client, 1u);
}

// A set step gives the command object an integer, a true/false value or a text; the machine holds the value
// with that type.
class FrameworkSetStep : public SimTest {};

// The value's type follows its text. A number gives VT_I4. true or false gives VT_BOOL. Anything
// else gives VT_BSTR, trimmed at the ends with inner blanks kept. Quotes force a text, so "12" and
// "true" stay texts and "" gives an empty text. Each row plays its single step and reads the value
// back with the type it was stored with.
TEST_F(FrameworkSetStep, SetsAnIntegerATrueOrFalseValueOrAText) {
    struct Row {
        const char* line;
        VARTYPE type;
        long integer;        // VT_I4
        bool truth;          // VT_BOOL
        const wchar_t* text; // VT_BSTR
    };
    for (const Row& row : {Row{"set Docked.State 0x04", VT_I4, 4, false, nullptr},
                           Row{"set Docked.State -1", VT_I4, -1, false, nullptr},
                           Row{"set Platform.IsTablet false", VT_BOOL, 0, false, nullptr},
                           Row{"set Platform.IsTablet true # a comment", VT_BOOL, 0, true, nullptr},
                           Row{"set Platform.MachineID KS8R", VT_BSTR, 0, false, L"KS8R"},
                           Row{"at-once set Platform.MachineID KS8R", VT_BSTR, 0, false, L"KS8R"},
                           Row{"set Platform.MachineID two  words ", VT_BSTR, 0, false, L"two  words"},
                           Row{"set Platform.MachineID \"12\"", VT_BSTR, 0, false, L"12"},
                           Row{"set Platform.MachineID \"true\"", VT_BSTR, 0, false, L"true"},
                           Row{"set Platform.MachineID \"\"", VT_BSTR, 0, false, L""}}) {
        std::string error;
        auto steps = sim::ParseScenario(row.line, error);
        ASSERT_TRUE(steps) << row.line << ": " << error;
        ASSERT_EQ(steps->size(), 1u);
        const stimulus::Set& set = As<stimulus::Set>((*steps)[0]);
        // A fresh timeline watching no registry keys; the empty settle callback means nothing runs
        // between steps.
        sim::Timeline timeline({});
        sim::PlayScenario(*steps, timeline, {});
        const _variant_t value = sim::FrameworkValue(set.key);
        ASSERT_EQ(value.vt, row.type) << row.line;
        if (row.type == VT_I4)
            EXPECT_EQ(value.lVal, row.integer) << row.line;
        else if (row.type == VT_BOOL)
            EXPECT_EQ(value.boolVal, row.truth ? VARIANT_TRUE : VARIANT_FALSE) << row.line;
        else
            EXPECT_EQ(std::wstring(value.bstrVal, SysStringLen(value.bstrVal)), row.text) << row.line;
    }
}

// The '#' ends a stimulus even with no blank before it, a bare '#' is a comment too, and the
// blanks before the comment leave the step's text. 86400000, exactly one day, is still accepted:
// the limit includes a whole day.
TEST(Scenario, CommentsFollowStimuli) {
    std::string error;
    auto steps = sim::ParseScenario("key 0x01 vk=0xFF hotkey=305    # a key press\n"
                                    "set Docked.State 0x04# no space before it\n"
                                    "bios 9 data=3 #\n"
                                    "wait 86400000   # a day\n",
                                    error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(steps->size(), 4u);
    EXPECT_EQ((*steps)[0].text, "key 0x01 vk=0xFF hotkey=305");
    EXPECT_EQ(As<stimulus::Key>((*steps)[0]).hotkey, 305);
    EXPECT_EQ(std::get<std::int32_t>(As<stimulus::Set>((*steps)[1]).value), 4);
    EXPECT_EQ(As<stimulus::Bios>((*steps)[2]).data, 3u);
    EXPECT_EQ(As<stimulus::Wait>((*steps)[3]).milliseconds, 86400000u);
}

class ScenarioFile : public SimTest {};

TEST_F(ScenarioFile, FolderOrMissingFileIsAClearError) {
    // The machine's folder exists, so the first call sees a folder; a file under a subfolder that
    // does not exist gives the "no such file" message.
    const std::string folder = m_machine.Dir().string();
    std::string error;
    EXPECT_FALSE(sim::ReadScenarioFile(folder, error));
    EXPECT_EQ(error, "the scenario file \"" + folder + "\" is a folder");
    const std::string missing = folder + "/missing-folder/scenario.txt";
    EXPECT_FALSE(sim::ReadScenarioFile(missing, error));
    EXPECT_EQ(error, "cannot read the scenario file \"" + missing + "\": no such file");
}

// The indented block of the project's README after the line that holds `anchor`, one line each without the
// indentation.
std::vector<std::string> ReadmeBlock(const std::string& anchor) {
    // The README path comes from the build as QV_README_PATH; a failed open shows the path in the
    // failure and the loop then reads nothing.
    std::ifstream readme(QV_README_PATH);
    EXPECT_TRUE(readme) << QV_README_PATH;
    std::vector<std::string> block;
    bool inBlock = false;
    // The anchor line opens the block. Lines before the first indented one are skipped, such as a
    // blank line after the anchor, and each line starting with four blanks is kept without them.
    // The first other line after something was kept ends the block. So "    wait 500" gives "wait
    // 500", and a blank line inside the block ends it early. Without the anchor the result is
    // empty.
    for (std::string line; std::getline(readme, line);) {
        if (line.find(anchor) != std::string::npos)
            inBlock = true;
        else if (inBlock && line.rfind("    ", 0) == 0)
            block.push_back(line.substr(4));
        else if (inBlock && !block.empty())
            break;
    }
    return block;
}

// The verb of a help line or a step's text: its first word.
std::string VerbOf(const std::string& line) {
    // Cuts at the first blank or colon. When there is neither, find returns npos and substr keeps
    // the whole line. "wait-for 2 ready" gives "wait-for" and "at-once run ..." gives "at-once".
    return line.substr(0, line.find_first_of(" :"));
}

// The README lists the verbs as the table has them: the same help lines in the same order.
TEST(Scenario, TheReadmeListsEveryVerbAsTheTableHasIt) {
    // ScenarioHelp gives one help line per verb; the README block must equal it line for line.
    const std::vector<std::string> help = sim::ScenarioHelp();
    const std::vector<std::string> readme = ReadmeBlock("The verbs, as");
    EXPECT_EQ(readme.size(), help.size());
    // Loops to the longer of the two sizes and writes "(none)" for the side that ran out, so a
    // missing or extra line is named by its number and not silently skipped.
    for (std::size_t i = 0; i < std::max(readme.size(), help.size()); ++i)
        EXPECT_EQ(i < readme.size() ? readme[i] : "(none)", i < help.size() ? help[i] : "(none)")
            << "README's verb line " << i + 1;
    // Each verb once.
    std::set<std::string> verbs;
    // insert's second member is false when the verb was already in the set, which catches a verb
    // listed twice.
    for (const std::string& line : help)
        EXPECT_TRUE(verbs.insert(VerbOf(line)).second) << line;
}

// The example scenario of the project's README runs and uses every verb.
TEST_F(ScenarioFile, ReadsTheReadmeExample) {
    std::string example;
    for (const std::string& line : ReadmeBlock("An example with every verb"))
        example += line + "\n";
    ASSERT_FALSE(example.empty());
    const std::string path = (m_machine.Dir() / "example.txt").string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before ReadScenarioFile opens it.
    std::ofstream(path) << example;
    std::string error;
    auto steps = sim::ReadScenarioFile(path, error);
    ASSERT_TRUE(steps) << error << "\n" << example;
    EXPECT_EQ(steps->size(), 35u); // every stimulus once, set thrice, service twice, device four times
    std::set<std::string> used, verbs;
    // The text of an at-once step begins with "at-once", so VerbOf counts at-once as a verb of its
    // own here, as the help lines list it.
    for (const sim::ScenarioStep& step : *steps)
        used.insert(VerbOf(step.text));
    for (const std::string& line : sim::ScenarioHelp())
        verbs.insert(VerbOf(line));
    EXPECT_EQ(used, verbs);
}

// A wait passes on the machine clock at a raised rate: ten machine minutes cost well under ten real seconds.
TEST_F(ScenarioFile, WaitsPassOnTheMachineClockAtARaisedRate) {
    std::string error;
    // 600000 ms is ten minutes. The interrupt time counts 100 ns units, so the check below expects
    // at least 600000 × 10000 = 6,000,000,000 units to pass.
    auto steps = sim::ParseScenario("wait 600000\n", error);
    ASSERT_TRUE(steps) << error;
    sim::Timeline timeline({});
    const std::uint64_t start = sim::InterruptTime100ns();
    const auto realStart = std::chrono::steady_clock::now();
    // A null settle callback plays the wait with nothing run after it.
    sim::PlayScenario(*steps, timeline, nullptr);
    EXPECT_GE(sim::InterruptTime100ns() - start, 600000ull * 10000);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
    EXPECT_EQ(sim::ClockRate(), 1.0); // the run's own rate again
}

// A wait-for step settles the machine and collects the timeline until enough lines since the step before
// match; its own line does not count.
TEST_F(ScenarioFile, AWaitForStepWaitsUntilItsLinesCame) {
    // Trace: settle 1 follows "wait 0". The wait-for then settles repeatedly. Settle 2 notes the
    // first "ready", settles 3 and 4 add nothing, and settle 5 notes the second, which reaches the
    // count of 2. Settle 6 follows the wait-for. The step line "> wait-for 2 ready" holds the word
    // too, yet it is not counted, as the three last lines show.
    std::string error;
    auto steps = sim::ParseScenario("wait 0\nwait-for 2 ready\n", error);
    ASSERT_TRUE(steps) << error;
    sim::Timeline timeline({});
    int settles = 0;
    sim::PlayScenario(*steps, timeline, [&] {
        // The increment happens in the left operand, so the right one already sees the new count.
        if (++settles == 2 || settles == 5)
            timeline.Note("  ready");
    });
    // One settle after the wait; the line of the second and of the fifth; one after the wait-for.
    EXPECT_EQ(settles, 6);
    const auto& lines = timeline.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[lines.size() - 3].find("] > wait-for 2 ready"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("]   ready"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 1].find("]   ready"), std::string::npos);
    EXPECT_EQ(sim::ClockRate(), 1.0);
}

// Played one step at a time, as the whole notebook plays them, a wait-for step counts only the lines since
// the step before it: a matching line from before that step does not end the wait.
TEST_F(ScenarioFile, AWaitForStepPlayedAloneCountsOnlyTheLinesSinceTheStepBefore) {
    // The "ready" noted at settle 1 belongs to the first wait. The step before the wait-for is the
    // second wait, so that line lies outside what the wait-for counts, and only the one noted at
    // settle 5 ends it.
    std::string error;
    auto steps = sim::ParseScenario("wait 0\nwait 0\nwait-for 1 ready\n", error);
    ASSERT_TRUE(steps) << error;
    sim::Timeline timeline({});
    int settles = 0;
    bool noteOnce = true;
    const auto settle = [&] {
        ++settles;
        if (noteOnce) { // a line of the first step, before the step the wait-for counts from
            noteOnce = false;
            timeline.Note("  ready");
        }
        if (settles == 5)
            timeline.Note("  ready");
    };
    for (const sim::ScenarioStep& step : *steps)
        sim::PlayScenario({step}, timeline, settle);
    // A settle after each wait; the wait-for's first two found nothing new, its third the line of the fifth.
    EXPECT_EQ(settles, 6);
    const auto& lines = timeline.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("] > wait-for 1 ready"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 1].find("]   ready"), std::string::npos);
}

TEST(Scenario, TheBuiltInScenarioParses) {
    std::string error;
    // DefaultNotebookScenario gives the scenario text built in; it must parse and hold at least
    // one step.
    auto steps = sim::ParseScenario(sim::DefaultNotebookScenario(), error);
    ASSERT_TRUE(steps) << error;
    EXPECT_FALSE(steps->empty());
}

class DefaultNotebook : public SimTest {};

// The radios have the interfaces Windows gives such devices: the WLAN adapter's network interface names its
// Wi-Fi adapter; the USB radios have the USB device interface, the Bluetooth radio its port interface, the
// WWAN modem (a network adapter too) a network interface. A device plugged again has them again.
TEST_F(DefaultNotebook, TheRadiosHaveTheirDeviceInterfaces) {
    // The WLAN adapter's network interface path has one more backslash-separated part after the
    // device's own interface path, which names its Wi-Fi adapter. The WWAN modem's network path
    // has none.
    sim::BuildDefaultNotebook();
    const std::wstring wlanNetwork = sim::DeviceInterfacePath(sim::kNotebookWlanDevice, GUID_NDIS_LAN_CLASS) +
                                     L"\\{5A1D0C3E-2B7F-4C1A-9E44-1B6D0F3C712A}";
    const std::wstring wwanNetwork = sim::DeviceInterfacePath(sim::kNotebookWwanDevice, GUID_NDIS_LAN_CLASS);
    const std::vector<std::wstring> usb = {
        sim::DeviceInterfacePath(sim::kNotebookBluetoothDevice, GUID_DEVINTERFACE_USB_DEVICE),
        sim::DeviceInterfacePath(sim::kNotebookWwanDevice, GUID_DEVINTERFACE_USB_DEVICE)};
    EXPECT_EQ(InterfacePaths(GUID_NDIS_LAN_CLASS), (std::vector<std::wstring>{wlanNetwork, wwanNetwork}));
    EXPECT_EQ(InterfacePaths(GUID_DEVINTERFACE_USB_DEVICE), usb);
    EXPECT_EQ(InterfacePaths(GUID_BTHPORT_DEVICE_INTERFACE),
              (std::vector<std::wstring>{
                  sim::DeviceInterfacePath(sim::kNotebookBluetoothDevice, GUID_BTHPORT_DEVICE_INTERFACE)}));

    std::string error;
    auto steps = sim::ParseScenario(std::string("device ") + Narrow(sim::kNotebookWlanDevice) + " unplug\n" +
                                        "device " + Narrow(sim::kNotebookBluetoothDevice) + " unplug\n",
                                    error);
    ASSERT_TRUE(steps) << error;
    sim::Timeline timeline({});
    sim::PlayScenario(*steps, timeline, {});
    EXPECT_EQ(InterfacePaths(GUID_NDIS_LAN_CLASS), (std::vector<std::wstring>{wwanNetwork}));
    EXPECT_EQ(InterfacePaths(GUID_BTHPORT_DEVICE_INTERFACE), std::vector<std::wstring>{});
    // Every parsed step is turned in place into a plug of the same device, so the same two lines
    // play again as plugs. std::get holds since both are device steps.
    for (auto& step : *steps)
        std::get<stimulus::Device>(step.stimulus).action = DeviceAction::Plug;
    sim::PlayScenario(*steps, timeline, {});
    // The replugged WLAN adapter's interface now lists after the WWAN's, so a plugged device comes
    // after those already present.
    EXPECT_EQ(InterfacePaths(GUID_NDIS_LAN_CLASS), (std::vector<std::wstring>{wwanNetwork, wlanNetwork}));
    EXPECT_EQ(InterfacePaths(GUID_BTHPORT_DEVICE_INTERFACE).size(), 1u);
    // The Wi-Fi adapter has one radio state again once its WLAN device is back.
    EXPECT_EQ(sim::WifiRadioState(sim::kNotebookWifiAdapter).size(), 1u);
}

// The BIOS has power monitoring of both generations and raises its events at the rate set.
TEST_F(DefaultNotebook, TheBiosHasPowerMonitoring) {
    // Both generations are reported, a bit of byte 7 of the second capability table is set, and
    // each of the four tables of the first generation holds 128 bytes.
    sim::BuildDefaultNotebook();
    const sim::BiosPowerMonitoring pmc = sim::BiosPowerMonitoringState();
    EXPECT_TRUE(pmc.firstGeneration);
    EXPECT_TRUE(pmc.secondGeneration);
    ASSERT_GE(pmc.capabilities2.size(), 8u);
    EXPECT_EQ(pmc.capabilities2[7] & 0x04, 0x04);
    for (const auto* table : {&pmc.capabilities, &pmc.rawData, &pmc.rawData2, &pmc.calibration})
        EXPECT_EQ(table->size(), 128u);
    EXPECT_EQ(pmc.rateByte, 0u); // no events until a rate is set
}

// Each on a machine of its own: what another test left on the machine is not seen as a change.
class Timeline : public SimTest {};

TEST_F(Timeline, CollectsWhatChangedSinceTheLastCollection) {
    // Each check needs the notebook built on this test's own machine; the timeline watches one
    // registry key.
    sim::BuildDefaultNotebook();
    const std::wstring key = L"HKCU\\SOFTWARE\\Test";
    sim::Timeline timeline({key});
    // On creation the timeline writes one line, the panel's orientation.
    ASSERT_EQ(timeline.Lines().size(), 1u);
    EXPECT_NE(timeline.Lines()[0].find("] panel orientation: 0 degrees (0)"), std::string::npos);
    sim::SetRegistryString(key, L"Mode", L"on");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line it is given, so the line is a writable array
    // and not a literal.
    wchar_t commandLine[] = L"\"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe\" FAILED";
    ASSERT_TRUE(
        CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    // The handles are closed at once: the test only needs the start to reach the timeline.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    timeline.Note("> step");
    // A look ahead shows what a collection would add and collects nothing.
    const std::vector<std::string> ahead = timeline.Peek();
    EXPECT_EQ(timeline.Lines().size(), 2u);
    timeline.Collect();
    timeline.Collect(); // nothing new
    auto lines = timeline.Lines();
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_EQ(ahead.size(), 4u);
    // Only the part from ']' on is compared, since the time before it may differ between the look
    // ahead and the collection.
    EXPECT_EQ(ahead[2].substr(ahead[2].find(']')), lines[2].substr(lines[2].find(']')));
    EXPECT_EQ(ahead[3].substr(ahead[3].find(']')), lines[3].substr(lines[3].find(']')));
    EXPECT_NE(lines[1].find("] > step"), std::string::npos);
    EXPECT_NE(
        lines[2].find("]   program started: \"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe\" FAILED"),
        std::string::npos);
    EXPECT_NE(lines[3].find("]   registry HKCU\\SOFTWARE\\Test\\Mode = \"on\""), std::string::npos);
}

// A line noted later for something that happened earlier (a callback on another thread) carries the machine
// time it happened at; a time before the timeline began counts as its start.
TEST_F(Timeline, ALineCanCarryTheMachineTimeItsEventHappenedAt) {
    // A rate of 1e-9 all but stops the machine clock, so time moves only by the jump AdvanceClock
    // makes: 10000 gives the 10.000 s of the last line.
    sim::SetClockRate(1e-9); // the clock stands still but for the jump below
    const std::uint64_t before = sim::InterruptTime100ns();
    sim::Timeline timeline({});
    sim::AdvanceClock(10000);
    // 2500 ms in 100 ns units is 2500 × 10000 added to the start, shown as 2.500 s.
    timeline.Note("  called back", before + 2'500ull * 10'000);
    // One unit before the start shows as 0.000 s. The guard keeps the unsigned subtraction from
    // wrapping round when the start is 0.
    timeline.Note("  before the timeline", before > 0 ? before - 1 : 0);
    timeline.Note("> now");
    const auto& all = timeline.Lines();
    // Takes the last three lines, since the orientation line may come before them.
    ASSERT_GE(all.size(), 3u); // after the panel's orientation, where the machine has a panel
    const std::vector<std::string> lines(all.end() - 3, all.end());
    EXPECT_TRUE(lines[0].starts_with("[    2.500 s]   called back")) << lines[0];
    EXPECT_EQ(lines[1], "[    0.000 s]   before the timeline");
    EXPECT_TRUE(lines[2].starts_with("[   10.000 s]")) << lines[2];
}

// What the audio driver's service received on its pipe, and each change of the microphone (its function 1),
// with no system watched: the microphone hotkey's road.
TEST_F(Timeline, ShowsTheAudioPipesRequestsAndTheMicrophonesValue) {
    // The request is taken by value so data() gives the writable pointer CallNamedPipeA takes. Its
    // size plus one sends the terminating zero too. The reply is read into 128 bytes, and the call
    // waits for the pipe without limit.
    const auto call = [](std::string request) {
        char reply[128];
        DWORD read = 0;
        EXPECT_TRUE(CallNamedPipeA("\\\\.\\pipe\\stacsv", request.data(),
                                   static_cast<DWORD>(request.size() + 1), reply, sizeof reply, &read,
                                   NMPWAIT_WAIT_FOREVER))
            << request;
    };
    call("GETFUNCTION 1"); // before the timeline: not shown
    sim::Timeline timeline({});
    // The lines the timeline wrote on creation are skipped; only what follows is compared.
    const std::size_t start = timeline.Lines().size();
    call("GETFUNCTION 1");
    call("SETFUNCTION 1 1");
    timeline.Collect();
    // The second identical set leaves the value as it was, so only the request line follows it.
    call("SETFUNCTION 1 1"); // the value stays: only the request shows
    timeline.Collect();
    // Removing function 1 shows as the value "none".
    sim::AudioService().RemoveFunction(1);
    timeline.Collect();
    std::vector<std::string> lines;
    for (std::size_t i = start; i < timeline.Lines().size(); ++i)
        lines.push_back(timeline.Lines()[i].substr(timeline.Lines()[i].find(']') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"   audio pipe received \"GETFUNCTION 1\"",
                                               "   audio pipe received \"SETFUNCTION 1 1\"",
                                               "   audio driver's microphone (function 1): 1",
                                               "   audio pipe received \"SETFUNCTION 1 1\"",
                                               "   audio driver's microphone (function 1): none"}));
}

class SystemTimeline : public SimTest {
protected:
    // True when any line holds text anywhere in it.
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(SystemTimeline, ShowsTheRadiosAndServicesAsTheStepsChangeThem) {
    sim::BuildDefaultNotebook();
    // Sibling is the service the scenario starts. WatchSystem names it, so its states are written
    // as they change, together with the radios and devices.
    sim::ScriptService(L"Sibling", {0, 2, 0, 1000, SERVICE_ACCEPT_STOP});
    sim::Timeline timeline({});
    timeline.WatchSystem({L"Sibling"});
    const std::string bluetooth = "device USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4";
    const std::string wwan = "device USB\\VID_1199&PID_9011\\6&3F2A1B&0&3";
    // Watching writes the present states at once: the three BIOS radios, the Wi-Fi PHY and the
    // Bluetooth device enabled.
    for (const char* line : {"BIOS WLAN radio 0: on", "BIOS Bluetooth radio 1: on", "BIOS WWAN radio 2: on",
                             "Native Wi-Fi PHY 0: software on, hardware on"})
        EXPECT_TRUE(Has(timeline.Lines(), line)) << line;
    EXPECT_TRUE(Has(timeline.Lines(), bluetooth + ": enabled"));

    std::string error;
    auto steps =
        sim::ParseScenario("wireless-button\nradio-switch off\ndevice USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4 "
                           "disable\ndevice USB\\VID_1199&PID_9011\\6&3F2A1B&0&3 unplug\n"
                           "device USB\\VID_1199&PID_9011\\6&3F2A1B&0&3 plug\nservice Sibling start\n"
                           "service Nobody start\ndevice X unplug\nclient Folio.Changed\nwindows 8\n",
                           error);
    ASSERT_TRUE(steps) << error;
    // Steps that cannot act play on without failing and leave a parenthesised line: the unknown
    // service "Nobody", the unknown device X and a client with no event container.
    sim::PlayScenario(*steps, timeline, {});
    // "windows 8" sets the machine's version to 6.2.
    EXPECT_EQ(sim::MachineWindowsVersion().major, 6u);
    EXPECT_EQ(sim::MachineWindowsVersion().minor, 2u);
    const auto& lines = timeline.Lines();
    for (const std::string& line :
         {std::string("BIOS WLAN radio 0: off (button)"), std::string("BIOS WWAN radio 2: off (button)"),
          std::string("Native Wi-Fi PHY 0: software off, hardware on"), bluetooth + ": disabled",
          wwan + ": removed", wwan + ": enabled", std::string("service Sibling: start pending"),
          std::string("service Sibling: running"), std::string("(service Nobody: start failed, error 1060)"),
          std::string("(the device X cannot be changed so)"),
          std::string("(no event container here: the client was not started)")})
        EXPECT_TRUE(Has(lines, line)) << line;
}

// A stop played at once ends as the service takes it (stop pending), and the next step comes while the stop
// goes on; a held call shows in the timeline as it waits, and a release lets it go on.
TEST_F(SystemTimeline, AStopAtOnceEndsAtTheStopPendingAndAHeldCallShows) {
    sim::BuildDefaultNotebook();
    // The service is scripted so that its stop stays pending long enough to be seen. The scenario
    // starts it, holds the second call of Example, and plays the stop without settling.
    sim::ScriptService(L"Sibling", {0, 0, 1, 30000, SERVICE_ACCEPT_STOP});
    sim::Timeline timeline({});
    timeline.WatchSystem({L"Sibling"});
    std::string error;
    auto steps =
        sim::ParseScenario("service Sibling start\nhold Example 2\nat-once service Sibling stop\n", error);
    ASSERT_TRUE(steps) << error;
    sim::PlayScenario(*steps, timeline, {});
    EXPECT_EQ(sim::ServiceStatus(L"Sibling")->currentState, static_cast<std::uint32_t>(SERVICE_STOP_PENDING));
    EXPECT_TRUE(Has(timeline.Lines(), "service Sibling: stop pending"));
    EXPECT_FALSE(Has(timeline.Lines(), "service Sibling: stopped"));

    // This first call is call 1 and passes; the hold names call 2.
    sim::detail::Fault("Example");
    // The second call blocks until it is released, so it runs on its own thread while the next
    // scenario plays.
    std::thread held([] { sim::detail::Fault("Example"); });
    // wait-for waits until the held call shows. The release then frees it, and the 200000 ms wait
    // lets the pending stop finish.
    auto rest =
        sim::ParseScenario("wait-for 1 a call of Example is held\nrelease Example\nwait 200000\n", error);
    ASSERT_TRUE(rest) << error;
    sim::PlayScenario(*rest, timeline, {});
    // The join comes after the release has played; without the release the thread would not end.
    held.join();
    const auto& lines = timeline.Lines();
    const auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    ASSERT_NE(at("  a call of Example is held"), lines.end());
    // Iterators into one vector compare by position, so these checks give the order: held, then
    // released, then stopped.
    EXPECT_LT(at("  a call of Example is held"), at("> release Example"));
    EXPECT_LT(at("> release Example"), at("service Sibling: stopped"));
    EXPECT_NE(at("service Sibling: stopped"), lines.end());
    EXPECT_TRUE(sim::HeldCalls().empty());
}

// A device given a COM port is named with it in the device manager; a safe removal goes through unless a
// watcher keeps the port open, and the timeline says which.
TEST_F(SystemTimeline, ASafeRemovalGoesThroughOnlyWhenNoWatcherKeepsThePortOpen) {
    sim::BuildDefaultNotebook();
    sim::Timeline timeline({});
    timeline.WatchSystem({});
    const std::string wwan = "device USB\\VID_1199&PID_9011\\6&3F2A1B&0&3";
    std::string error;
    auto give = sim::ParseScenario(wwan + " com-port COM7\n", error);
    ASSERT_TRUE(give) << error;
    // Giving the WWAN device COM7 makes its friendly name carry the port, as the enumeration below
    // expects.
    sim::PlayScenario(*give, timeline, {});
    std::vector<std::wstring> names;
    // All present devices of every class with the USB enumerator. Of these, only the WWAN modem
    // has a friendly name, as the single expected name shows.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        wchar_t name[64] = {};
        // The buffer is zeroed and one wchar_t shorter is passed, so the last element stays zero
        // and the name stays terminated even when the property fills the buffer.
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr,
                                              reinterpret_cast<BYTE*>(name), sizeof(name) - sizeof(wchar_t),
                                              nullptr))
            names.emplace_back(name);
    }
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(names, std::vector<std::wstring>{L"Mobile Broadband Modem (COM7)"});

    auto remove = sim::ParseScenario(wwan + " request-removal\n", error);
    ASSERT_TRUE(remove) << error;
    // The test itself opens the port with no sharing and holds it while the removal is asked.
    HANDLE port = CreateFileW(L"\\\\.\\COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // Nobody watches the port's handle, so nobody lets go of it: the removal is refused.
    sim::PlayScenario(*remove, timeline, {});
    EXPECT_TRUE(Has(timeline.Lines(), wwan + ": the removal was refused (its port was kept open)"));
    EXPECT_TRUE(sim::DeviceEnabled(sim::kNotebookWwanDevice));
    CloseHandle(port);
    // With the handle closed the removal goes through. A third request finds the device gone and
    // leaves a parenthesised line.
    sim::PlayScenario(*remove, timeline, {});
    EXPECT_TRUE(Has(timeline.Lines(), wwan + ": the removal went through"));
    EXPECT_TRUE(Has(timeline.Lines(), wwan + ": removed"));
    sim::PlayScenario(*remove, timeline, {});
    EXPECT_TRUE(Has(timeline.Lines(), "(the " + wwan + " cannot be changed so)"));

    auto policy = sim::ParseScenario("policy TrapComPortHandleEvents on\n", error);
    ASSERT_TRUE(policy) << error;
    // The default notebook has no policy to set, so the step leaves a parenthesised line.
    sim::PlayScenario(*policy, timeline, {});
    EXPECT_TRUE(Has(timeline.Lines(), "(no policy here: the value was not set)"));
}

// A program's switch of a Wi-Fi PHY shows, also when the radio is back where it was by the next look.
TEST_F(SystemTimeline, ShowsEverySwitchOfAWifiPhy) {
    sim::BuildDefaultNotebook();
    sim::Timeline timeline({});
    timeline.WatchSystem({});
    HANDLE client = nullptr;
    DWORD version = 0;
    // WlanOpenHandle is asked for client version 2; the negotiated version is not checked.
    ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &client), static_cast<DWORD>(ERROR_SUCCESS));
    auto set = [&](DOT11_RADIO_STATE state) {
        // Sets PHY 0's software state and gives its hardware state as on.
        WLAN_PHY_RADIO_STATE phy{0, state, dot11_radio_state_on};
        return WlanSetInterface(client, &sim::kNotebookWifiAdapter, wlan_intf_opcode_radio_state, sizeof(phy),
                                &phy, nullptr);
    };
    EXPECT_EQ(set(dot11_radio_state_off), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(set(dot11_radio_state_on), static_cast<DWORD>(ERROR_SUCCESS));
    // From here PHY 0 refuses each set with ERROR_ACCESS_DENIED, which the timeline shows as
    // answer 5.
    ASSERT_TRUE(sim::SetWifiPhyRefusesSets(sim::kNotebookWifiAdapter, 0, ERROR_ACCESS_DENIED));
    EXPECT_EQ(set(dot11_radio_state_off), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    WlanCloseHandle(client, nullptr);
    timeline.Collect();
    std::vector<std::string> wifi;
    for (const auto& line : timeline.Lines())
        if (line.find("Native Wi-Fi") != std::string::npos)
            wifi.push_back(line.substr(line.find("]") + 2));
    // Both accepted sets show although the radio ends where it began, so each set is written as it
    // comes and not found by comparing states at the next look.
    EXPECT_EQ(wifi, (std::vector<std::string>{"Native Wi-Fi PHY 0: software on, hardware on",
                                              "  Native Wi-Fi set: PHY 0 software off, answer 0",
                                              "  Native Wi-Fi set: PHY 0 software on, answer 0",
                                              "  Native Wi-Fi set: PHY 0 software off, answer 5"}));
}

TEST_F(SystemTimeline, ShowsEveryWriteOfTheRadiosStatesAndWhatKeepsARadioOff) {
    sim::BuildDefaultNotebook();
    sim::Timeline timeline({});
    timeline.WatchSystem({});
    // Each call goes through the driver front end with function 27. Command 1 asks for 128 output
    // bytes and any other command for none.
    auto call = [](std::uint32_t command, std::vector<std::uint8_t> input) {
        sim::detail::CallBios(sim::BiosFrontEnd::Driver, command, 27, input, command == 1 ? 128 : 0, {},
                              false);
    };
    // Seven reads, one write of four bytes and one more read make nine calls.
    for (int i = 0; i < 7; ++i)
        call(1, {});
    call(2, {1, 0, sim::kBiosWirelessStatePowerSource, 0});
    call(1, {});
    timeline.Collect();
    const std::vector<std::string> lines = timeline.Lines();
    std::vector<std::string> calls;
    for (const auto& line : lines)
        if (line.find("BIOS call") != std::string::npos || line.find("more BIOS calls") != std::string::npos)
            calls.push_back(line.substr(line.find("]") + 2));
    // Each call says its carrier: here the driver, called by the test's own process.
    const std::string carrier = ", carrier: the driver (ACPI device I/O control) in (process " +
                                std::to_string(sim::CurrentProcessId()) + ")";
    const std::string read = "  BIOS call: command 0x1 function 27, return code 0" + carrier;
    // Six reads are listed and then the write, the eighth call, is still listed in full. The
    // seventh and ninth reads are folded into the one "2 more" line, so writes are not lost in the
    // count.
    EXPECT_EQ(calls,
              (std::vector<std::string>{read, read, read, read, read, read,
                                        "  BIOS call: command 0x2 function 27 with 4 bytes 01 00 0A 00, "
                                        "return code 0" +
                                            carrier,
                                        "  ... and 2 more BIOS calls"}));
    EXPECT_TRUE(Has(lines, "BIOS WLAN radio 0: off (wireless state)"));

    // The button and the write of the WLAN radio's own state are added to the wireless state
    // written before. WLAN radio 0 then lists three reasons and Bluetooth radio 1 two.
    sim::PressWirelessButton();
    call(2, {1, 0, 0, 0}); // the WLAN radio's own power source
    timeline.Collect();
    EXPECT_TRUE(Has(timeline.Lines(), "BIOS WLAN radio 0: off (software, button, wireless state)"));
    EXPECT_TRUE(Has(timeline.Lines(), "BIOS Bluetooth radio 1: off (button, wireless state)"));
}

} // namespace
