// The Windows version of the machine, as programs see it.
#include <windows.h>

#include "diag/damage.h"
#include "diag/record_text.h"

#include <sim/machine.h>
#include <sim/windows_version.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace {

// Used whenever the machine folder holds no readable version file, and kept in memory when the
// file is damaged.
constexpr sim::WindowsVersion kDefaultVersion{6, 1, 1, 7601}; // Windows 7 Service Pack 1

// Access goes through lock: version stays empty until Load fills it, and Forget empties it again
// so that the next Load reads the file once more.
struct VersionState {
    std::mutex lock;
    std::optional<sim::WindowsVersion> version; // read from the machine folder on first use
};

// Allocated once and never deleted, so no destructor runs for it at exit and calls made while
// other statics are being destroyed still find it.
VersionState& State() {
    static VersionState* state = new VersionState;
    return *state;
}

std::filesystem::path VersionFile() {
    return sim::MachineDir() / "windows_version.txt";
}

// The file holds four numbers (major, minor, service pack, build) separated by blanks, and a line end.
std::optional<sim::WindowsVersion> ParseVersion(const std::string& text) {
    std::uint32_t parts[4] = {};
    std::size_t at = 0;
    // Each pass reads one part: a single blank before every part but the first, then one or more
    // decimal digits. Example: "6 1 1 7601\n" gives 6, 1, 1, 7601, while "6  1 1 7601" fails
    // because the second blank is not a digit.
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && (at >= text.size() || text[at++] != ' '))
            return std::nullopt;
        std::uint64_t value = 0;
        std::size_t digits = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
            // Checked after every digit, so a part beyond the 32-bit range is refused before the
            // 64-bit value itself could overflow.
            if (value > 0xFFFFFFFFull)
                return std::nullopt;
        }
        if (digits == 0)
            return std::nullopt;
        parts[i] = static_cast<std::uint32_t>(value);
    }
    // After the fourth number only nothing or one line end may follow; a trailing blank, a second
    // line or a CR before the LF makes the file count as damaged.
    if (text.substr(at) != "\n" && at != text.size())
        return std::nullopt;
    return sim::WindowsVersion{parts[0], parts[1], parts[2], parts[3]};
}

// Reads the file only on the first call after start or after Forget; later calls answer the cached
// value under the same lock.
sim::WindowsVersion Load() {
    auto& s = State();
    std::lock_guard guard(s.lock);
    if (!s.version) {
        // Set before the file is read, so that a missing or damaged file leaves this default in
        // place.
        s.version = kDefaultVersion; // a new machine
        auto file = VersionFile();
        auto read = qvp::diag::ReadMachineFile(file);
        // A path that exists but has no content could not be read as a file; both that case and a
        // failed parse are reported, and the file is never rewritten here.
        if (read.present) {
            auto version = read.content ? ParseVersion(*read.content) : std::nullopt;
            if (version)
                s.version = version;
            else
                qvp::diag::ReportDamage(
                    L"Windows version file \"" + qvp::diag::FromNarrow(file.string()) + L"\" is damaged (" +
                    (read.content ? L"not four numbers: major minor service-pack build"
                                  : L"it cannot be read as a file") +
                    L"): the machine runs as Windows 7 Service Pack 1 and the file is left as it is.");
        }
    }
    return *s.version;
}

// A program without a compatibility manifest is told 6.2 (build 9200) on Windows 8.1 and later.
sim::WindowsVersion Reported() {
    sim::WindowsVersion v = Load();
    // Example: a machine set to 10.0 or to 6.3 is reported as 6.2 build 9200 with no service pack,
    // while 6.1 and 6.2 pass unchanged.
    if (v.major > 6 || (v.major == 6 && v.minor > 2))
        return {6, 2, 0, 9200};
    return v;
}

void Forget() {
    auto& s = State();
    std::lock_guard guard(s.lock);
    s.version.reset();
}

// Runs during static initialization and hooks Forget to machine resets, so a reset machine reads
// its version file again on next use.
[[maybe_unused]] const bool registered = [] {
    sim::detail::OnMachineReset(Forget);
    return true;
}();

} // namespace

namespace sim {

void SetWindowsVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t servicePackMajor,
                       std::uint32_t build) {
    auto& s = State();
    std::lock_guard guard(s.lock);
    // The value in memory takes effect at once; the line written has the form ParseVersion
    // accepts, so a later reload reads the same four numbers back.
    s.version = WindowsVersion{major, minor, servicePackMajor, build};
    std::ofstream out(VersionFile(), std::ios::trunc);
    out << major << ' ' << minor << ' ' << servicePackMajor << ' ' << build << '\n';
}

WindowsVersion MachineWindowsVersion() {
    return Load();
}

