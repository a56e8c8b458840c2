// Wattlen from the outside: command lines, languages, the dialog, its link and the single instance.
#include "Resource.h"
#include "Wattlen.h"
#include "WattlenWebAddress.h"

#include <qv_test.h>
#include <sim/desktop.h>
#include <sim/process.h>

#include <commctrl.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// Loads a string as seen under the given UI language, then restores the thread's language. If the
// previous language was the user default, it passes 0 so that the thread goes on following the
// default.
std::wstring LoadIn(LANGID language, UINT id) {
    LANGID previous = GetThreadUILanguage();
    SetThreadUILanguage(language);
    // The same 8194 characters as the program's buffer, so long texts are cut the same way on both
    // sides of a comparison.
    wchar_t buffer[8194];
    LoadStringW(nullptr, id, buffer, 8194);
    SetThreadUILanguage(previous == GetUserDefaultUILanguage() ? 0 : previous);
    return buffer;
}

// One start of Wattlen on a thread of its own.
class WattlenRun {
public:
    // The thread captures this, and m_thread is declared after m_done and m_exitCode, so both are
    // initialised before the thread can write to them.
    explicit WattlenRun(std::wstring commandLine)
        : m_thread([this, commandLine] {
              m_exitCode = RunWattlenProgram(commandLine.c_str());
              m_done = true;
          }) {}
    // Tries for about a second (100 rounds of 10 ms) to close any dialog left open, then joins the
    // thread.
    ~WattlenRun() {
        // A test that stopped early leaves the dialog open: close it so that the program ends.
        for (int i = 0; i < 100 && !m_done; ++i) {
            for (HWND window : sim::TopLevelWindows())
                sim::CloseDialogBox(window);
            std::this_thread::sleep_for(10ms);
        }
        Join();
    }
    void Join() {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Done() const { return m_done; }
    // Read only after Join, since the field is written by the run's thread and is not atomic.
    int ExitCode() const { return m_exitCode; }

private:
    std::atomic<bool> m_done{false};
    int m_exitCode = -1;
    std::thread m_thread;
};

class WattlenTest : public SimTest {};

// Words match regardless of case. An empty word, an unknown word, a padded word or a quoted word
// each end the program with code 0 and add no dialog.
TEST_F(WattlenTest, StatusWordsChooseTheMessageOrEndWithoutAWindow) {
    struct Case {
        const wchar_t* word;
        UINT message; // 0: no window
    };
    const Case cases[] = {
        {L"good_enough", IDS_GOOD_ENOUGH},
        {L"Too_Small", IDS_TOO_SMALL},
        {L"FAILED", IDS_FAILED},
        {L"", 0},
        {L"UNKNOWN", 0},
        {L"GOOD_ENOUGH ", 0},
        {L"\"GOOD_ENOUGH\"", 0},
    };
    for (const Case& c : cases) {
        // Narrows each wide character to one byte, which is enough for these plain ASCII words.
        SCOPED_TRACE(testing::Message() << "word '" << std::string(c.word, c.word + wcslen(c.word)) << "'");
        std::size_t before = sim::DialogsShown();
        WattlenRun run(std::wstring(L"\"C:\\Program Files\\Qv\\Wattlen.exe\" ") + c.word);
        if (!c.message) {
            // No dialog should appear, so the run is joined without closing anything.
            run.Join();
            EXPECT_EQ(run.ExitCode(), 0);
            EXPECT_EQ(sim::DialogsShown(), before);
            continue;
        }
        HWND dialog = sim::WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        // Compared with the text loaded in the same language as the dialog template.
        EXPECT_EQ(sim::DialogItemText(dialog, IDC_STATUS_MESSAGE), LoadIn(0x0409, c.message));
        EXPECT_EQ(sim::DialogItemText(dialog, IDC_OFFER_TEXT), LoadIn(0x0409, IDS_OFFER));
        EXPECT_EQ(sim::DialogItemText(dialog, IDC_THANK_YOU), LoadIn(0x0409, IDS_THANK_YOU));
        EXPECT_EQ(sim::DialogCaption(dialog), L"Qv Smart Adapter");
        sim::PressEnter(dialog);
        run.Join();
        EXPECT_EQ(run.ExitCode(), 0);
    }
}

// Whitespace after the program name is skipped, and a closing quote also ends the name. With an
// unquoted path containing a space, the tail becomes "Files\Qv\Wattlen.exe FAILED", which matches
// no word. A bare program name has no tail at all.
TEST_F(WattlenTest, TheWordIsTheTailAfterTheProgramName) {
    struct Case {
        const wchar_t* commandLine;
        bool shows;
    };
    const Case cases[] = {
        {L"\"C:\\Program Files\\Qv\\Wattlen.exe\" FAILED", true},
        {L"C:\\Qv\\Wattlen.exe FAILED", true},
        {L"C:\\Qv\\Wattlen.exe  \tFAILED", true},
        {L"\"C:\\Program Files\\Qv\\Wattlen.exe\"FAILED", true},
        {L"C:\\Program Files\\Qv\\Wattlen.exe FAILED", false},
        {L"Wattlen.exe", false},
    };
    for (const Case& c : cases) {
        std::size_t before = sim::DialogsShown();
        WattlenRun run(c.commandLine);
        if (c.shows) {
            HWND dialog = sim::WaitForDialog();
            ASSERT_NE(dialog, nullptr);
            sim::PressEnter(dialog);
        }
        run.Join();
        // Each case adds exactly one dialog when `shows` is true and none otherwise.
        EXPECT_EQ(sim::DialogsShown(), before + (c.shows ? 1 : 0));
    }
}

// Every block must have all five texts and its own tag. Several language ids share one tag, such
// as the four SR ids.
TEST_F(WattlenTest, EveryLanguageHasEveryString) {
    struct Block {
        LANGID language;
        const wchar_t* tag;
    };
    const Block blocks[] = {
        {0x001A, L"HR"},    {0x0025, L"ET"},    {0x0027, L"LT"},     {0x0401, L"AR"}, {0x0404, L"zh-TW"},
        {0x0405, L"CS"},    {0x0406, L"DA"},    {0x0407, L"DE"},     {0x0408, L"EL"}, {0x0409, L"EN"},
        {0x040B, L"FI"},    {0x040C, L"FR"},    {0x040D, L"HE"},     {0x040E, L"HU"}, {0x0410, L"IT"},
        {0x0411, L"JA"},    {0x0412, L"KO"},    {0x0413, L"NL"},     {0x0414, L"NO"}, {0x0415, L"PL"},
        {0x0416, L"pt-BR"}, {0x0419, L"RU"},    {0x041B, L"SK"},     {0x041D, L"SV"}, {0x041E, L"TH"},
        {0x041F, L"TR"},    {0x0424, L"SL"},    {0x0804, L"zh-CHS"}, {0x080A, L"ES"}, {0x0816, L"pt-PT"},
        {0x081A, L"SR"},    {0x0C04, L"zh-TW"}, {0x0C0A, L"ES"},     {0x181A, L"SR"}, {0x241A, L"SR"},
        {0x2C1A, L"SR"},
    };
    for (const Block& b : blocks) {
        SCOPED_TRACE(testing::Message() << std::hex << b.language);
        for (UINT id : {IDS_THANK_YOU, IDS_TOO_SMALL, IDS_OFFER, IDS_GOOD_ENOUGH, IDS_FAILED})
            EXPECT_FALSE(LoadIn(b.language, id).empty()) << id;
        EXPECT_EQ(LoadIn(b.language, IDS_LANGUAGE_TAG), b.tag);
    }
    // These ids are expected to give the same texts as their sibling blocks.
    EXPECT_EQ(LoadIn(0x0C04, IDS_GOOD_ENOUGH), LoadIn(0x0404, IDS_GOOD_ENOUGH));
    EXPECT_EQ(LoadIn(0x0C0A, IDS_FAILED), LoadIn(0x080A, IDS_FAILED));
    EXPECT_EQ(LoadIn(0x2C1A, IDS_OFFER), LoadIn(0x081A, IDS_OFFER));
    // Guards against a block that silently falls back to English.
    EXPECT_NE(LoadIn(0x0407, IDS_GOOD_ENOUGH), LoadIn(0x0409, IDS_GOOD_ENOUGH));
    // The English texts as the program carries them.
    EXPECT_EQ(LoadIn(0x0409, IDS_THANK_YOU), L"Thank You for choosing an Qv product!");
    EXPECT_EQ(LoadIn(0x0409, IDS_FAILED),
              L"The Smart AC Adapter connected is not functioning correctly. Please "
              L"replace with a functioning Smart AC Adapter.");
    // The trailing two spaces must survive the string file's parsing.
    EXPECT_TRUE(LoadIn(0x0409, IDS_OFFER).ends_with(L"retailers.  "));
}

// Languages without an exact block resolve by primary language to a neutral block. With no block
// of that language at all, English is used.
TEST_F(WattlenTest, UserInterfaceLanguagesFallBackToTheirBlock) {
    struct Case {
        LANGID language;
        const wchar_t* tag;
    };
    const Case cases[] = {
        {0x0407, L"DE"}, // exact
        {0x0807, L"DE"}, // German (Switzerland): the block of the same primary language
        {0x041A, L"HR"}, // Croatian (Croatia): the neutral Croatian block
        {0x0426, L"EN"}, // Latvian: no block, English (United States)
        {0x0C0C, L"FR"}, // French (Canada)
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoadIn(c.language, IDS_LANGUAGE_TAG), c.tag) << std::hex << c.language;
}

// Only the string table follows the user's language; the caption comes from the single-language
// dialog template.
TEST_F(WattlenTest, GermanUserInterfaceShowsTheGermanBlockUnderTheEnglishCaption) {
    sim::SetUserUILanguage(0x0407);
    WattlenRun run(L"Wattlen.exe TOO_SMALL");
    HWND dialog = sim::WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(sim::DialogCaption(dialog), L"Qv Smart Adapter");
    EXPECT_EQ(sim::DialogItemText(dialog, IDC_STATUS_MESSAGE), LoadIn(0x0407, IDS_TOO_SMALL));
    EXPECT_EQ(sim::DialogItemText(dialog, IDC_THANK_YOU), LoadIn(0x0407, IDS_THANK_YOU));
    sim::CloseDialogBox(dialog);
    run.Join();
}

// Each way out must close the dialog and let RunWattlenProgram return. OK must hold the focus when
// the dialog opens, and both icon sizes must use the same handle.
TEST_F(WattlenTest, OpensWithTheFocusOnOkAndEveryWayOutEndsIt) {
    enum class Way { Enter, Escape, CloseBox, ClickOk };
    for (Way way : {Way::Enter, Way::Escape, Way::CloseBox, Way::ClickOk}) {
        WattlenRun run(L"Wattlen.exe GOOD_ENOUGH");
        HWND dialog = sim::WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(sim::DialogFocusId(dialog), IDOK);
        EXPECT_NE(sim::DialogIcon(dialog, true), nullptr);
        EXPECT_EQ(sim::DialogIcon(dialog, true), sim::DialogIcon(dialog, false));
        switch (way) {
        case Way::Enter:
            sim::PressEnter(dialog);
            break;
        case Way::Escape:
            sim::PressEscape(dialog);
            break;
        case Way::CloseBox:
            sim::CloseDialogBox(dialog);
            break;
        case Way::ClickOk:
            sim::ClickDialogControl(dialog, IDOK);
            break;
        }
        EXPECT_TRUE(sim::WaitForDialogClosed(dialog));
        run.Join();
        EXPECT_TRUE(run.Done());
    }
}

// The first click launches the maker's address once and leaves the dialog open. After the link's
// URL is changed to another address, a second click launches nothing.
TEST_F(WattlenTest, TheLinkOpensTheMakersAddressOnly) {
    WattlenRun run(L"Wattlen.exe FAILED");
    HWND dialog = sim::WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(sim::DialogItemText(dialog, IDC_WEB_LINK), std::wstring(L"<a>") + kMakerWebHost + L"</a>");
    EXPECT_EQ(sim::DialogLinkUrl(dialog, IDC_WEB_LINK), kMakerWebAddress);
    EXPECT_TRUE(std::wstring(kMakerWebAddress).starts_with(L"https://"));

    sim::ClickDialogControl(dialog, IDC_WEB_LINK);
    // Waits up to 5 seconds (500 rounds of 10 ms) for the shell launch to be recorded.
    for (int i = 0; i < 500 && sim::ShellLaunches().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    auto launches = sim::ShellLaunches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].verb, L"open");
    EXPECT_EQ(launches[0].file, kMakerWebAddress);
    EXPECT_EQ(launches[0].parameters, L"");
    EXPECT_EQ(launches[0].showCommand, SW_SHOWNORMAL);
    EXPECT_TRUE(sim::IsDialogOpen(dialog));

