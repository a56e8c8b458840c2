// Start-up of a Windows program on this platform: the C runtime's part that calls wWinMain.
#pragma once

#include <windows.h>

#include <string>

extern "C" int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

namespace qvp {

typedef int(WINAPI* WinMainEntry)(HINSTANCE, HINSTANCE, LPWSTR, int);

// The tail of a command line as the start-up passes it to wWinMain: the text after the program name
// (quoted, or up to the first blank) and the blanks and tabs that follow it.
std::wstring CommandLineTail(const wchar_t* commandLine);

// Runs `entry` on the calling thread as the process start would, for the whole command line given:
// hInstance is the module that contains `entry`. Programs run this way from a test each run on a thread
// of their own.
int RunWinMain(WinMainEntry entry, const wchar_t* commandLine, int showCommand = SW_SHOWDEFAULT);

// The process's start: the command line of the process (GetCommandLineW), and dialogs shown on the
// console unless SIM_DIALOGS=scripted.
int RunWinMainOfProcess(WinMainEntry entry, int argc, char** argv);

} // namespace qvp
