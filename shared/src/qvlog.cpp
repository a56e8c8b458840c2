/*
 * Reads logging policy from the registry, formats text, and runs CqvLog, which sends each entry to
 * a set of sinks it owns. CreateLog masks the requested sink types and lets a LoggingType policy
 * value replace them. It then creates the sinks and hands them to the constructor, which merges
 * their level bounds into the log's own and picks a file sink for timing reports. Write and
 * WriteMessage filter by those bounds, format the text, and pass one LogData to each sink whose
 * range covers the level, keeping the caller's last error. Report flushes the queued file writer
 * and then writes the timing statistics to the file sink.
 */
#include "qvlog.h"

#include "qvLogListener.h"
#include "qvLogListenerFile.h"
#include "qvLogTiming.h"

#include <cstdarg>
#include <vector>

namespace Qv::Shared {

namespace {

// Policy values live under HKLM, below this root plus the product name, with an optional subkey
// named after the module's base name.
constexpr wchar_t kPolicyRoot[] = L"Software\\Policies\\Morvane\\";
constexpr size_t kModuleNameChars = 520;
constexpr size_t kRegStringChars = 128;  // a 256-byte value of 2-byte characters
constexpr size_t kLoggingTypeChars = 64; // a 128-byte buffer: 63 characters and the terminator

} // namespace

// Null or empty formats and counting failures give an empty string.
std::wstring FormatStringV(const wchar_t* format, va_list args) {
    if (format == nullptr || *format == L'\0')
        return {};
    va_list counting;
    // _vscwprintf uses up its va_list, so it counts on a copy and the original stays usable for
    // the real formatting.
    va_copy(counting, args);
    int length = _vscwprintf(format, counting);
    va_end(counting);
    if (length <= 0)
        return {};
    // One extra slot holds the terminator, which the resize drops again; "%d" with 42 gives a
    // length of 2, a buffer of 3, and the result "42".
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    _vsnwprintf_s(text.data(), text.size(), _TRUNCATE, format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

std::wstring FormatString(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatStringV(format, args);
    va_end(args);
    return text;
}

// Looks up the module that contains this function, which may be a DLL rather than the process
// executable; if that lookup fails, the null handle makes GetModuleFileNameW report the
// executable.
bool GetAppPathAndBaseName(std::wstring& path, std::wstring& baseName) {
    path.clear();
    baseName.clear();
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&GetAppPathAndBaseName), &hModule))
        hModule = nullptr;
    std::vector<WCHAR> buffer(kModuleNameChars, L'\0');
    DWORD length = GetModuleFileNameW(hModule, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A length equal to the buffer size means the path was cut off, so it is treated as a failure
    // rather than a shortened path.
    if (length == 0 || length >= buffer.size())
        return false;
    path.assign(buffer.data(), length);
    size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos)
        return false;
    std::wstring name = path.substr(slash + 1);
    size_t dot = name.find_last_of(L'.');
    // Only the last extension is removed: "C:\Apps\a.b.exe" gives the base name "a.b", and a name
    // without a dot is kept whole.
    baseName = dot == std::wstring::npos ? name : name.substr(0, dot);
    return true;
}

std::wstring GetProductName(const std::wstring& fileName) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(fileName.c_str(), &handle);
    if (size == 0)
        return {};
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(fileName.c_str(), 0, size, block.data()))
        return {};
    // Two language and code-page blocks are tried in order; the first non-empty product name wins.
    for (const wchar_t* query :
         {L"\\StringFileInfo\\040904E4\\ProductName", L"\\StringFileInfo\\040904B0\\ProductName"}) {
        LPVOID value = nullptr;
        UINT chars = 0;
        if (VerQueryValueW(block.data(), query, &value, &chars) && value != nullptr && chars > 0) {
            std::wstring text(static_cast<const wchar_t*>(value), chars);
            // The reported count may include the terminator, so the text is cut at its first null
            // character.
            text.resize(wcsnlen(text.c_str(), text.size()));
            if (!text.empty())
                return text;
        }
    }
    return {};
}

// Both handles are reset to null, so a second Close, or a reuse of the struct, does not close them
// again.
void PolicyKeys::Close() {
    if (app != nullptr)
        RegCloseKey(app);
    if (product != nullptr)
        RegCloseKey(product);
    app = nullptr;
    product = nullptr;
}