    LITEM item{};
    item.mask = LIF_ITEMINDEX | LIF_URL;
    wcscpy(item.szUrl, L"https://www.example.com");
    SendMessageW(GetDlgItem(dialog, IDC_WEB_LINK), LM_SETITEM, 0, reinterpret_cast<LPARAM>(&item));
    sim::ClickDialogControl(dialog, IDC_WEB_LINK);
    // Queued behind the click, so the click is handled before the dialog ends and the count
    // checked below covers it.
    sim::PressEnter(dialog); // taken after the click
    run.Join();
    EXPECT_EQ(sim::ShellLaunches().size(), 1u);
}

// A second start in the same session ends without a dialog. Another session shows its own dialog.
// Once the first run has ended and its mutex is closed, a third start shows again, for 3 dialogs
// in all.
TEST_F(WattlenTest, OneNoticePerSessionAtATime) {
    WattlenRun first(L"Wattlen.exe GOOD_ENOUGH");
    HWND dialog = sim::WaitForDialog();
    ASSERT_NE(dialog, nullptr);

    WattlenRun second(L"Wattlen.exe FAILED");
    // Joined at once, because this start is expected to end without a dialog while the first still
    // holds the mutex.
    second.Join();
    EXPECT_EQ(sim::DialogsShown(), 1u);

    sim::SetCurrentSessionId(2);
    WattlenRun otherSession(L"Wattlen.exe FAILED");
    HWND other = sim::WaitForDialog();
    sim::SetCurrentSessionId(1);
    ASSERT_NE(other, nullptr);
    sim::PressEnter(other);
    otherSession.Join();

    sim::PressEnter(dialog);
    first.Join();
    WattlenRun third(L"Wattlen.exe TOO_SMALL");
    HWND again = sim::WaitForDialog();
    ASSERT_NE(again, nullptr);
    sim::PressEnter(again);
    third.Join();
    EXPECT_EQ(sim::DialogsShown(), 3u);
}

} // namespace
