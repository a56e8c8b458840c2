// The process's console, for the layer's C library functions that print (wprintf and friends): text goes
// to the host's standard output or standard error as UTF-8 and into the console capture.
#pragma once

#include <string_view>

namespace qvp::diag {

enum class ConsoleStream { Output, Error };

void WriteConsoleText(ConsoleStream stream, std::wstring_view text);

} // namespace qvp::diag
