// The process's Windows environment, its command line and its session.
#include "files/paths.h"
#include "process/context.h"
#include "process/identity.h"

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>

#include <shellapi.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

namespace qvp {
namespace {

// Per-process variables kept in definition order. `built` false means the next WithVariables call
// replaces `variables` with Defaults(); RebuildEnvironment clears it to force that.
struct Environment {
    std::mutex lock;
    bool built = false;
    std::vector<std::pair<std::wstring, std::wstring>> variables;
};

// The environment of the calling thread's process.
Environment& Env() {
    // ProcessLocal gives each process context its own Environment, and threads without a context
    // share the first process's one.
    return *ProcessLocal<Environment>();
}

// LocalSystem gets C:\Windows\TEMP for TEMP and TMP, and other accounts get
// <profile>\AppData\Local\Temp. The profile, account and user name are read from the calling
// thread's account at build time.
std::vector<std::pair<std::wstring, std::wstring>> Defaults() {
    const std::wstring profile = sim::CurrentProfileFolder();
    const bool system = sim::CurrentAccount() == sim::Account::LocalSystem;
    const std::wstring local = profile + L"\\AppData\\Local";
    const std::wstring temp = system ? L"C:\\Windows\\TEMP" : local + L"\\Temp";
    // A 32-bit process (under WOW64) gets the 32-bit program folders and processor, as Windows gives it.
    const bool wow64 = CurrentProcessIsWow64();
    const std::wstring programFiles = wow64 ? L"C:\\Program Files (x86)" : L"C:\\Program Files";
    std::vector<std::pair<std::wstring, std::wstring>> variables = {
        {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
        {L"APPDATA", profile + L"\\AppData\\Roaming"},
        {L"CommonProgramFiles", programFiles + L"\\Common Files"},
        {L"CommonProgramFiles(x86)", L"C:\\Program Files (x86)\\Common Files"},
        {L"CommonProgramW6432", L"C:\\Program Files\\Common Files"},
        {L"COMPUTERNAME", L"QV-NOTEBOOK"},
        {L"LOCALAPPDATA", local},
        {L"OS", L"Windows_NT"},
        {L"Path", L"C:\\Windows\\system32;C:\\Windows"},
        {L"PROCESSOR_ARCHITECTURE", wow64 ? L"x86" : L"AMD64"},
        {L"ProgramData", L"C:\\ProgramData"},
        {L"ProgramFiles", programFiles},
        {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
        {L"ProgramW6432", L"C:\\Program Files"},
        {L"SystemDrive", L"C:"},
        {L"SystemRoot", L"C:\\Windows"},
        {L"TEMP", temp},
        {L"TMP", temp},
        {L"USERNAME", sim::CurrentUserName()},
        {L"USERPROFILE", profile},
        {L"windir", L"C:\\Windows"},
    };
    // Under WOW64, PROCESSOR_ARCHITEW6432=AMD64 is inserted right after PROCESSOR_ARCHITECTURE, so
    // a snapshot lists the two side by side.
    if (wow64) {
        auto at = std::find_if(variables.begin(), variables.end(),
                               [](const auto& v) { return v.first == L"PROCESSOR_ARCHITECTURE"; });
        variables.insert(at + 1, {L"PROCESSOR_ARCHITEW6432", L"AMD64"});
    }
    return variables;
}

// Runs `f` on the variables (built on first use), under the lock.
template <class F> auto WithVariables(F f) {
    // The built flag is checked under the lock, but Defaults() runs without it. The second check
    // below keeps whichever set was stored first if another thread built one meanwhile, and
    // `fresh` is then discarded.
    auto defaults = [] {
        auto& e = Env();
        std::lock_guard guard(e.lock);
        return !e.built;
    }();
    std::vector<std::pair<std::wstring, std::wstring>> fresh;
    if (defaults)
        fresh = Defaults(); // outside the lock: it asks the account
    auto& e = Env();
    std::lock_guard guard(e.lock);
    if (!e.built) {
        e.variables = std::move(fresh);
        e.built = true;
    }
    // `f` runs while the non-recursive mutex is held, so it must not reach EnvironmentValue,
    // EnvironmentSnapshot or RebuildEnvironment for the same process.
    return f(e.variables);
}

// Matches names regardless of case, so "path" finds "Path". Answers the first match, or end() when
// the name is absent.
auto FindVariable(std::vector<std::pair<std::wstring, std::wstring>>& variables, std::wstring_view name) {
    return std::find_if(variables.begin(), variables.end(),
                        [&](const auto& v) { return files::EqualNoCase(v.first, name); });
}

// Lines are only ever appended. Growing a deque at its end leaves existing elements in place, so
// pointers already handed out by GetCommandLineW keep pointing at live text.
struct CommandLineState {
    std::mutex lock;
    std::deque<std::wstring> lines; // earlier answers stay valid
};

CommandLineState& CommandLines() {
    static CommandLineState* state = new CommandLineState;
    return *state;
}

std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled plus one to escape the quote: a\"b gives three
        // backslashes and then the quote, and elsewhere the count stays as it was.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// A non-empty value of the variable named by sim::kCommandLineVariable wins and is read as UTF-8.
// Otherwise the line is the quoted Windows path of the program followed by the host process's own
// arguments.
std::wstring BuildCommandLine() {
    if (const char* env = std::getenv(sim::kCommandLineVariable); env && *env)
        return files::FromUtf8(env);
    std::wstring line = L"\"" + ProgramWindowsPath() + L"\"";
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream parts(all);
    std::string arg;
    bool first = true;
    // /proc/self/cmdline separates arguments with NUL bytes. The first part is the host's own
    // program name, which the Windows path above replaces.
    while (std::getline(parts, arg, '\0')) {
        if (first) {
            first = false;
            continue;
        }
        line += L" " + QuoteArgument(files::FromUtf8(arg));
    }
    return line;
}

// Allocated once and never freed. Reads and writes go through g_sessionLookupLock.
std::function<std::optional<DWORD>(DWORD)>& SessionLookup() {
    static auto* lookup = new std::function<std::optional<DWORD>(DWORD)>;
    return *lookup;
}
std::mutex g_sessionLookupLock;

// Each machine reset drops the environment of the process that the resetting thread belongs to.
[[maybe_unused]] const bool registered = [] {
    sim::detail::OnMachineReset([] { RebuildEnvironment(); });
    return true;
}();

} // namespace

// The next use rebuilds from the current account's defaults, so values set through
// SetEnvironmentVariableW are lost.
void RebuildEnvironment() {
    auto& e = Env();
    std::lock_guard guard(e.lock);
    e.built = false;
    e.variables.clear();
}

// Answers a copy of the value. An empty value is distinct from nullopt, which means the variable
// is not defined.
std::optional<std::wstring> EnvironmentValue(const std::wstring& name) {
    return WithVariables([&](auto& variables) -> std::optional<std::wstring> {
        auto it = FindVariable(variables, name);
        if (it == variables.end())
            return std::nullopt;
        return it->second;
    });
}

// The copy is taken under the lock, so it is a consistent view even while other threads set
// variables.
std::vector<std::pair<std::wstring, std::wstring>> EnvironmentSnapshot() {
    return WithVariables([](auto& variables) { return variables; });
}

// Replaces any earlier lookup. An empty function leaves every other process unknown to
// ProcessIdToSessionId.
void SetProcessSessionLookup(std::function<std::optional<DWORD>(DWORD)> lookup) {
    std::lock_guard guard(g_sessionLookupLock);
    SessionLookup() = std::move(lookup);
}

} // namespace qvp

namespace sim {
// Each call adds a newer line, and GetCommandLineW answers the latest one to threads without a
// process context.
void SetCommandLine(const std::wstring& commandLine) {
    auto& c = qvp::CommandLines();
    std::lock_guard guard(c.lock);
    c.lines.push_back(commandLine);
}
} // namespace sim

using namespace qvp;

// On success, answers the length without the terminator. When the buffer is null or too small,
// answers the size needed including the terminator: a value "C:" with nSize 2 answers 3 and copies
// nothing.
extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto value = EnvironmentValue(lpName);
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    if (!lpBuffer || nSize <= value->size())
        return static_cast<DWORD>(value->size() + 1);
    std::copy(value->begin(), value->end(), lpBuffer);
    lpBuffer[value->size()] = 0;
    // An empty value answers 0 like a failure, so the last error is set to ERROR_SUCCESS to tell
    // it apart from ERROR_ENVVAR_NOT_FOUND.
    if (value->empty())
        SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value->size());
}

