// qv-notebook: LumoController on the default simulated notebook, through a scenario (the built-in one, or
// the file given as the only argument); prints the timeline of what the machine saw.
#include "HotkeyHandler.h"
#include "LumoController.h"
#include "Resource.h"
#include "qvProcess.h"

#include <qvwinmain.h>
#include <sim/clock.h>
#include <sim/machine.h>
#include <sim/programs.h>
#include <sim/scenario.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// A message of the run's own: the program's window answers it once everything posted before it is handled.
constexpr UINT kSettleMessage = WM_APP + 0x351;
WNDPROC g_programWndProc = nullptr;
HANDLE g_settled = nullptr;
HWND g_window = nullptr; // LumoController's window, as the program hands it over

LRESULT CALLBACK SettleProbe(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kSettleMessage) {
        SetEvent(g_settled);
        return 0;
    }
    return CallWindowProcW(g_programWndProc, hWnd, message, wParam, lParam);
}

// Returns once LumoController has handled what the machine sent it so far (or after five machine minutes).
void Settle() {
    ResetEvent(g_settled);
    if (PostMessageW(g_window, kSettleMessage, 0, 0) &&
        WaitForSingleObject(g_settled, 300000) != WAIT_OBJECT_0)
        std::fprintf(stderr, "qv-notebook: LumoController did not answer within five minutes\n");
}

// Wattlen as the machine starts it: the built program, run as a process of its own on this machine.
constexpr wchar_t kWattlenPath[] = L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe";

// Waits until no Wattlen runs any more (its notice closed: Enter on the console), at most ten machine
// minutes; answers whether it ended.
bool WaitForWattlen() {
    Qv::Shared::CqvProcess finder;
    const ULONGLONG deadline = GetTickCount64() + 600000;
    DWORD processId = 0;
    while (SUCCEEDED(finder.FindProcessId(L"Wattlen.exe", &processId)) && processId != 0) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(100);
    }
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: qv-notebook [scenario-file]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-'))
        return Usage();
    std::string error;
    auto steps = argc == 2 ? sim::ReadScenarioFile(argv[1], error)
                           : sim::ParseScenario(sim::DefaultNotebookScenario(), error);
    if (!steps) {
        std::fprintf(stderr, "qv-notebook: %s\n", error.c_str());
        return 2;
    }

    sim::TestMachine machine;   // a fresh machine folder, removed at the end
    machine.RemoveWhenKilled(); // also when the run is interrupted or ended
    sim::SetClockRate(50.0); // the program's waits of seconds pass quickly; the timeline keeps machine time
    sim::BuildDefaultNotebook();
    sim::RegisterProgram(kWattlenPath, {0, 0, QV_WATTLEN_PROGRAM});
    g_settled = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    sim::Timeline timeline({L"HKCU\\SOFTWARE\\Morvane\\Ondrel\\ScreenControl"});
    timeline.Note("LumoController starts");
    std::atomic<bool> ended = false;
    int exitCode = 0;
    std::thread program([&] {
        exitCode = qvp::RunWinMain(&wWinMain, L"\"C:\\Program Files\\Morvane\\Ondrel\\LumoController.exe\"");
        ended = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(g_window = GetRunningWindow()) && !ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int result = 0;
    if (g_window) {
        g_programWndProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(g_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SettleProbe)));
        Settle();
        timeline.Collect();
        sim::PlayScenario(*steps, timeline, Settle);
        timeline.Note("LumoController is asked to end (its exit command)");
        PostMessageW(g_window, WM_COMMAND, IDM_EXIT, 0);
    } else {
        timeline.Note("LumoController did not start");
        result = 1;
    }
    program.join();
    timeline.Collect();
    timeline.Note("LumoController ended, exit code " + std::to_string(exitCode));
    for (const auto& started : sim::StartedPrograms()) {
        if (started.path != kWattlenPath)
            continue;
        timeline.Note(WaitForWattlen() ? "Wattlen's notice was closed" : "Wattlen still shows its notice");
        break;
    }
    CloseHandle(g_settled);

    for (const auto& line : timeline.Lines())
        std::printf("%s\n", line.c_str());
    return result;
}