// Only clears the cache; the file is read on the next query.
void ReloadWindowsVersion() {
    Forget();
}

} // namespace sim

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    // Only the two structure sizes are accepted; any other size, or a null pointer, fails with
    // ERROR_INSUFFICIENT_BUFFER.
    if (!lpVersionInformation || (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                                  lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    sim::WindowsVersion v = Reported();
    lpVersionInformation->dwMajorVersion = v.major;
    lpVersionInformation->dwMinorVersion = v.minor;
    lpVersionInformation->dwBuildNumber = v.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // 128 is the length of szCSDVersion in characters; a service pack of 0 leaves the string
    // empty, 1 gives "Service Pack 1".
    std::swprintf(lpVersionInformation->szCSDVersion, 128, v.servicePackMajor ? L"Service Pack %u" : L"",
                  v.servicePackMajor);
    // The extended fields are written only when the caller declared the larger structure, so a
    // plain OSVERSIONINFOW is never written past its end.
    if (lpVersionInformation->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(lpVersionInformation);
        ex->wServicePackMajor = static_cast<WORD>(v.servicePackMajor);
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = VER_SUITE_SINGLEUSERTS;
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return TRUE;
}

namespace {
// Position of a type bit's 3-bit condition in a condition mask.
int ConditionShift(DWORD typeBit) {
    // Counts the shifts until one bit is left, which is the index of the highest set bit. Example:
    // 0x4 gives index 2 and shift 6, so its condition occupies bits 6 to 8.
    int index = 0;
    while (typeBit > 1) {
        typeBit >>= 1;
        ++index;
    }
    return index * 3;
}

BYTE ConditionOf(DWORDLONG mask, DWORD typeBit) {
    return static_cast<BYTE>((mask >> ConditionShift(typeBit)) & 7);
}

bool Compare(ULONGLONG actual, ULONGLONG wanted, BYTE condition) {
    switch (condition) {
    case VER_EQUAL:
        return actual == wanted;
    case VER_GREATER:
        return actual > wanted;
    case VER_GREATER_EQUAL:
        return actual >= wanted;
    case VER_LESS:
        return actual < wanted;
    case VER_LESS_EQUAL:
        return actual <= wanted;
    // Any other condition value, including the combining ones, makes the comparison fail.
    default:
        return false;
    }
}
} // namespace

extern "C" ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
    // A zero type or zero condition leaves the mask as it was.
    if (!TypeMask || !Condition)
        return ConditionMask;
    // Each bit of TypeMask up to VER_PRODUCT_TYPE gets the low three bits of Condition ORed into
    // its own slot; higher bits are ignored.
    for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1)
        if (TypeMask & bit)
            ConditionMask |= static_cast<ULONGLONG>(Condition & 7) << ConditionShift(bit);
    return ConditionMask;
}

extern "C" BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                          DWORDLONG dwlConditionMask) {
    // Needs a structure, at least one type bit and a nonzero condition mask; the structure's size
    // field is not looked at.
    if (!lpVersionInformation || !dwTypeMask || !dwlConditionMask) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    sim::WindowsVersion v = Reported();
    // Major, minor and service pack compare as one number, under the condition of the highest part asked.
    const struct {
        DWORD bit;
        ULONGLONG actual, wanted;
    } parts[] = {
        {VER_MAJORVERSION, v.major, lpVersionInformation->dwMajorVersion},
        {VER_MINORVERSION, v.minor, lpVersionInformation->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, v.servicePackMajor, lpVersionInformation->wServicePackMajor},
        {VER_SERVICEPACKMINOR, 0, lpVersionInformation->wServicePackMinor},
    };
    bool ok = true;
    BYTE condition = 0;
    int decided = 0; // -1 actual smaller, 1 actual larger, 0 equal so far
    // Walks major, minor, service pack major and minor in that order: the condition comes from the
    // first part asked, decided from the first asked part that differs. Example: machine 6.1 SP1,
    // asked major 6 and minor 2 with VER_GREATER_EQUAL on major: major ties, then minor 1 < 2 sets
    // -1.
    for (const auto& part : parts) {
        if (!(dwTypeMask & part.bit))
            continue;
        if (!condition)
            condition = ConditionOf(dwlConditionMask, part.bit);
        if (decided == 0 && part.actual != part.wanted)
            decided = part.actual < part.wanted ? -1 : 1;
    }
    // decided + 1 maps smaller, equal, larger onto 0, 1, 2 and compares it with 1; in the example
    // Compare(0, 1, VER_GREATER_EQUAL) fails and the call ends with ERROR_OLD_WIN_VERSION.
    if (condition)
        ok = Compare(static_cast<ULONGLONG>(decided + 1), 1, condition);
    // Build, platform and product type are each checked on their own under their own condition,
    // and only while every earlier check passed.
    if (ok && (dwTypeMask & VER_BUILDNUMBER))
        ok = Compare(v.build, lpVersionInformation->dwBuildNumber,
                     ConditionOf(dwlConditionMask, VER_BUILDNUMBER));
    if (ok && (dwTypeMask & VER_PLATFORMID))
        ok = Compare(VER_PLATFORM_WIN32_NT, lpVersionInformation->dwPlatformId,
                     ConditionOf(dwlConditionMask, VER_PLATFORMID));
    if (ok && (dwTypeMask & VER_PRODUCT_TYPE))
        ok = Compare(VER_NT_WORKSTATION, lpVersionInformation->wProductType,
                     ConditionOf(dwlConditionMask, VER_PRODUCT_TYPE));
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}
