// Files and folders of the machine's drive C:.
#include "core/handles.h"
#include "files/file_access.h"
#include "files/io_object.h"
#include "files/paths.h"
#include "process/identity.h"

#include <sim/faults.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace qvp {

namespace {

// Any errno not listed here, such as EXDEV from a rename across host file systems, becomes
// ERROR_GEN_FAILURE. EISDIR counts as access denied, as Windows refuses data access to a folder.
DWORD ErrorFromErrno(int e) {
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Owns one host descriptor and closes it in the destructor, so the descriptor lives as long as the
// last shared reference from the handle table. The read and write flags, fixed at open, decide
// which calls succeed; a folder handle has neither.
class FileObject : public IoObject {
public:
    FileObject(int fd, bool read, bool write) : m_fd(fd), m_read(read), m_write(write) {}
    ~FileObject() override { ::close(m_fd); }

    // Reads from the current file position until toRead bytes arrive or end of file, retrying
    // after EINTR; the OVERLAPPED is ignored. A short read at end of file still succeeds: asking
    // 100 bytes with 40 left gives *read 40. On an error *read is not written.
    DWORD Read(void* buffer, DWORD toRead, DWORD* read, LPOVERLAPPED) override {
        if (!m_read)
            return ERROR_ACCESS_DENIED;
        DWORD total = 0;
        while (total < toRead) {
            ssize_t n = ::read(m_fd, static_cast<char*>(buffer) + total, toRead - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return ErrorFromErrno(errno);
            if (n == 0)
                break;
            total += static_cast<DWORD>(n);
        }
        *read = total;
        return ERROR_SUCCESS;
    }

    // Loops until every byte is written, retrying after EINTR. On an error *written is not
    // written, so WriteFile reports 0 bytes even when part of the buffer went out.
    DWORD Write(const void* buffer, DWORD toWrite, DWORD* written, LPOVERLAPPED) override {
        if (!m_write)
            return ERROR_ACCESS_DENIED;
        DWORD total = 0;
        while (total < toWrite) {
            ssize_t n = ::write(m_fd, static_cast<const char*>(buffer) + total, toWrite - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return ErrorFromErrno(errno);
            total += static_cast<DWORD>(n);
        }
        *written = total;
        return ERROR_SUCCESS;
    }

    // Nothing is synced to the host here; only a handle opened without write access fails.
    DWORD Flush() override { return m_write ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; }

    int Fd() const { return m_fd; }
    bool CanWrite() const { return m_write; }

private:
    int m_fd;
    bool m_read;
    bool m_write;
};

// Holds every result of one FindFirstFileW search, gathered up front. next indexes the entry
// FindNextFileW hands out next, under lock.
class FindObject : public KernelObject {
public:
    std::mutex lock;
    std::vector<WIN32_FIND_DATAW> entries;
    std::size_t next = 0;
};

struct Openers {
    std::mutex lock;
    std::vector<DeviceOpener> list;
};
// The registry is allocated once and never freed, so it outlives static destructors.
Openers& DeviceOpeners() {
    static Openers* openers = new Openers;
    return *openers;
}

// Splits a 64-bit count into halves: 0x100000002 gives high 1 and low 2.
void SetFileTimeValue(FILETIME& ft, std::uint64_t value) {
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// A folder gets DIRECTORY and any other entry ARCHIVE; a missing owner write bit adds READONLY, so
// mode 0444 on a file gives ARCHIVE and READONLY.
DWORD AttributesOf(const struct stat& st) {
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

// No creation time is taken from stat, so the creation time repeats the last modification time; a
// folder reports size 0.
void FillAttributeData(const struct stat& st, WIN32_FILE_ATTRIBUTE_DATA& data) {
    data.dwFileAttributes = AttributesOf(st);
    SetFileTimeValue(data.ftCreationTime, files::FileTimeOf(st.st_mtim));
    SetFileTimeValue(data.ftLastAccessTime, files::FileTimeOf(st.st_atim));
    SetFileTimeValue(data.ftLastWriteTime, files::FileTimeOf(st.st_mtim));
    std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
}

// Copies at most capacity - 1 characters and always terminates, so capacity must be at least 1:
// capacity 4 and "abcdef" give "abc".
void CopyName(WCHAR* target, std::size_t capacity, const std::wstring& name) {
    std::size_t n = std::min(name.size(), capacity - 1);
    std::copy_n(name.begin(), n, target);
    target[n] = 0;
}

// Resolves a path whose file is expected to exist; answers the error of a missing one.
std::optional<HostPath> ExistingPath(LPCWSTR name, struct stat& st, DWORD& error) {
    // A null name reports ERROR_PATH_NOT_FOUND, as the other calls here do.
    if (!name) {
        error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    HostPath host = HostPathFor(name);
    if (host.error != ERROR_SUCCESS) {
        error = host.error;
        return std::nullopt;
    }
    // Every stat failure, whatever its errno, is reported as ERROR_FILE_NOT_FOUND.
    if (::stat(host.path.c_str(), &st) != 0) {
        error = ERROR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    return host;
}

// Lets a BOOL function write return Fail(e); GetTempFileNameW drops the false with a comma
// expression and returns 0.
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

} // namespace

// Openers are asked in the order they were registered, so when two claim a path the earlier one
// wins.
void RegisterDeviceOpener(DeviceOpener opener) {
    auto& o = DeviceOpeners();
    std::lock_guard guard(o.lock);
    o.list.push_back(std::move(opener));
}

} // namespace qvp

using namespace qvp;

namespace qvp {
namespace {

HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// A bare "COMn" names the serial port "\\.\COMn", as Windows reserves those names; other names
// answer nothing.
std::optional<std::wstring> ReservedPortPath(std::wstring_view n) {
    // The name must be "COM" in any case followed by one to three digits: "com12" becomes
    // "\\.\com12", while "COM", "COM1234" and "COMX" answer nothing.
    bool com = n.size() >= 4 && n.size() <= 6 && (n[0] == L'C' || n[0] == L'c') &&
               (n[1] == L'O' || n[1] == L'o') && (n[2] == L'M' || n[2] == L'm');
    for (std::size_t i = 3; com && i < n.size(); ++i)
        com = n[i] >= L'0' && n[i] <= L'9';
    if (!com)
        return std::nullopt;
    return L"\\\\.\\" + std::wstring(n);
}

// Offers a device path to the registered openers. Answers the handle or INVALID_HANDLE_VALUE (with the
// last error) when an opener claims the path or no opener can serve a "\\.\" path; nothing when a
// "\\?\" path is a file after all.
std::optional<HANDLE> OpenDevicePath(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                                     bool interfacePath) {
    // The list is copied under the lock and the openers are called outside it, so an opener can
    // register another opener without deadlock.
    std::vector<DeviceOpener> openers;
    {
        auto& o = DeviceOpeners();
        std::lock_guard guard(o.lock);
        openers = o.list;
    }
    DeviceOpenRequest request{name, access, share, disposition, flags};
    for (auto& opener : openers) {
        // An opener that answers claims the path; an answer with an error, or with a null handle
        // and no error (reported as ERROR_FILE_NOT_FOUND), fails the open.
        if (auto result = opener(request)) {
            if (result->error != ERROR_SUCCESS || !result->handle)
                return FailHandle(result->error != ERROR_SUCCESS ? result->error : ERROR_FILE_NOT_FOUND);
            SetLastError(ERROR_SUCCESS);
            return result->handle;
        }
    }
    // An unclaimed "\\.\" path fails here, while an unclaimed "\\?\" path falls through to the
    // drive's files.
    if (!interfacePath)
        return FailHandle(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
}

// A folder opens only for backup semantics, and only as an existing one.
HANDLE OpenFolder(const HostPath& host, DWORD disposition, DWORD flags) {
    // Any other disposition or missing flag gives ERROR_ACCESS_DENIED; CREATE_NEW on an existing
    // folder, for one, does not give ERROR_FILE_EXISTS.
    bool open =
        (flags & FILE_FLAG_BACKUP_SEMANTICS) && (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS);
    int fd = open ? ::open(host.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0)
        return FailHandle(ERROR_ACCESS_DENIED);
    // OPEN_ALWAYS reports ERROR_ALREADY_EXISTS, since the folder is already there.
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    // Neither read nor write is granted, so ReadFile and WriteFile on a folder handle fail with
    // ERROR_ACCESS_DENIED.
    return InsertHandle(std::make_shared<FileObject>(fd, false, false));
}

// A file of the machine's drive, opened or created as the disposition says.
HANDLE OpenHostFile(LPCWSTR name, DWORD access, DWORD disposition, DWORD flagsAndAttributes) {
    // The dispositions CREATE_NEW through TRUNCATE_EXISTING are the consecutive values 1 to 5, so
    // 0 or 6 is refused here.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return FailHandle(ERROR_INVALID_PARAMETER);
    HostPath host = HostPathFor(name);
    if (host.error != ERROR_SUCCESS)
        return FailHandle(host.error);
    // GENERIC_ALL grants both reading and writing.
    const bool read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    const bool writeData = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    // FILE_APPEND_DATA counts as write access, but by itself it opens in append mode.
    const bool appendData = access & FILE_APPEND_DATA;
    const bool write = writeData || appendData;
    // Rights that change the entry (its data, attributes, security or existence), a file's or a folder's.
    const bool changes =
        write || (access & (DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA)) != 0;

    struct stat st {};
    const bool exists = ::stat(host.path.c_str(), &st) == 0;
    // An existing folder is checked for change rights and then handed to OpenFolder; the file
    // rules below never apply to it.
    if (exists && S_ISDIR(st.st_mode)) {
        if (changes && CheckFileChange(host.windowsPath) != ERROR_SUCCESS)
            return FailHandle(ERROR_ACCESS_DENIED);
        return OpenFolder(host, disposition, flagsAndAttributes);
    }

    int flags = O_CLOEXEC;
    DWORD successError = ERROR_SUCCESS;
    switch (disposition) {
    case CREATE_NEW:
        // O_EXCL is still added below, so a file created after the stat makes the open fail
        // instead of sharing it.
        if (exists)
            return FailHandle(ERROR_FILE_EXISTS);
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        // Replacing an existing file succeeds, but the last error says ERROR_ALREADY_EXISTS.
        successError = exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
        break;
    case OPEN_EXISTING:
        if (!exists)
            return FailHandle(ERROR_FILE_NOT_FOUND);
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        successError = exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
        break;
    case TRUNCATE_EXISTING:
        if (!exists)
            return FailHandle(ERROR_FILE_NOT_FOUND);
        // Append-only access is not enough to truncate.
        if (!writeData)
            return FailHandle(ERROR_INVALID_PARAMETER);
        flags |= O_TRUNC;
        break;
    }
    // A read-only file, one without the owner write bit, refuses writing and truncation whatever
    // the account.
    if (exists && (write || (flags & O_TRUNC)) && !(st.st_mode & S_IWUSR))
        return FailHandle(ERROR_ACCESS_DENIED);
    // Creating, truncating or opening with a right that changes the file (every disposition that gets here
    // creates a missing file).
    if ((!exists || changes || (flags & O_TRUNC)) && CheckFileChange(host.windowsPath) != ERROR_SUCCESS)
        return FailHandle(ERROR_ACCESS_DENIED);
    // Truncation needs a writable descriptor even without a write right: CREATE_ALWAYS with
    // GENERIC_READ opens O_RDWR, yet the FileObject gets write false, so WriteFile still fails.
    if (write || (flags & O_TRUNC))
        flags |= read ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    // With only append access every write lands at the end of the file; with FILE_WRITE_DATA as
    // well, writes follow the file pointer.
    if (appendData && !writeData)
        flags |= O_APPEND;
    // New files get mode 0666, reduced by the process umask.
    int fd = ::open(host.path.c_str(), flags, 0666);
    if (fd < 0)
        return FailHandle(ErrorFromErrno(errno));
    HANDLE handle = InsertHandle(std::make_shared<FileObject>(fd, read, write));
    // successError is set last, after the handle is inserted, so CREATE_ALWAYS or OPEN_ALWAYS on
    // an existing file leaves ERROR_ALREADY_EXISTS as the last error.
    SetLastError(successError);
    return handle;
}

} // namespace
} // namespace qvp

// The steps run in order: fault hook, null name, reserved port name, device openers, then the
// drive's files. The share mode reaches only the device openers; the security attributes and
// template handle are ignored.
extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE) {
    if (auto code = sim::detail::Fault("CreateFileW"))
        return FailHandle(*code);
    if (!lpFileName)
        return FailHandle(ERROR_PATH_NOT_FOUND);
    // portPath owns the rewritten name, so lpFileName stays valid for the rest of the call.
    std::optional<std::wstring> portPath = ReservedPortPath(lpFileName);
    if (portPath)
        lpFileName = portPath->c_str();
    // "\\?\" names a file or a device interface; an opener claims the interfaces it serves.
    const bool interfacePath = std::wstring_view(lpFileName).substr(0, 4) == L"\\\\?\\";
    // Names that IsDevicePath accepts, and every "\\?\" name, go to the registered openers first.
    if (IsDevicePath(lpFileName) || interfacePath) {
        if (auto device = OpenDevicePath(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                         dwFlagsAndAttributes, interfacePath))
            return *device;
    }
    return OpenHostFile(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    // The count is zeroed first, so a failed or faulted call reports 0 bytes.
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    if (auto code = sim::detail::Fault("ReadFile"))
        return Fail(*code);
    auto object = LookupHandleAs<IoObject>(hFile);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    // A null buffer passes only with a size of 0.
    if (!lpBuffer && nNumberOfBytesToRead)
        return Fail(ERROR_NOACCESS);
    DWORD read = 0;
    DWORD error = object->Read(lpBuffer, nNumberOfBytesToRead, &read, lpOverlapped);
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = read;
    if (error != ERROR_SUCCESS)
        return Fail(error);
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    // The count is zeroed first, so a failed or faulted call reports 0 bytes.
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    if (auto code = sim::detail::Fault("WriteFile"))
        return Fail(*code);
    auto object = LookupHandleAs<IoObject>(hFile);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    if (!lpBuffer && nNumberOfBytesToWrite)
        return Fail(ERROR_NOACCESS);
    DWORD written = 0;
    DWORD error = object->Write(lpBuffer, nNumberOfBytesToWrite, &written, lpOverlapped);
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = written;
    if (error != ERROR_SUCCESS)
        return Fail(error);
    return TRUE;
}

extern "C" BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                        PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
    // Only FileObject handles have a pointer; any other handle fails with ERROR_INVALID_HANDLE.
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    int whence = dwMoveMethod == FILE_BEGIN     ? SEEK_SET
                 : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                 : dwMoveMethod == FILE_END     ? SEEK_END
                                                : -1;
    if (whence < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    // FILE_CURRENT and FILE_END take their base from a zero seek and then seek to an absolute
    // target. On a 100-byte file, FILE_END with -30 gives 70, while -130 gives -30 and
    // ERROR_NEGATIVE_SEEK. A target past the end is allowed.
    off_t base = whence == SEEK_SET ? 0 : ::lseek(file->Fd(), 0, whence);
    if (base < 0)
        return Fail(ErrorFromErrno(errno));
    LONGLONG target = static_cast<LONGLONG>(base) + liDistanceToMove.QuadPart;
    if (target < 0)
        return Fail(ERROR_NEGATIVE_SEEK);
    if (::lseek(file->Fd(), static_cast<off_t>(target), SEEK_SET) < 0)
        return Fail(ErrorFromErrno(errno));
    if (lpNewFilePointer)
        lpNewFilePointer->QuadPart = target;
    return TRUE;
}

extern "C" DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                       DWORD dwMoveMethod) {
    LARGE_INTEGER distance;
    // The high and low halves join as unsigned values: high 1 and low 0x10 give 0x100000010.
    // Without a high part the low value is sign-extended, so -5 moves back 5 bytes.
    if (lpDistanceToMoveHigh)
        distance.QuadPart =
            static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                  static_cast<DWORD>(lDistanceToMove));
    else
        distance.QuadPart = lDistanceToMove;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(hFile, distance, &position, dwMoveMethod))
        return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh)
        *lpDistanceToMoveHigh = position.HighPart;
    else if (position.QuadPart > 0xFFFFFFFFll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // ERROR_SUCCESS lets a caller tell a real position of 0xFFFFFFFF from
    // INVALID_SET_FILE_POINTER.
    SetLastError(ERROR_SUCCESS);
    return position.LowPart;
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    struct stat st {};
    if (::fstat(file->Fd(), &st) != 0)
        return Fail(ErrorFromErrno(errno));
    if (lpFileSize)
        lpFileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    return TRUE;
}

extern "C" DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size))
        return INVALID_FILE_SIZE;
    if (lpFileSizeHigh)
        *lpFileSizeHigh = static_cast<DWORD>(size.HighPart);
    // ERROR_SUCCESS lets a caller tell a real low part of 0xFFFFFFFF from INVALID_FILE_SIZE.
    SetLastError(ERROR_SUCCESS);
    return size.LowPart;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto object = LookupHandleAs<IoObject>(hFile);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    DWORD error = object->Flush();
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

extern "C" BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    if (!file->CanWrite())
        return Fail(ERROR_ACCESS_DENIED);
    // The file is cut or grown to the current pointer; with the pointer at 200 in a 100-byte file,
    // ftruncate extends it with zero bytes.
    off_t position = ::lseek(file->Fd(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->Fd(), position) != 0)
        return Fail(ErrorFromErrno(errno));
    return TRUE;
}

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (auto code = sim::detail::Fault("FindFirstFileW")) {
        SetLastError(*code);
        return INVALID_HANDLE_VALUE;
    }
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The name splits at its last separator: "C:\Data\*.txt" gives folder "C:\Data\" and pattern
    // "*.txt", while a bare "*.txt" searches ".". A trailing separator leaves an empty pattern and
    // ERROR_FILE_NOT_FOUND.
    std::wstring path = lpFileName;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    std::size_t slash = path.rfind(L'\\');
    std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    std::wstring pattern = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // A drive-relative name such as "C:*.txt" searches "C:\" for "*.txt".
    if (folder.empty() && pattern.size() >= 2 && pattern[1] == L':') {
        folder = pattern.substr(0, 2) + L"\\";
        pattern = pattern.substr(2);
    }
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HostPath host = HostPathFor(folder.empty() ? L"." : folder);
    std::error_code ec;
    if (host.error != ERROR_SUCCESS || !fs::is_directory(host.path, ec)) {
        // A folder that is missing or is not a folder is reported as ERROR_PATH_NOT_FOUND; other
        // resolution errors pass through.
        SetLastError(host.error == ERROR_SUCCESS || host.error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND
                                                                                       : host.error);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    auto add = [&](const std::wstring& name, const fs::path& hostPath) {
        struct stat st {};
        // Names that do not match are skipped, and so are entries that stat cannot read, such as a
        // link to nothing.
        if (!files::WildcardMatch(pattern, name) || ::stat(hostPath.c_str(), &st) != 0)
            return;
        WIN32_FIND_DATAW data{};
        WIN32_FILE_ATTRIBUTE_DATA attributes{};
        FillAttributeData(st, attributes);
        data.dwFileAttributes = attributes.dwFileAttributes;
        data.ftCreationTime = attributes.ftCreationTime;
        data.ftLastAccessTime = attributes.ftLastAccessTime;
        data.ftLastWriteTime = attributes.ftLastWriteTime;
        data.nFileSizeHigh = attributes.nFileSizeHigh;
        data.nFileSizeLow = attributes.nFileSizeLow;
        CopyName(data.cFileName, MAX_PATH, name);
        find->entries.push_back(data);
    };
    // Every folder but the drive root lists "." and ".." first, subject to the pattern like any
    // other name.
    if (fs::equivalent(host.path, MachineDriveRoot(), ec) == false) {
        add(L".", host.path);
        add(L"..", host.path.parent_path());
    }
    std::vector<std::pair<std::wstring, fs::path>> names;
    // Listing stops at the first error and keeps the names found so far.
    for (fs::directory_iterator it(host.path, ec), end; !ec && it != end; it.increment(ec))
        names.emplace_back(files::FromUtf8(it->path().filename().string()), it->path());
    // Names are sorted case-insensitively through FoldCase, so the order does not depend on the
    // host's folder order.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(
            a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
            [](wchar_t x, wchar_t y) { return files::FoldCase(x) < files::FoldCase(y); });
    });
    for (const auto& [name, hostPath] : names)
        add(name, hostPath);
    // With no match no handle is created.
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = find->entries[0];
    // The first entry is answered here, so FindNextFileW starts at index 1.
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(find);
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto find = LookupHandleAs<FindObject>(hFindFile);
    if (!find)
        return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard guard(find->lock);
    if (find->next >= find->entries.size())
        return Fail(ERROR_NO_MORE_FILES);
    // A null lpFindFileData still consumes the entry.
    if (lpFindFileData)
        *lpFindFileData = find->entries[find->next];
    ++find->next;
    return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
    // Only a FindObject handle is removed; any other handle passed here fails and stays open.
    if (!LookupHandleAs<FindObject>(hFindFile) || !RemoveHandle(hFindFile))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    if (auto code = sim::detail::Fault("DeleteFileW"))
        return Fail(*code);
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    auto host = ExistingPath(lpFileName, st, error);
    if (!host)
        return Fail(error);
    // Folders, read-only files and paths the account may not change give ERROR_ACCESS_DENIED; a
    // missing file was already reported as ERROR_FILE_NOT_FOUND.
    if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR) || CheckFileChange(host->windowsPath) != ERROR_SUCCESS)
        return Fail(ERROR_ACCESS_DENIED);
    if (::unlink(host->path.c_str()) != 0)
        return Fail(ErrorFromErrno(errno));
    return TRUE;
}

