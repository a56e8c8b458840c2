/*
 * Maps Windows paths of the simulated machine onto host files below the drive_c folder of the
 * machine folder, and builds the sim layer's whole-file helpers on that mapping. HostPathFor
 * normalises a path and splits it into components. It then resolves each component against the
 * host folders through ResolveComponent, which compares names through FoldCase. Every mapping
 * calls MachineDriveRoot, which creates the standard and profile folders once for each pair of
 * drive folder and profile, under the DriveState lock. The sim helpers accept paths whose folders
 * are missing, so WriteFile can create those folders.
 */
#include "files/paths.h"
#include "process/identity.h"
#include "text/utf8.h"

#include <sim/files.h>
#include <sim/machine.h>
#include <sim/process.h>

#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace qvp {

namespace files {

std::string ToUtf8(std::wstring_view text) {
    return utf8::FromWide(text);
}

std::wstring FromUtf8(std::string_view text) {
    return utf8::ToWide(text);
}

// Folds ASCII a-z and the Latin-1 range 0xE0-0xFE, except 0xF7, to upper case by subtracting 32.
// Every other character compares as it is.
wchar_t FoldCase(wchar_t c) {
    if (c >= L'a' && c <= L'z')
        return static_cast<wchar_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<wchar_t>(c - 32);
    return c;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

// Backtracks only to the most recent '*': on a mismatch, that star swallows one more name
// character and matching resumes just after it. Example "a*c" against "abbc": 'a' matches, '*'
// records starP=1 and starN=1, 'c' fails on both 'b's while starN advances, then 'c' matches and p
// ends at 3, so the result is true.
bool WildcardMatch(std::wstring_view pattern, std::wstring_view name) {
    std::size_t p = 0, n = 0, starP = std::wstring_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::wstring_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

// Seconds become 100 ns ticks and nanoseconds are truncated to whole ticks. The added constant is
// the FILETIME of the Unix epoch, so a time of 0 s yields exactly that constant.
std::uint64_t FileTimeOf(const struct timespec& ts) {
    return static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100 + 116444736000000000ull;
}

} // namespace files

namespace {

struct DriveState {
    std::mutex lock;
    fs::path preparedFor; // the drive folder whose standard folders exist
    std::wstring preparedProfile;
};

// Allocated once and never destroyed, so it stays valid during static destruction. Its fields are
// only touched under its lock.
DriveState& Drive() {
    static DriveState* state = new DriveState;
    return *state;
}

const std::vector<std::wstring>& StandardFolders() {
    static const std::vector<std::wstring> folders = {
        L"Windows\\System32\\config\\systemprofile\\AppData\\Roaming",
        L"Windows\\System32\\config\\systemprofile\\AppData\\Local",
        L"Windows\\Temp",
        L"Program Files\\Common Files",
        L"Program Files (x86)\\Common Files",
        L"ProgramData",
        L"Users\\Public",
    };
    return folders;
}

// Resolves one component inside an existing host folder without regard to case.
fs::path ResolveComponent(const fs::path& folder, const std::wstring& name, bool& exists) {
    // The exact spelling is tried first. symlink_status does not follow links, so a dangling link
    // still counts as an existing entry.
    fs::path exact = folder / files::ToUtf8(name);
    std::error_code ec;
    if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec) {
        exists = true;
        return exact;
    }
    // Otherwise the first entry, in iteration order, whose name folds equal wins. An unreadable
    // folder counts as no match, and the exact spelling is returned with exists false.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (files::EqualNoCase(files::FromUtf8(it->path().filename().string()), name)) {
            exists = true;
            return it->path();
        }
    }
    exists = false;
    return exact;
}

bool HasInvalidCharacters(const std::wstring& component) {
    for (wchar_t c : component)
        if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' || c == L'*')
            return true;
    return false;
}

