// The event log: entries of every process of the machine, appended to one file in the machine folder.
#include "diag/record_text.h"

#include <sim/captures.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>

#include <unistd.h>

#include <map>
#include <mutex>

namespace qvp::diag {
namespace {

std::filesystem::path EventLogFile() {
    return sim::MachineDir() / "eventlog" / "application.txt";
}

// Maps each open event source handle to its name; next is the value the next registration hands
// out, stepped by 4, and values are never reused.
struct Sources {
    std::mutex lock;
    std::map<UINT_PTR, std::wstring> names;
    UINT_PTR next = 0x60000000;
};

Sources& TheSources() {
    // An event source handle belongs to the process: it stays usable when the process switches machines
    // (a log made during static initialisation writes to the machine of the test that runs later).
    static Sources* sources = new Sources; // used from static destructors of other modules
    return *sources;
}

// Null, empty, "." or "localhost" count as this computer, with or without two leading backslashes;
// for example "\\." becomes "." and matches, while "LOCALHOST" does not, since the comparison is
// case-sensitive.
bool IsLocalComputer(LPCWSTR server) {
    if (!server || !*server)
        return true;
    std::wstring name(server);
    if (name.rfind(L"\\\\", 0) == 0)
        name.erase(0, 2);
    return name == L"." || name == L"localhost";
}

} // namespace
} // namespace qvp::diag

using namespace qvp::diag;

namespace sim {

// A record holds E, process id, source, type, category, event id, hex data, string count and that
// many strings, so a count of 2 needs exactly 10 fields; a non-numeric field makes stoul throw,
// and that, a bad escape or hex token, or a wrong field count skips the record.
std::vector<EventLogEntry> EventLogEntries() {
    std::vector<EventLogEntry> entries;
    for (auto& line : ReadRecords(EventLogFile())) {
        auto parts = SplitRecord(line);
        if (parts.size() < 9 || parts[0] != "E")
            continue;
        try {
            EventLogEntry entry;
            entry.processId = static_cast<std::uint32_t>(std::stoul(std::string(parts[1])));
            auto source = UnescapeToken(parts[2]);
            entry.type = static_cast<std::uint16_t>(std::stoul(std::string(parts[3])));
            entry.category = static_cast<std::uint16_t>(std::stoul(std::string(parts[4])));
            entry.eventId = static_cast<std::uint32_t>(std::stoul(std::string(parts[5])));
            auto data = UnhexToken(parts[6]);
            auto count = std::stoul(std::string(parts[7]));
            if (!source || !data || parts.size() != 8 + count)
                continue;
            entry.source = std::move(*source);
            entry.data.assign(data->begin(), data->end());
            bool ok = true;
            for (std::size_t i = 0; i < count && ok; ++i) {
                auto text = UnescapeToken(parts[8 + i]);
                ok = text.has_value();
                if (ok)
                    entry.strings.push_back(std::move(*text));
            }
            if (ok)
                entries.push_back(std::move(entry));
        } catch (...) {
            continue; // a damaged record
        }
    }
    return entries;
}

// Counts sources registered and not yet deregistered, across every machine the process has used.
std::size_t OpenEventSourceCount() {
    auto& s = TheSources();
    std::lock_guard guard(s.lock);
    return s.names.size();
}

} // namespace sim

extern "C" {

// Each call hands out a new handle, even for a name already registered; the injected fault is
// checked before the server and the name.
HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    if (auto code = sim::detail::Fault("RegisterEventSourceW")) {
        SetLastError(*code);
        return nullptr;
    }
    if (!IsLocalComputer(lpUNCServerName)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (!lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& s = TheSources();
    std::lock_guard guard(s.lock);
    UINT_PTR value = s.next;
    s.next += 4;
    s.names.emplace(value, lpSourceName);
    return reinterpret_cast<HANDLE>(value);
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
    auto& s = TheSources();
    std::lock_guard guard(s.lock);
    // An unknown handle, including one already deregistered, fails.
    if (!s.names.erase(reinterpret_cast<UINT_PTR>(hEventLog))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
    if (auto code = sim::detail::Fault("ReportEventW")) {
        SetLastError(*code);
        return FALSE;
    }
    // The name is copied under the lock so the record is built and written after releasing it.
    std::wstring source;
    {
        auto& s = TheSources();
        std::lock_guard guard(s.lock);
        auto it = s.names.find(reinterpret_cast<UINT_PTR>(hEventLog));
        if (it == s.names.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        source = it->second;
    }
    // These checks come after the handle lookup, so a bad handle is reported before a bad pointer.
    if ((wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string record = "E " + std::to_string(sim::CurrentProcessId()) + ' ' + EscapeToken(source) + ' ' +
                         std::to_string(wType) + ' ' + std::to_string(wCategory) + ' ' +
                         std::to_string(dwEventID) + ' ' + HexToken(lpRawData, dwDataSize) + ' ' +
                         std::to_string(wNumStrings);
    for (WORD i = 0; i < wNumStrings; ++i)
        record += ' ' + EscapeToken(lpStrings[i] ? std::wstring_view(lpStrings[i]) : std::wstring_view());
    // A failed append is reported as ERROR_WRITE_FAULT.
    if (!AppendRecord(EventLogFile(), record)) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