namespace {
// Both the source's and the target's paths must pass the change check before anything is renamed.
BOOL MoveFileImpl(LPCWSTR from, LPCWSTR to, DWORD flags) {
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    auto source = ExistingPath(from, st, error);
    if (!source)
        return Fail(error);
    if (!to)
        return Fail(ERROR_PATH_NOT_FOUND);
    HostPath target = HostPathFor(to);
    if (target.error != ERROR_SUCCESS)
        return Fail(target.error);
    // A move takes the entry out of its folder and puts it into the target's.
    if (CheckFileChange(source->windowsPath) != ERROR_SUCCESS ||
        CheckFileChange(target.windowsPath) != ERROR_SUCCESS)
        return Fail(ERROR_ACCESS_DENIED);
    struct stat targetStat {};
    fs::path targetPath = target.path;
    if (::stat(target.path.c_str(), &targetStat) == 0) {
        // When source and target are the same entry, as in "a.txt" to "A.TXT", the target takes
        // the last part of `to` as written. Without a separator, find_last_of answers npos, and
        // npos + 1 is 0, so the whole name is used.
        if (st.st_dev == targetStat.st_dev && st.st_ino == targetStat.st_ino) {
            // The same entry under another spelling: rename it to the new spelling.
            std::wstring spelling = std::wstring(to).substr(std::wstring(to).find_last_of(L"\\/") + 1);
            targetPath = target.path.parent_path() / files::ToUtf8(spelling);
        } else {
            // An existing target is replaced only with MOVEFILE_REPLACE_EXISTING, and a folder
            // never replaces or is replaced. MoveFileW passes MOVEFILE_COPY_ALLOWED alone, so it
            // never replaces.
            if (!(flags & MOVEFILE_REPLACE_EXISTING))
                return Fail(ERROR_ALREADY_EXISTS);
            if (S_ISDIR(targetStat.st_mode) || S_ISDIR(st.st_mode))
                return Fail(ERROR_ACCESS_DENIED);
        }
    }
    if (::rename(source->path.c_str(), targetPath.c_str()) != 0)
        return Fail(ErrorFromErrno(errno));
    return TRUE;
}
} // namespace