void OpenPolicyKeys(const wchar_t* productOverride, PolicyKeys& keys) {
    keys.Close();
    std::wstring path;
    std::wstring baseName;
    // The result is not checked; on failure both strings stay empty, and then only an override can
    // supply a product name.
    GetAppPathAndBaseName(path, baseName);
    std::wstring productName = productOverride != nullptr && *productOverride != L'\0'
                                   ? std::wstring(productOverride)
                                   : GetProductName(path);
    // Without a product name, or when the product key cannot be opened, both keys stay null, and
    // every reader below then returns false.
    if (productName.empty())
        return;
    std::wstring productKey = kPolicyRoot + productName;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, productKey.c_str(), 0, KEY_READ, &keys.product) != ERROR_SUCCESS) {
        keys.product = nullptr;
        return;
    }
    // The app key is optional: a product key can be open while app stays null.
    if (!baseName.empty() &&
        RegOpenKeyExW(keys.product, baseName.c_str(), 0, KEY_READ, &keys.app) != ERROR_SUCCESS)
        keys.app = nullptr;
}

namespace {

// Reads a REG_SZ (or REG_EXPAND_SZ when allowed) into a buffer of `maxChars` characters. The text must end
// inside the buffer: a value too long to be terminated there counts as absent.
bool ReadRegText(HKEY key, const wchar_t* valueName, std::wstring& text, size_t maxChars, bool allowExpand) {
    text.clear();
    if (key == nullptr || maxChars == 0)
        return false;
    std::vector<WCHAR> buffer(maxChars, L'\0');
    DWORD type = REG_NONE;
    // The size is given in bytes and is rewritten with the size of the stored data.
    DWORD bytes = static_cast<DWORD>(maxChars * sizeof(WCHAR));
    LONG result =
        RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &bytes);
    if (result != ERROR_SUCCESS || !(type == REG_SZ || (allowExpand && type == REG_EXPAND_SZ)))
        return false;
    // The terminator is searched for only within the bytes actually returned. With maxChars 64, a
    // value that fills all 64 characters with no null gives a length of 64 and is rejected.
    size_t chars = std::min<size_t>(bytes / sizeof(WCHAR), maxChars);
    size_t length = wcsnlen(buffer.data(), chars);
    if (length >= maxChars)
        return false;
    text.assign(buffer.data(), length);
    return true;
}

} // namespace

bool ReadRegString(HKEY key, const wchar_t* valueName, std::wstring& text, size_t maxChars) {
    // Unlike ReadLoggingType, this treats an empty string as absent.
    return ReadRegText(key, valueName, text, maxChars, false) && !text.empty();
}

bool ReadRegString(HKEY key, const wchar_t* valueName, std::wstring& text) {
    return ReadRegString(key, valueName, text, kRegStringChars);
}

// Only a REG_DWORD of exactly four bytes is accepted; on any failure, value keeps what it held.
bool ReadRegDword(HKEY key, const wchar_t* valueName, DWORD& value) {
    if (key == nullptr)
        return false;
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD bytes = sizeof(data);
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof(data))
        return false;
    value = data;
    return true;
}

namespace {

// Reads "LoggingType" from the app key, else the product key. An empty text in the app key counts as
// present (the product key is then not read).
bool ReadLoggingType(const PolicyKeys& keys, std::wstring& text) {
    for (HKEY key : {keys.app, keys.product}) {
        if (ReadRegText(key, L"LoggingType", text, kLoggingTypeChars, true)) {
            // Upper-casing lets the keyword search in CreateLog ignore case.
            for (auto& c : text)
                c = static_cast<wchar_t>(towupper(c));
            return true;
        }
    }
    return false;
}

} // namespace

