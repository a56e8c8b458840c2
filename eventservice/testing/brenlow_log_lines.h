// Test support: Brenlow's log as a service whose policy asks for every level sees it, in the debugger. A
// test program that reads log lines sets that policy in every test, before anything logs, since the log is
// made once per process from the policy it finds.
#pragma once

#include <sim/captures.h>

#include "qv_log_lines.h"

#include <string>

namespace brenlow_test {

// Asks, through the product's policy key, for every level written to the debugger.
inline bool LogEveryLevelToTheDebugger() {
    return ::LogEveryLevelToTheDebugger(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex");
}

// How often the debugger saw the line "<function> : <message>".
inline int DebuggerLineCount(const std::wstring& function, const std::wstring& message) {
    const std::wstring line = function + L" : " + message + L"\r\n";
    int count = 0;
    for (const std::wstring& seen : sim::DebuggerOutput())
        count += seen == line ? 1 : 0;
    return count;
}

} // namespace brenlow_test