extern "C" BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    if (auto code = sim::detail::Fault("MoveFileW"))
        return Fail(*code);
    return MoveFileImpl(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (auto code = sim::detail::Fault("MoveFileExW"))
        return Fail(*code);
    return MoveFileImpl(lpExistingFileName, lpNewFileName, dwFlags);
}

extern "C" BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    if (auto code = sim::detail::Fault("CopyFileW"))
        return Fail(*code);
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    auto source = ExistingPath(lpExistingFileName, st, error);
    if (!source)
        return Fail(error);
    // Folders cannot be copied.
    if (S_ISDIR(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    if (!lpNewFileName)
        return Fail(ERROR_PATH_NOT_FOUND);
    HostPath target = HostPathFor(lpNewFileName);
    if (target.error != ERROR_SUCCESS)
        return Fail(target.error);
    struct stat targetStat {};
    if (::stat(target.path.c_str(), &targetStat) == 0) {
        if (bFailIfExists)
            return Fail(ERROR_FILE_EXISTS);
        // An existing target that is a folder, is read-only or is the source itself refuses the
        // copy.
        if (S_ISDIR(targetStat.st_mode) || !(targetStat.st_mode & S_IWUSR) ||
            (st.st_dev == targetStat.st_dev && st.st_ino == targetStat.st_ino))
            return Fail(ERROR_ACCESS_DENIED);
    }
    if (CheckFileChange(target.windowsPath) != ERROR_SUCCESS)
        return Fail(ERROR_ACCESS_DENIED);
    std::error_code ec;
    fs::copy_file(source->path, target.path, fs::copy_options::overwrite_existing, ec);
    // The error code's value is read as an errno.
    if (ec)
        return Fail(ErrorFromErrno(ec.value()));
    struct timespec times[2] = {st.st_atim, st.st_mtim}; // the copy keeps the source's last-write time
    ::utimensat(AT_FDCWD, target.path.c_str(), times, 0);
    return TRUE;
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    if (auto code = sim::detail::Fault("GetFileAttributesW")) {
        SetLastError(*code);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    if (!ExistingPath(lpFileName, st, error)) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    // On success the last error is left as it was.
    return AttributesOf(st);
}

extern "C" BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                            LPVOID lpFileInformation) {
    // Only GetFileExInfoStandard is answered.
    if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation)
        return Fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    if (!ExistingPath(lpFileName, st, error))
        return Fail(error);
    FillAttributeData(st, *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation));
    return TRUE;
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    if (auto code = sim::detail::Fault("CreateDirectoryW"))
        return Fail(*code);
    if (!lpPathName)
        return Fail(ERROR_PATH_NOT_FOUND);
    HostPath host = HostPathFor(lpPathName);
    if (host.error != ERROR_SUCCESS)
        return Fail(host.error);
    struct stat st {};
    // Any existing entry, file or folder, gives ERROR_ALREADY_EXISTS before the access check.
    if (::stat(host.path.c_str(), &st) == 0)
        return Fail(ERROR_ALREADY_EXISTS);
    if (CheckFileChange(host.windowsPath) != ERROR_SUCCESS)
        return Fail(ERROR_ACCESS_DENIED);
    if (::mkdir(host.path.c_str(), 0777) != 0)
        return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    if (auto code = sim::detail::Fault("RemoveDirectoryW"))
        return Fail(*code);
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    auto host = ExistingPath(lpPathName, st, error);
    if (!host)
        return Fail(error);
    // A file here gives ERROR_DIRECTORY rather than an access error.
    if (!S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    if (CheckFileChange(host->windowsPath) != ERROR_SUCCESS)
        return Fail(ERROR_ACCESS_DENIED);
    if (::rmdir(host->path.c_str()) != 0)
        return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno));
    return TRUE;
}

