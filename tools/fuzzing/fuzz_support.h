// Support of the fuzz targets: one simulated machine for the whole run (a fuzz target is one process that
// runs input after input), the input split into parts, and texts made from bytes.
#pragma once

#include <sim/machine.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace qvfuzz {

// The machine of the run, made on first use in a fresh folder that goes when the run ends (what the run set
// up after it, such as a started event source, ends before it).
inline sim::TestMachine& Machine() {
    static sim::TestMachine machine;
    return machine;
}

// Has the log's writer thread write out what an input logged and end, so no thread is still at work on an
// input when the next one begins (the leak check after an input counts the allocations of every thread).
template <class Log> void SettleLog(Log& log) {
    log.FlushQueuedWrites();
}

// The host threads of the run's process (each thread of the machine runs on one of its own).
inline std::size_t HostThreadCount() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

// Waits, at most `limit`, until the process has no more than `count` host threads; answers whether it came to
// that. A thread of the machine has ended for its waiters before its host thread has freed its start record
// and its thread-local objects: an input that started threads is done only once those frees are done too, or
// libFuzzer sees it allocate more than it freed and runs it again, with a leak check, every time.
inline bool WaitForHostThreads(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (HostThreadCount() > count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Reads an input from the front: numbers, parts of text that a byte 0xFF ends (no UTF-8 text holds one),
// parts of bytes after their length (one byte), and the rest.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint32_t Dword() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return value;
    }
    std::vector<std::uint8_t> Part() {
        std::size_t end = m_at;
        while (end < m_size && m_data[end] != 0xFF)
            ++end;
        std::vector<std::uint8_t> part(m_data + m_at, m_data + end);
        m_at = end < m_size ? end + 1 : end;
        return part;
    }
    std::vector<std::uint8_t> Sized() {
        const std::size_t length = std::min<std::size_t>(Byte(), m_size - m_at);
        std::vector<std::uint8_t> part(m_data + m_at, m_data + m_at + length);
        m_at += length;
        return part;
    }
    std::vector<std::uint8_t> Rest() {
        std::vector<std::uint8_t> rest(m_data + m_at, m_data + m_size);
        m_at = m_size;
        return rest;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// A wide text from UTF-8 bytes (a byte that starts no character becomes U+FFFD), as a document or query
// arrives as text.
inline std::wstring WideFromUtf8(std::string_view bytes) {
    std::wstring text;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 4;
        if (extra == 4 || i + extra >= bytes.size() + (extra ? 0 : 1)) {
            text.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        std::uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        bool ok = true;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(bytes[i + k]);
            ok = ok && (n >> 6) == 2;
            c = (c << 6) | (n & 0x3F);
        }
        if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0) {
            text.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        text.push_back(static_cast<wchar_t>(c));
        i += extra + 1;
    }
    return text;
}

inline std::wstring WideFromUtf8(const std::vector<std::uint8_t>& bytes) {
    return WideFromUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace qvfuzz
