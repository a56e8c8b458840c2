// The extended application class of the MFC stand-in.
#pragma once

#include "afxwin.h"

class CWinAppEx : public CWinApp {
public:
    explicit CWinAppEx(BOOL bResourceSmartUpdate = FALSE) : m_bResourceSmartUpdate(bResourceSmartUpdate) {}
    int ExitInstance() override { return CWinApp::ExitInstance(); }

    BOOL m_bResourceSmartUpdate;
};