extern "C" DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::wstring path;
    // The first of TMP, TEMP and USERPROFILE that is set and not empty wins; C:\Windows is the
    // last resort.
    for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
        if (auto value = EnvironmentValue(name); value && !value->empty()) {
            path = *value;
            break;
        }
    }
    if (path.empty())
        path = L"C:\\Windows";
    if (path.back() != L'\\')
        path += L'\\';
    // A buffer too small gets the size needed, including the terminator; a copy returns the length
    // without it. For "C:\Temp\" (8 characters), a buffer of 8 returns 9 and a buffer of 9 returns
    // 8.
    if (!lpBuffer || nBufferLength <= path.size())
        return static_cast<DWORD>(path.size() + 1);
    std::copy(path.begin(), path.end(), lpBuffer);
    lpBuffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}

extern "C" UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                                        LPWSTR lpTempFileName) {
    if (auto code = sim::detail::Fault("GetTempFileNameW"))
        return Fail(*code), 0;
    if (!lpPathName || !lpTempFileName)
        return Fail(ERROR_INVALID_PARAMETER), 0;
    // The name is path, separator, up to three prefix characters, a hex number and ".tmp": "C:\T",
    // "ab" and 0x1A2B give "C:\T\ab1A2B.tmp".
    std::wstring base = lpPathName;
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/')
        base += L'\\';
    if (lpPrefixString)
        base += std::wstring(lpPrefixString).substr(0, 3);
    auto nameFor = [&](UINT number) {
        wchar_t hex[8];
        // Only the low 16 bits are printed, so at most four hex digits and the terminator fill the
        // buffer.
        std::swprintf(hex, 8, L"%X", number & 0xFFFF);
        return base + hex + L".tmp";
    };
    auto store = [&](const std::wstring& name, UINT number) -> UINT {
        if (name.size() >= MAX_PATH)
            return Fail(ERROR_FILENAME_EXCED_RANGE), 0;
        std::copy(name.begin(), name.end(), lpTempFileName);
        lpTempFileName[name.size()] = 0;
        return number;
    };
    // A nonzero uUnique only builds the name; no file is created, and the low 16 bits of the
    // number are returned.
    if (uUnique != 0)
        return store(nameFor(uUnique), uUnique & 0xFFFF);
    // One generator serves every call, so the lock guards its state across threads.
    static std::mt19937 random{std::random_device{}()};
    static std::mutex randomLock;
    UINT start;
    {
        std::lock_guard guard(randomLock);
        start = random() & 0xFFFF;
    }
    // Each number from 1 to 0xFFFF is tried once, wrapping: a start of 0xFFFE tries 0xFFFF, then
    // 1, then 2.
    for (UINT i = 0; i < 0xFFFF; ++i) {
        UINT number = (start + i) % 0xFFFF + 1;
        std::wstring name = nameFor(number);
        // The file is created through CreateFileW with CREATE_NEW, so the change check applies and
        // an existing name is never reused.
        HANDLE file =
            CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return store(name, number);
        }
        DWORD error = GetLastError();
        // A taken or refused name moves on to the next number; any other error ends the search,
        // and a missing folder is reported as ERROR_DIRECTORY.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ACCESS_DENIED)
            return Fail(error == ERROR_PATH_NOT_FOUND ? ERROR_DIRECTORY : error), 0;
    }
    // All 65535 names were taken or refused.
    return Fail(ERROR_FILE_EXISTS), 0;
}