// Creates a folder below the drive, resolving existing components without regard to case.
void EnsureFolder(const fs::path& drive, const std::wstring& relative) {
    fs::path current = drive;
    std::size_t start = 0;
    // Splits on backslashes only and skips empty components. A create_directory failure is
    // ignored, so the levels below it silently fail as well.
    while (start <= relative.size()) {
        std::size_t end = relative.find(L'\\', start);
        if (end == std::wstring::npos)
            end = relative.size();
        std::wstring part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        bool exists = false;
        current = ResolveComponent(current, part, exists);
        if (!exists) {
            std::error_code ec;
            fs::create_directory(current, ec);
        }
    }
}

} // namespace

// The drive folder and the profile are read on every call, so changing either one prepares the
// folders again. The pair is recorded even when creating a folder failed.
fs::path MachineDriveRoot() {
    fs::path drive = sim::MachineDir() / "drive_c";
    std::wstring profile = sim::CurrentProfileFolder();
    auto& d = Drive();
    std::lock_guard guard(d.lock);
    if (d.preparedFor != drive || d.preparedProfile != profile) {
        std::error_code ec;
        fs::create_directories(drive, ec);
        for (const auto& folder : StandardFolders())
            EnsureFolder(drive, folder);
        // The first three characters of the profile are treated as its drive prefix. For example,
        // a profile of C:\Users\x gets Users\x\AppData\Roaming and Users\x\AppData\Local\Temp
        // below the drive.
        if (profile.size() > 3) {
            std::wstring relative = profile.substr(3);
            EnsureFolder(drive, relative + L"\\AppData\\Roaming");
            EnsureFolder(drive, relative + L"\\AppData\\Local\\Temp");
        }
        d.preparedFor = drive;
        d.preparedProfile = profile;
    }
    return drive;
}

bool IsDevicePath(std::wstring_view p) {
    return p.size() >= 4 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/') &&
           p[2] == L'.' && (p[3] == L'\\' || p[3] == L'/');
}

// Example: "c:/windows/../Windows/temp/x.txt", on a drive holding Windows\Temp, becomes
// "C:\Windows\Temp\x.txt" with parentExists true and ERROR_SUCCESS.
HostPath HostPathFor(const std::wstring& windowsPath) {
    HostPath result;
    std::wstring p = windowsPath;
    for (auto& c : p)
        if (c == L'/')
            c = L'\\';
    // The long-path prefix is stripped before the device check, so "\\?\C:\a" maps just like
    // "C:\a".
    if (p.rfind(L"\\\\?\\", 0) == 0)
        p = p.substr(4);
    if (p.empty() || IsDevicePath(p)) {
        result.error = p.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        return result;
    }
    if (p.rfind(L"\\\\", 0) == 0) {
        result.error = ERROR_BAD_NETPATH;
        return result;
    }
    // Only paths with a drive letter skip this. "C:name" then fails below with ERROR_INVALID_NAME,
    // and "C:" alone normalises to "C:\".
    if (!(p.size() >= 2 && p[1] == L':')) {
        // Relative to the program's folder; "\x" is relative to the root of drive C:.
        if (p[0] == L'\\') {
            p = L"C:" + p;
        } else {
            std::wstring program = ProgramWindowsPath();
            p = program.substr(0, program.rfind(L'\\') + 1) + p;
        }
    }
    if (files::FoldCase(p[0]) != L'C') {
        result.error = ERROR_PATH_NOT_FOUND;
        return result;
    }
    if (p.size() > 2 && p[2] != L'\\') {
        result.error = ERROR_INVALID_NAME;
        return result;
    }

    // Split into components, dropping "." and applying "..".
    std::vector<std::wstring> parts;
    // Splitting starts after "C:\". A ".." at the root is dropped, so "C:\..\a" is "C:\a".
    for (std::size_t start = 3; start <= p.size();) {
        std::size_t end = p.find(L'\\', start);
        if (end == std::wstring::npos)
            end = p.size();
        std::wstring part = p.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == L".")
            continue;
        if (part == L"..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        if (HasInvalidCharacters(part)) {
            result.error = ERROR_INVALID_NAME;
            return result;
        }
        parts.push_back(part);
    }

    fs::path current = MachineDriveRoot();
    bool folderExists = true;
    std::wstring normalised = L"C:";
    // Once a folder is missing, later components are appended as given, without touching the host.
    // Only the components before the last must be existing directories; a file there counts as
    // missing. Found components take their on-disk spelling in the normalised path.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool exists = false;
        if (folderExists) {
            current = ResolveComponent(current, parts[i], exists);
            if (exists && i + 1 < parts.size()) {
                std::error_code ec;
                if (!fs::is_directory(current, ec))
                    exists = false;
            }
        } else {
            current /= files::ToUtf8(parts[i]);
        }
        normalised += L"\\" + (exists ? files::FromUtf8(current.filename().string()) : parts[i]);
        if (i + 1 < parts.size())
            folderExists = folderExists && exists;
    }
    if (parts.empty())
        normalised += L"\\";
    // The host path is filled in even when a folder is missing, so callers can create it.
    result.path = current;
    result.parentExists = folderExists;
    result.windowsPath = normalised;
    if (!folderExists)
        result.error = ERROR_PATH_NOT_FOUND;
    return result;
}

