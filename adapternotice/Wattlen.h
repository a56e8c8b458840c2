// Wattlen: the smart AC adapter notice.
#pragma once

#include <afxwin.h>
#include <afxwinappex.h>

class CWattlenApp : public CWinAppEx {
public:
    CWattlenApp();

    BOOL InitInstance() override;
    int ExitInstance() override;

    // The last error that creating the single-instance mutex left (ERROR_ALREADY_EXISTS when another
    // Wattlen of this session holds it).
    DWORD m_dwInstanceMutexError = ERROR_SUCCESS;

    DECLARE_MESSAGE_MAP()
};

// The single-instance mutex of the session, created right after the application object during the
// program's start and closed at its exit.
class CWattlenInstanceMutex {
public:
    explicit CWattlenInstanceMutex(CWattlenApp& app);
    ~CWattlenInstanceMutex();
    CWattlenInstanceMutex(const CWattlenInstanceMutex&) = delete;
    CWattlenInstanceMutex& operator=(const CWattlenInstanceMutex&) = delete;

private:
    HANDLE m_hMutex;
};

inline constexpr wchar_t kWattlenMutexName[] = L"WattlenMutexNameTolvane";

// Runs Wattlen as one start of the program would, on the calling thread, for a whole command line
// (program name and tail): its start-up objects, its main function and its exit. Answers the exit code.
int RunWattlenProgram(const wchar_t* commandLine);
