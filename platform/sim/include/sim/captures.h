// What the machine's event log, debugger and console saw, for tests to read. The event log and the
// debugger output are kept in the machine folder and so include what other processes of the machine
// wrote; the console output is this process's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct EventLogEntry {
    std::uint32_t processId = 0;
    std::wstring source;    // the name given to RegisterEventSourceW
    std::uint16_t type = 0; // EVENTLOG_ERROR_TYPE ...
    std::uint16_t category = 0;
    std::uint32_t eventId = 0;
    std::vector<std::wstring> strings;
    std::vector<std::uint8_t> data;
};

// Every entry reported on this machine, oldest first.
std::vector<EventLogEntry> EventLogEntries();

// The text of every OutputDebugString call on this machine, oldest first, as passed (with its line end).
std::vector<std::wstring> DebuggerOutput();

// Everything this process wrote to its console (standard output and standard error) since the machine
// was created, as written.
std::wstring ConsoleOutput();

// A write to a console by a process that has none (a service's process): what it wrote went nowhere. A
// process's first such write is kept, for every process of the machine, oldest first.
struct DroppedConsoleWrite {
    std::uint32_t processId = 0;
    std::wstring program; // the file name of the process's program
};
std::vector<DroppedConsoleWrite> DroppedConsoleWrites();

// Count of event sources registered and not yet deregistered in this process.
std::size_t OpenEventSourceCount();

} // namespace sim
