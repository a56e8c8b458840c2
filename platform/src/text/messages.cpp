// System message texts for FormatMessageW.
#include <windows.h>

#include "text/alloc.h"

#include <cstring>
#include <cwchar>

namespace {

// Pairs a code with its text; FindMessage scans kMessages in order.
struct Message {
    DWORD id;
    const wchar_t* text;
};

// English texts of the system message table, as Windows words them.
constexpr Message kMessages[] = {
    {0, L"The operation completed successfully.\r\n"},
    {1, L"Incorrect function.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {4, L"The system cannot open the file.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {13, L"The data is invalid.\r\n"},
    {14, L"Not enough memory resources are available to complete this operation.\r\n"},
    {18, L"There are no more files.\r\n"},
    {31, L"A device attached to the system is not functioning.\r\n"},
    {32, L"The process cannot access the file because it is being used by another process.\r\n"},
    {50, L"The request is not supported.\r\n"},
    {80, L"The file exists.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {109, L"The pipe has been ended.\r\n"},
    {120, L"This function is not supported on this system.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {123, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, L"The specified module could not be found.\r\n"},
    {127, L"The specified procedure could not be found.\r\n"},
    {183, L"Cannot create a file when that file already exists.\r\n"},
    {231, L"All pipe instances are busy.\r\n"},
    {232, L"The pipe is being closed.\r\n"},
    {234, L"More data is available.\r\n"},
    {258, L"The wait operation timed out.\r\n"},
    {259, L"No more data is available.\r\n"},
    {995,
     L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, L"Overlapped I/O operation is in progress.\r\n"},
    {1004, L"Invalid flags.\r\n"},
    {1056, L"An instance of the service is already running.\r\n"},
    {1060, L"The specified service does not exist as an installed service.\r\n"},
    {1062, L"The service has not been started.\r\n"},
    {1113, L"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1168, L"Element not found.\r\n"},
    {1460, L"This operation returned because the timeout period expired.\r\n"},
    {0x80004001, L"Not implemented\r\n"},
    {0x80004002, L"No such interface supported\r\n"},
    {0x80004003, L"Invalid pointer\r\n"},
    {0x80004004, L"Operation aborted\r\n"},
    {0x80004005, L"Unspecified error\r\n"},
    {0x8000FFFF, L"Catastrophic failure\r\n"},
    {0x80010106, L"Cannot change thread mode after it is set.\r\n"},
    {0x80020009, L"Exception occurred.\r\n"},
    {0x80040154, L"Class not registered\r\n"},
    {0x800401F0, L"CoInitialize has not been called.\r\n"},
    {0x800401F3, L"Invalid class string\r\n"},
};

// A linear search. For example, 0x80070005 has no entry of its own, so it falls to code 5, "Access
// is denied.". The recursion goes only one level deep, because a code below 0x10000 cannot match
// the mask again.
const wchar_t* FindMessage(DWORD id) {
    for (const Message& m : kMessages)
        if (m.id == id)
            return m.text;
    // An HRESULT of FACILITY_WIN32 carries the text of its Win32 code.
    if ((id & 0xFFFF0000u) == 0x80070000u)
        return FindMessage(id & 0xFFFFu);
    return nullptr;
}

// Accepts language 0, a neutral primary language, or any English one. Only the primary language of
// the low word is checked.
bool KnownLanguage(DWORD language) {
    WORD primary = PRIMARYLANGID(LANGIDFROMLCID(language));
    return language == 0 || primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

} // namespace

extern "C" DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    (void)lpSource;
    (void)Arguments;
    // Only system messages are kept on this machine; their texts have no inserts.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ||
        (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!KnownLanguage(dwLanguageId)) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }
    // A code without a text, either directly or through its Win32 part, sets
    // ERROR_MR_MID_NOT_FOUND.
    const wchar_t* text = FindMessage(dwMessageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    size_t length = std::wcslen(text);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer actually points to an LPWSTR, and the new
    // block's address is copied into it. nSize then acts as a minimum size in characters.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // For example, a 19-character text with nSize 0 allocates 20 characters, while nSize 64
        // allocates 64.
        size_t chars = length + 1 > nSize ? length + 1 : nSize;
        auto* memory = static_cast<wchar_t*>(qvp::TextLocalAlloc(chars * sizeof(wchar_t)));
        if (!memory) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::wmemcpy(memory, text, length + 1);
        std::memcpy(lpBuffer, &memory, sizeof memory);
        // The answer counts characters without the terminator and includes the trailing "\r\n".
        return static_cast<DWORD>(length);
    }
    // The caller's buffer needs length + 1 characters. "Access is denied.\r\n" has 19, so nSize
    // must be at least 20; otherwise nothing is written.
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(lpBuffer, text, length + 1);
    return static_cast<DWORD>(length);
}