// Rejects an empty name or an '=' after the first character; a leading '=' is accepted because the
// search starts at index 1. A null value deletes the variable, and a new name is appended at the
// end.
extern "C" BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    if (!lpName || !*lpName || std::wstring_view(lpName).find(L'=', 1) != std::wstring_view::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WithVariables([&](auto& variables) {
        auto it = FindVariable(variables, lpName);
        if (!lpValue) {
            if (it != variables.end())
                variables.erase(it);
        } else if (it != variables.end()) {
            // An existing variable keeps the spelling of its stored name; only the value changes.
            it->second = lpValue;
        } else {
            variables.emplace_back(lpName, lpValue);
        }
        return 0;
    });
    return TRUE;
}

namespace qvp {
namespace {

// Replaces each %name% by what `lookup` answers for the name; an unknown name stays as it is.
template <class Lookup> std::wstring Expand(std::wstring_view src, Lookup lookup) {
    // Scans src left to right, copying text and substituting each %name% pair.
    std::wstring out;
    for (std::size_t i = 0; i < src.size();) {
        std::size_t end = src[i] == L'%' ? src.find(L'%', i + 1) : std::wstring_view::npos;
        // A '%' with no closing partner is copied as is, and "%%" is copied as both characters
        // with scanning resumed after them.
        if (end == std::wstring_view::npos || end == i + 1) {
            std::size_t next = end == i + 1 ? end + 1 : i + 1;
            out.append(src.substr(i, next - i));
            i = next;
            continue;
        }
        // An unknown name keeps its text and scanning resumes after the closing '%': with "a"
        // unknown, "%a%b%" stays "%a%b%".
        if (auto value = lookup(std::wstring(src.substr(i + 1, end - i - 1))))
            out += *value;
        else
            out.append(src.substr(i, end - i + 1));
        i = end + 1;
    }
    return out;
}

} // namespace

// The four names listed always answer their 64-bit values. PROCESSOR_ARCHITEW6432 answers nothing,
// so %PROCESSOR_ARCHITEW6432% stays unexpanded. Every other name comes from the calling process's
// environment.
std::wstring ExpandAsNativeProcess(std::wstring_view text) {
    // The values a 64-bit process has where a 32-bit one's differ (none: the variable is not set).
    static const std::pair<const wchar_t*, const wchar_t*> kNative[] = {
        {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
        {L"PROCESSOR_ARCHITECTURE", L"AMD64"},
        {L"PROCESSOR_ARCHITEW6432", nullptr},
        {L"ProgramFiles", L"C:\\Program Files"},
    };
    return Expand(text, [](const std::wstring& name) -> std::optional<std::wstring> {
        for (const auto& [native, value] : kNative)
            if (files::EqualNoCase(name, native))
                return value ? std::optional<std::wstring>(value) : std::nullopt;
        return EnvironmentValue(name);
    });
}

} // namespace qvp

// An injected fault is checked before anything else. Both success and a short buffer answer the
// size including the terminator: "%OS%" expands to "Windows_NT" and answers 11, and with nSize 10
// it fails with ERROR_INSUFFICIENT_BUFFER and still answers 11.
extern "C" DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (auto code = sim::detail::Fault("ExpandEnvironmentStringsW")) {
        SetLastError(*code);
        return 0;
    }
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring out = Expand(lpSrc, EnvironmentValue);
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (!lpDst || nSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return needed;
    }
    std::copy(out.begin(), out.end(), lpDst);
    lpDst[out.size()] = 0;
    return needed;
}