// Both sides go through weakly_canonical, so links and ".." resolve alike. A path outside the
// drive gives a relative path starting with "..", which yields an empty string. The drive folder
// itself yields "C:\".
std::wstring WindowsPathFor(const fs::path& hostPath) {
    fs::path drive = MachineDriveRoot();
    std::error_code ec;
    fs::path relative = fs::relative(fs::weakly_canonical(hostPath, ec), fs::weakly_canonical(drive, ec), ec);
    if (ec || relative.empty() || *relative.begin() == "..")
        return {};
    std::wstring out = L"C:";
    for (const auto& part : relative)
        if (part != ".")
            out += L"\\" + files::FromUtf8(part.string());
    return out.size() == 2 ? L"C:\\" : out;
}

} // namespace qvp

namespace sim {

// ERROR_PATH_NOT_FOUND still yields the mapped path, so callers can create the missing folders.
// Every other error yields an empty path.
std::filesystem::path HostPathOf(const std::wstring& windowsPath) {
    auto host = qvp::HostPathFor(windowsPath);
    if (host.error != ERROR_SUCCESS && host.error != ERROR_PATH_NOT_FOUND)
        return {};
    return host.path;
}

// Creates missing parent folders, ignoring errors, then replaces the file. The result reflects the
// stream state after the write.
bool WriteFile(const std::wstring& windowsPath, const std::string& bytes) {
    auto host = HostPathOf(windowsPath);
    if (host.empty())
        return false;
    std::error_code ec;
    fs::create_directories(host.parent_path(), ec);
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Reads only regular files, after following links, whole and as raw bytes. A missing file or a
// folder gives nullopt.
std::optional<std::string> ReadFile(const std::wstring& windowsPath) {
    auto host = HostPathOf(windowsPath);
    std::error_code ec;
    if (host.empty() || !fs::is_regular_file(host, ec))
        return std::nullopt;
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::wstring& windowsPath) {
    auto host = HostPathOf(windowsPath);
    std::error_code ec;
    return !host.empty() && fs::is_regular_file(host, ec);
}

bool DirectoryExists(const std::wstring& windowsPath) {
    auto host = HostPathOf(windowsPath);
    std::error_code ec;
    return !host.empty() && fs::is_directory(host, ec);
}

// Times before the Unix epoch are refused. UTIME_OMIT keeps the access time. Example: the epoch
// constant plus 15000000 gives unix100ns 15000000, that is 1 s and 500000000 ns.
bool SetLastWriteTime(const std::wstring& windowsPath, std::uint64_t fileTime) {
    auto host = HostPathOf(windowsPath);
    if (host.empty() || fileTime < 116444736000000000ull)
        return false;
    std::uint64_t unix100ns = fileTime - 116444736000000000ull;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix100ns / 10000000ull);
    times[1].tv_nsec = static_cast<long>((unix100ns % 10000000ull) * 100);
    return ::utimensat(AT_FDCWD, host.c_str(), times, 0) == 0;
}

} // namespace sim