CqvLog* CqvLog::CreateLog(LogLevel level, uint32_t listenerTypes) {
    // Bits other than the five sink types are dropped.
    listenerTypes &= EVENT | DEBUG | QUEUED_FILE | FILE | CONSOLE;
    // A queued file sink replaces a plain one, so at most one file sink is created for the
    // request.
    if ((listenerTypes & QUEUED_FILE) && (listenerTypes & FILE))
        listenerTypes &= ~static_cast<uint32_t>(FILE);

    {
        PolicyKeys keys;
        OpenPolicyKeys(nullptr, keys);
        std::wstring loggingType;
        // The policy replaces the request only when it names at least one sink type. "event,debug"
        // becomes EVENT|DEBUG. The policy can never choose QUEUED_FILE, and "QUEUED_FILE" itself
        // matches "FILE", so the policy yields a plain file sink.
        if (ReadLoggingType(keys, loggingType) && !loggingType.empty()) {
            uint32_t found = 0;
            if (loggingType.find(L"EVENT") != std::wstring::npos)
                found |= EVENT;
            if (loggingType.find(L"FILE") != std::wstring::npos)
                found |= FILE;
            if (loggingType.find(L"CONSOLE") != std::wstring::npos)
                found |= CONSOLE;
            if (loggingType.find(L"DEBUG") != std::wstring::npos)
                found |= DEBUG;
            if (found != 0)
                listenerTypes = found;
        }
    }

    // At most four types can be set here, because FILE and QUEUED_FILE are never set together.
    CqvLogListener* listeners[kMaxListeners] = {};
    int32_t count = 0;
    if (listenerTypes & EVENT)
        listeners[count++] = new CqvLogListenerEvent(level);
    if (listenerTypes & FILE)
        listeners[count++] = new CqvLogListenerFile(false, level);
    if (listenerTypes & QUEUED_FILE)
        listeners[count++] = new CqvLogListenerFile(true, level);
    if (listenerTypes & DEBUG)
        listeners[count++] = new CqvLogListenerDebug(level);
    if (listenerTypes & CONSOLE)
        listeners[count++] = new CqvLogListenerConsole(level);
    // Without validation a count of zero is accepted, giving a log that drops every write.
    return new CqvLog(listeners, count, false, kDefaultBufferLength);
}

CqvLog::CqvLog(CqvLogListener** ppListeners, int32_t nListenerCount, bool validate, uint64_t bufferLength)
    : m_bufferLength(bufferLength), m_listeners{}, m_listenerCount(0), m_lowerBound(Never),
      m_upperBound(Error), m_bTiming(0), m_pFileListener(nullptr),
      m_pStatistics(std::make_unique<CqvLogStatistics>()) {
    // These checks throw before any sink is stored.
    if (validate) {
        if (ppListeners == nullptr)
            throw CSharedException(L"Invalid parameter value. ppListeners is NULL.");
        if (nListenerCount <= 0)
            throw CSharedException(L"Invalid parameter value. nListenerCount <= 0.");
        if (nListenerCount > kMaxListeners)
            throw CSharedException(
                FormatString(L"Invalid parameter value. nListenerCount > %d.", kMaxListeners));
    }
    // Without validation, a null array or a negative count gives no sinks, and a count that is too
    // large is cut to kMaxListeners.
    if (ppListeners == nullptr || nListenerCount < 0)
        nListenerCount = 0;
    if (nListenerCount > kMaxListeners)
        nListenerCount = kMaxListeners;
    // The count includes slots whose sink is null; such slots stay empty and are skipped by
    // Dispatch.
    m_listenerCount = nListenerCount;
    for (int32_t i = 0; i < nListenerCount; ++i) {
        CqvLogListener* listener = ppListeners[i];
        if (listener == nullptr) {
            if (validate) {
                // A log that was not built takes over nothing: every sink stays the caller's.
                throw CSharedException(
                    FormatString(L"Invalid parameter value. pListenerList[%d] is NULL", i));
            }
            continue;
        }
        m_listeners[i] = listener;
        // The log's range starts as Never..Error and widens to cover every sink, so Write can
        // reject a level that no sink would take.
        m_lowerBound = std::min(m_lowerBound, listener->GetLowerBound());
        m_upperBound = std::max(m_upperBound, listener->GetUpperBound());
        // If several sinks write files, the last one is used for timing reports and flushing.
        if (listener->GetType() == QUEUED_FILE || listener->GetType() == FILE)
            m_pFileListener = listener;
    }
    // m_bTiming decides whether Report writes the statistics rows.
    if (m_pFileListener != nullptr && m_pFileListener->GetUpperBound() >= Diag &&
        m_pFileListener->GetLowerBound() < 7)
        m_bTiming = 1;
    if (m_bufferLength > kMaxBufferLength)
        m_bufferLength = kMaxBufferLength;
}

