// A program of the machine that writes lines to one log file: log_writer <path> <name> <lines> <go-file>.
// It starts writing when the go file exists, so that two of them write at the same time and show that
// processes sharing a log file lose and tear no line.
#include "qvLogListenerFile.h"

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    std::wstring path(argv[1], argv[1] + std::strlen(argv[1]));
    std::string name = argv[2];
    int lines = std::atoi(argv[3]);
    Qv::Shared::CqvLogListenerFile sink(Qv::Shared::TraceIn, L"QvLogTest", nullptr, path.c_str(), nullptr,
                                        2 | 4);
    if (sink.GetPath()[0] == L'\0')
        return 3;
    std::wstring go(argv[4], argv[4] + std::strlen(argv[4]));
    for (int waited = 0; GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 1) {
        if (waited > 10000)
            return 4;
        Sleep(1);
    }
    for (int i = 0; i < lines; ++i) {
        sink.Write(Qv::Shared::CqvLogListener::LogData(Qv::Shared::Error, name.c_str(), std::to_wstring(i)));
        Sleep(1); // a program between two log lines: the other writer gets its turns
    }
    return 0;
}
