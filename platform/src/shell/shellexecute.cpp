// ShellExecuteW: the machine records what it was asked to start. A program or document on the machine's
// disk, a URL, or one of the shell's known items starts; anything else is not found.
#include <windows.h>
#include <sim/desktop.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <cwctype>
#include <mutex>

namespace {

struct Launches {
    std::mutex lock;
    std::vector<sim::ShellLaunch> list;
};

// Created once and never freed; a machine reset empties the recorded launches.
Launches& TheLaunches() {
    static Launches* launches = [] {
        auto* l = new Launches;
        sim::detail::OnMachineReset([l] {
            std::lock_guard guard(l->lock);
            l->list.clear();
        });
        return l;
    }();
    return *launches;
}

// Lowers each character with std::towlower, not with qvp::ToLower.
std::wstring Lower(std::wstring text) {
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// A URL has a scheme of at least two characters (one letter before ':' is a drive).
bool IsUrl(const std::wstring& file) {
    size_t colon = file.find(L':');
    if (colon == std::wstring::npos || colon < 2 || !std::iswalpha(file[0]))
        return false;
    for (size_t i = 1; i < colon; ++i)
        if (!std::iswalnum(file[i]) && file[i] != L'+' && file[i] != L'-' && file[i] != L'.')
            return false;
    return true;
}

bool IsKnownItem(const std::wstring& file) {
    static const wchar_t* const kKnown[] = {L"powercfg.cpl", L"control", L"control.exe", L"explorer.exe"};
    // Matches the whole lowered text against the list, so a path such as "C:\Windows\explorer.exe"
    // is not a known item.
    std::wstring lower = Lower(file);
    for (auto* known : kKnown)
        if (lower == known)
            return true;
    return false;
}

bool ExistsOnDisk(const std::wstring& file) {
    // Any existing path counts, directories included.
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

extern "C" HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                          LPCWSTR lpDirectory, INT nShowCmd) {
    // Null arguments are recorded as empty texts, and `succeeded` starts false.
    sim::ShellLaunch launch{lpOperation ? lpOperation : L"",
                            lpFile ? lpFile : L"",
                            lpParameters ? lpParameters : L"",
                            lpDirectory ? lpDirectory : L"",
                            nShowCmd,
                            false};
    auto record = [&] {
        auto& l = TheLaunches();
        std::lock_guard guard(l.lock);
        l.list.push_back(launch);
    };
    // A faulted call is still recorded, with `succeeded` false. Codes of 32 or less are returned
    // as they are, and larger ones become SE_ERR_NOASSOC so the result stays in the error range (5
    // returns 5, 1155 returns SE_ERR_NOASSOC).
    if (auto code = sim::detail::Fault("ShellExecuteW")) {
        record();
        SetLastError(*code);
        return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(*code <= 32 ? *code : SE_ERR_NOASSOC));
    }
    // An empty file fails at once; otherwise it succeeds as a URL, then as a known item, then as
    // something found on disk.
    launch.succeeded =
        !launch.file.empty() && (IsUrl(launch.file) || IsKnownItem(launch.file) || ExistsOnDisk(launch.file));
    record();
    if (!launch.succeeded) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_FNF));
    }
    // Any value above 32 tells the caller that the launch succeeded.
    return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));
}

namespace sim {
// Returns a copy, in call order, of every recorded launch, failed ones included.
std::vector<ShellLaunch> ShellLaunches() {
    auto& l = TheLaunches();
    std::lock_guard guard(l.lock);
    return l.list;
}
} // namespace sim