// The log owns its sinks and deletes each one; empty slots are left as they are.
CqvLog::~CqvLog() {
    for (auto*& listener : m_listeners) {
        delete listener;
        listener = nullptr;
    }
    m_pFileListener = nullptr;
    m_pStatistics.reset();
}

CqvLogListener* CqvLog::GetListener(int index) const {
    return index >= 0 && index < kMaxListeners ? m_listeners[index] : nullptr;
}

LogLevel CqvLog::LevelFromName(const wchar_t* name) {
    if (name == nullptr)
        return Information;
    if (_wcsicmp(name, L"Never") == 0)
        return Never;
    // The sinks' parser knows the same texts; it answers Never for the texts it does not know.
    LogLevel level = CqvLogListener::LevelFromString(name);
    // Never was already handled above, so a Never from the parser means the text is unknown, and
    // the default is Information.
    return level == Never ? Information : level;
}

void CqvLog::Write(LogLevel level, const char* function, const wchar_t* format, ...) {
    // The level filter runs before anything else, so filtered calls cost no formatting and do not
    // touch the last error.
    if (m_listenerCount < 1 || level < m_lowerBound || level > m_upperBound)
        return;
    // The caller's last error is restored after the sinks' system calls, so logging between a
    // failing call and its GetLastError changes nothing.
    DWORD lastError = GetLastError();
    try {
        std::wstring message;
        // A null or empty format, or a zero buffer length, still sends an entry with an empty
        // message.
        if (format != nullptr && *format != L'\0' && m_bufferLength > 0) {
            // The message is cut to m_bufferLength - 1 characters; with 512 that is at most 511.
            std::vector<WCHAR> buffer(static_cast<size_t>(m_bufferLength), L'\0');
            va_list args;
            va_start(args, format);
            _vsnwprintf_s(buffer.data(), buffer.size(), _TRUNCATE, format, args);
            va_end(args);
            message.assign(buffer.data());
        }
        Dispatch(level, function, std::move(message));
    } catch (...) {
    }
    SetLastError(lastError);
}

void CqvLog::WriteMessage(LogLevel level, const char* function, const wchar_t* message) {
    if (m_listenerCount < 1 || level < m_lowerBound || level > m_upperBound)
        return;
    DWORD lastError = GetLastError();
    try {
        Dispatch(level, function, message != nullptr ? std::wstring(message) : std::wstring());
    } catch (...) {
    }
    SetLastError(lastError);
}

void CqvLog::Dispatch(LogLevel level, const char* function, std::wstring message) {
    // One entry is built and shared by all sinks; each sink is filtered by its own bounds, not by
    // the log's combined range.
    CqvLogListener::LogData entry(level, function, std::move(message));
    for (CqvLogListener* listener : m_listeners) {
        if (listener != nullptr && listener->GetLowerBound() <= level && listener->GetUpperBound() >= level)
            listener->Write(entry);
    }
}

void CqvLog::FlushQueuedWrites() {
    auto* fileSink = dynamic_cast<CqvLogListenerFile*>(m_pFileListener);
    // Without a file sink or a queued writer there is nothing to flush, so a second call does
    // nothing.
    if (fileSink == nullptr || fileSink->GetWriter() == nullptr)
        return;
    // The writer is detached while the file is open, then the file is closed. The writer is
    // destroyed last, after this call has closed the file again.
    bool opened = fileSink->OpenLogFile();
    std::unique_ptr<CqvLogQueuedWriter> writer = fileSink->DetachWriter();
    if (opened)
        fileSink->CloseLogFile();
    writer.reset();
}

void CqvLog::Report() {
    FlushQueuedWrites();
    // The flush always runs; the statistics rows are written only when timing is on.
    if (!m_bTiming || m_pFileListener == nullptr)
        return;
    std::vector<std::wstring> rows = m_pStatistics->BuildReportRows();
    for (const auto& row : rows) {
        // Each row goes straight to the file sink as a Diag entry, skipping Dispatch and its level
        // checks.
        CqvLogListener::LogData entry(Diag, "Qv::Shared::CqvLog::Report", row);
        m_pFileListener->Write(entry);
    }
}

} // namespace Qv::Shared
