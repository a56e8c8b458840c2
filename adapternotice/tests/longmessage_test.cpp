// A message longer than the program's text buffer is shown cut to 8193 characters.
#include "Resource.h"
#include "Wattlen.h"

#include <qv_test.h>
#include <qvresource.h>
#include <sim/desktop.h>

#include <thread>

namespace {

// Uses the simulated desktop so the test can read the dialog's text and close the dialog.
class LongMessageTest : public SimTest {};

TEST_F(LongMessageTest, IsCutTo8193Characters) {
    std::wstring text(9000, L'x');
    // Index 8192 is the last character that survives the cut at 8193 characters, so an 'E' here
    // proves nothing before it was lost.
    text[8192] = L'E';
    qvp::ModuleResources r;
    r.strings.push_back({0x0409, IDS_GOOD_ENOUGH, text});
    qvp::RegisterModuleResources(r);

    // Runs on a thread of its own because DoModal blocks until the test presses Enter.
    std::thread run([] { RunWattlenProgram(L"Wattlen.exe GOOD_ENOUGH"); });
    HWND dialog = sim::WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    std::wstring shown = sim::DialogItemText(dialog, IDC_STATUS_MESSAGE);
    EXPECT_EQ(shown.size(), 8193u);
    EXPECT_EQ(shown.back(), L'E');
    sim::PressEnter(dialog);
    run.join();
}

} // namespace