// Threads of a started process get their context's line. First-process threads get the latest
// SetCommandLine, or else a line built once.
extern "C" LPWSTR WINAPI GetCommandLineW() {
    if (auto process = CurrentProcess())
        return const_cast<LPWSTR>(process->CommandLine().c_str());
    auto& c = CommandLines();
    {
        std::lock_guard guard(c.lock);
        if (!c.lines.empty())
            return c.lines.back().data();
    }
    // Two threads may both build a line. The recheck under the lock stores only the first, so
    // every caller gets the same pointer.
    std::wstring line = BuildCommandLine(); // outside the lock: asks for the program's name
    std::lock_guard guard(c.lock);
    if (c.lines.empty())
        c.lines.push_back(std::move(line));
    return c.lines.back().data();
}

// A null or empty line yields one argument, the program's Windows path. The program name ignores
// backslash rules: it runs up to the next quote when it starts with one, else up to a blank.
extern "C" LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
    if (!pNumArgs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> args;
    if (!lpCmdLine || !*lpCmdLine) {
        args.push_back(ProgramWindowsPath());
    } else {
        std::wstring_view line = lpCmdLine;
        std::size_t i = 0;
        // The program name: up to the next quote when it starts with one, else up to a blank.
        std::wstring program;
        if (line[0] == L'"') {
            std::size_t end = line.find(L'"', 1);
            program = line.substr(1, end == std::wstring_view::npos ? std::wstring_view::npos : end - 1);
            i = end == std::wstring_view::npos ? line.size() : end + 1;
        } else {
            while (i < line.size() && line[i] != L' ' && line[i] != L'\t')
                program += line[i++];
        }
        args.push_back(program);
        for (;;) {
            while (i < line.size() && (line[i] == L' ' || line[i] == L'\t'))
                ++i;
            if (i >= line.size())
                break;
            std::wstring arg;
            bool quoted = false;
            while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
                // 2n backslashes before a quote give n backslashes, and the quote toggles quoting.
                // 2n+1 give n backslashes and a literal quote, so a\\\"b gives a\"b. Backslashes
                // not before a quote are kept as they are.
                if (line[i] == L'\\') {
                    std::size_t count = 0;
                    while (i < line.size() && line[i] == L'\\') {
                        ++count;
                        ++i;
                    }
                    if (i < line.size() && line[i] == L'"') {
                        arg.append(count / 2, L'\\');
                        if (count % 2) {
                            arg += L'"';
                            ++i;
                        }
                    } else {
                        arg.append(count, L'\\');
                    }
                } else if (line[i] == L'"') {
                    // Inside quotes, a doubled quote gives one literal quote and quoting goes on.
                    if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                        arg += L'"';
                        i += 2;
                    } else {
                        quoted = !quoted;
                        ++i;
                    }
                } else {
                    arg += line[i++];
                }
            }
            args.push_back(arg);
        }
    }
    // One LocalAlloc block holds the pointer array, ending in a null pointer, followed by the
    // strings, so a single LocalFree releases everything. With 8-byte pointers, "a" and "bc" need
    // 24 + 5*2 bytes.
    std::size_t chars = 0;
    for (const auto& a : args)
        chars += a.size() + 1;
    std::size_t pointerBytes = (args.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, pointerBytes + chars * sizeof(WCHAR)));
    // On failure the last error is what LocalAlloc set, and *pNumArgs is left untouched.
    if (!block)
        return nullptr;
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + pointerBytes);
    for (std::size_t k = 0; k < args.size(); ++k) {
        argv[k] = text;
        std::copy(args[k].begin(), args[k].end(), text);
        text[args[k].size()] = 0;
        text += args[k].size() + 1;
    }
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
}

// The calling process's own id answers the current session. Other ids are asked of the registered
// lookup, which is copied under the lock and called outside it; no lookup, or no answer from it,
// fails with ERROR_INVALID_PARAMETER.
extern "C" BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    if (!pSessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwProcessId == sim::CurrentProcessId()) {
        *pSessionId = sim::CurrentSessionId();
        return TRUE;
    }
    std::function<std::optional<DWORD>(DWORD)> lookup;
    {
        std::lock_guard guard(g_sessionLookupLock);
        lookup = SessionLookup();
    }
    if (lookup) {
        if (auto session = lookup(dwProcessId)) {
            *pSessionId = *session;
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
