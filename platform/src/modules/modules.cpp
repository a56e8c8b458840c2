// Modules: the host objects of the process seen as Windows modules. HMODULE is the base address of the
// host object (dladdr's dli_fbase); built-in modules of the layer have handles of their own.
//
// Every process of the machine runs in this one host program, but a module that a process loads by its
// Windows name is its own: the first LoadLibraryW of a module in a process loads a private copy of the host
// shared object (the host's dynamic loader hands out one instance per file), so each process has the
// module's own statics, and a process started later gets a fresh instance. Modules that the host program
// links directly are one instance that every process sees.
#include "diag/damage.h"
#include "modules/modules.h"
#include "process/context.h"
#include "files/paths.h"
#include "process/identity.h"

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/files.h>
#include <sim/modules.h>

#include <atomic>
#include <dlfcn.h>
#include <fstream>
#include <link.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace qvp {
namespace {

char g_anchor; // an address inside the layer's own object

struct Identity {
    std::wstring path;
    std::optional<VersionResource> version;
    std::optional<DWORD> owner; // a module that a process loads is its own; one linked in is everyone's
};

// The process for which the calling thread loads a module: the module's static initialisation registers
// its identity for that process.
thread_local std::optional<DWORD> t_loadingFor;

// A module loaded by LoadLibraryW in one process of the machine.
struct Loaded {
    void* dl = nullptr;
    int references = 0;
    std::wstring path;
    DWORD owner = 0;    // the process that loaded it (0: the first process)
    bool ended = false; // its process has ended: it stays mapped (threads may still run its code) but no
                        // process finds it any more
    fs::path copy;      // the host file this instance was loaded from
};

struct Builtin {
    std::wstring fileName;
    void* base;
    std::map<std::string, FARPROC> exports;
};

struct HostModule {
    std::wstring windowsPath;
    fs::path host;
};

struct ModuleTable {
    // Held across a module's loading and unloading (which run its static initialisation and destruction),
    // never taken while `lock` is held: one load at a time, so that a process never gets two instances of
    // a module.
    std::recursive_mutex loaderLock;
    std::mutex lock;
    // The identities that modules register as their static initialisation runs, which the host's loader
    // runs under a lock of its own: kept under a lock of their own, taken after `lock` if at all, and
    // never held while calling into the host's loader.
    std::mutex identityLock;
    std::map<void*, Identity> identities;
    std::map<void*, Loaded> loaded;
    std::vector<std::unique_ptr<Builtin>> builtins;
    std::set<std::wstring> absent;                                // folded file names
    std::map<std::wstring, std::unique_ptr<char[]>> markedLoaded; // folded file names: a base of their own
    std::optional<std::vector<HostModule>> hostModules;           // read from the machine folder on first use
};

ModuleTable& Table() {
    static ModuleTable* table = new ModuleTable;
    return *table;
}

std::wstring Fold(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out)
        c = files::FoldCase(c);
    return out;
}

void* BaseOfAddress(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info))
        return nullptr;
    return info.dli_fbase;
}

void* BaseOfHandle(void* dl) {
    struct link_map* map = nullptr;
    if (!dl || dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return nullptr;
    return BaseOfAddress(map->l_ld);
}

void* ProgramBase() {
    static void* base = [] {
        void* self = dlopen(nullptr, RTLD_NOW);
        void* b = BaseOfHandle(self);
        if (self)
            dlclose(self);
        return b;
    }();
    return base;
}

void* LayerBase() {
    static void* base = BaseOfAddress(&g_anchor);
    return base;
}

std::wstring SystemPath(const std::wstring& fileName) {
    return L"C:\\Windows\\system32\\" + fileName;
}

// The file-name part of a module name, with ".dll" added when it has no extension.
std::wstring ModuleFileName(std::wstring name) {
    std::replace(name.begin(), name.end(), L'/', L'\\');
    std::wstring file = name.substr(name.rfind(L'\\') == std::wstring::npos ? 0 : name.rfind(L'\\') + 1);
    if (!file.empty() && file.back() == L'.')
        file.pop_back();
    else if (file.find(L'.') == std::wstring::npos)
        file += L".dll";
    return file;
}

bool HasFolder(const std::wstring& name) {
    return name.find_first_of(L"\\/") != std::wstring::npos;
}

// True when a module called `name` (file name, or full path) is the module at `path`.
bool NameMatches(const std::wstring& name, const std::wstring& path) {
    if (HasFolder(name)) {
        std::wstring n = name;
        std::replace(n.begin(), n.end(), L'/', L'\\');
        return files::EqualNoCase(n, path) || files::EqualNoCase(ModuleFileName(n), path);
    }
    return files::EqualNoCase(ModuleFileName(name), ModuleFileName(path));
}

fs::path HostModulesFile() {
    return sim::MachineDir() / "modules.txt";
}

std::vector<HostModule>& HostModules(ModuleTable& t) {
    if (!t.hostModules) {
        t.hostModules.emplace();
        const fs::path file = HostModulesFile();
        auto read = diag::ReadMachineFile(file);
        if (read.present && !read.content)
            diag::ReportDamage(L"Module list file \"" + files::FromUtf8(file.string()) +
                               L"\" is damaged (it cannot be read as a file): the machine's registered " +
                               L"modules cannot be loaded and the file is left as it is.");
        std::istringstream in(read.content.value_or(std::string()));
        std::string line;
        while (std::getline(in, line)) {
            auto tab = line.find('\t');
            if (tab != std::string::npos)
                t.hostModules->push_back({files::FromUtf8(line.substr(0, tab)), line.substr(tab + 1)});
        }
    }
    return *t.hostModules;
}

std::wstring HostFallbackPath(void* base) {
    Dl_info info{};
    std::string name = "module.dll";
    if (base && dladdr(base, &info) && info.dli_fname && *info.dli_fname)
        name = fs::path(info.dli_fname).filename().string();
    return SystemPath(files::FromUtf8(name));
}

// The program's own Windows file name when it declares none: its host file inside the machine's drive,
// else a program of the maker's folder.
std::wstring ProgramFallbackPath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::wstring mapped = WindowsPathFor(exe);
        if (!mapped.empty())
            return mapped;
    }
    std::wstring name = ec ? L"program" : files::FromUtf8(exe.filename().string());
    if (name.find(L'.') == std::wstring::npos)
        name += L".exe";
    return L"C:\\Program Files\\Qv\\" + name;
}

// The calling thread's process, found before the table's lock is taken: a thread's first look at it may
// take the host loader's lock, which a module being loaded holds while it waits for the table.
struct Caller {
    std::shared_ptr<ProcessContext> process = CurrentProcess();
    DWORD Owner() const { return process ? process->Id() : 0; } // 0: the first process
};

std::optional<std::wstring> IdentityPath(ModuleTable& t, void* base) {
    std::lock_guard guard(t.identityLock);
    if (auto it = t.identities.find(base); it != t.identities.end())
        return it->second.path;
    return std::nullopt;
}

// Path of a module handle; empty for an unknown handle. Called with the lock held.
std::wstring PathOfLocked(ModuleTable& t, void* base, const Caller& caller) {
    if (!base)
        base = ProgramBase();
    // A process of the machine started from this host program is its image.
    if (caller.process && base == ProgramBase())
        return caller.process->Start().imagePath;
    if (auto path = IdentityPath(t, base))
        return *path;
    if (auto it = t.loaded.find(base); it != t.loaded.end())
        return it->second.path;
    for (auto& b : t.builtins)
        if (b->base == base)
            return SystemPath(b->fileName);
    if (base == ProgramBase())
        return ProgramFallbackPath();
    if (base == LayerBase())
        return SystemPath(L"kernel32.dll");
    if (BaseOfAddress(base) == base)
        return HostFallbackPath(base);
    return {};
}

Builtin* FindBuiltinLocked(ModuleTable& t, const std::wstring& name) {
    if (HasFolder(name)) {
        std::wstring n = name;
        std::replace(n.begin(), n.end(), L'/', L'\\');
        std::wstring folder = n.substr(0, n.rfind(L'\\'));
        if (!files::EqualNoCase(folder, L"C:\\Windows\\system32"))
            return nullptr;
    }
    std::wstring file = ModuleFileName(name);
    for (auto& b : t.builtins)
        if (files::EqualNoCase(b->fileName, file))
            return b.get();
    return nullptr;
}

// False for a module that another process loaded, or whose process has ended. Called with the lock held.
bool VisibleToLocked(ModuleTable& t, void* base, DWORD owner) {
    auto it = t.loaded.find(base);
    return it == t.loaded.end() || (!it->second.ended && it->second.owner == owner);
}

// The handle of a module that is loaded under `name` in the calling process, or null. Called with the lock
// held.
void* FindLoadedLocked(ModuleTable& t, const std::wstring& name, const Caller& caller) {
    if (t.absent.count(Fold(ModuleFileName(name))))
        return nullptr;
    if (auto* b = FindBuiltinLocked(t, name))
        return b->base;
    if (auto it = t.markedLoaded.find(Fold(ModuleFileName(name))); it != t.markedLoaded.end())
        return it->second.get();
    const DWORD owner = caller.Owner();
    {
        std::lock_guard guard(t.identityLock);
        for (auto& [base, identity] : t.identities)
            if ((!identity.owner || *identity.owner == owner) && NameMatches(name, identity.path) &&
                VisibleToLocked(t, base, owner))
                return base;
    }
    for (auto& [base, loaded] : t.loaded)
        if (!loaded.ended && loaded.owner == owner && NameMatches(name, loaded.path))
            return base;
    if (NameMatches(name, PathOfLocked(t, nullptr, caller)))
        return ProgramBase();
    return nullptr;
}

void PlaceFile(const std::wstring& windowsPath, const std::optional<VersionResource>& version) {
    sim::PlaceModuleFile(windowsPath, version);
}

void PlaceAllModuleFiles() {
    std::vector<std::pair<std::wstring, std::optional<VersionResource>>> files;
    bool programDeclared = false;
    {
        auto& t = Table();
        std::lock_guard guard(t.lock);
        t.hostModules.reset();
        t.absent.clear();
        t.markedLoaded.clear();
        std::lock_guard identities(t.identityLock);
        for (auto& [base, identity] : t.identities) {
            files.emplace_back(identity.path, identity.version);
            programDeclared = programDeclared || base == ProgramBase();
        }
    }
    if (!programDeclared)
        files.emplace_back(ProgramFallbackPath(), std::nullopt);
    for (auto& [path, version] : files)
        PlaceFile(path, version);
}

// The modules of a process that has ended are handed to no process any more (a process started later loads
// its own). They stay mapped: threads that the process left behind may still run their code.
void ForgetModulesOf(DWORD processId) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    for (auto& [base, loaded] : t.loaded)
        if (loaded.owner == processId)
            loaded.ended = true;
}

[[maybe_unused]] const bool registered = [] {
    // Found once here, never first under the table's lock (finding them takes the host loader's lock).
    ProgramBase();
    LayerBase();
    sim::detail::OnMachineReset(PlaceAllModuleFiles);
    OnProcessEnd(ForgetModulesOf);
    return true;
}();

// A private copy of a host shared object in the machine folder, under a name no other load uses (also
// across host programs that share the machine folder); empty when it cannot be made.
fs::path PrivateCopy(const fs::path& host) {
    static std::atomic<unsigned> copies{0};
    const fs::path folder = sim::MachineDir() / "loader";
    std::error_code error;
    fs::create_directories(folder, error);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path copy = folder / (std::to_string(getpid()) + "-" + std::to_string(++copies) + "-" +
                                        host.filename().string());
        // Never over an existing file: a program may have it mapped.
        if (fs::copy_file(host, copy, fs::copy_options::none, error))
            return copy;
        if (error != std::errc::file_exists)
            return {};
    }
    return {};
}

void RegisterIdentity(void* base, const wchar_t* windowsPath, std::optional<VersionResource> version) {
    if (!base || !windowsPath)
        return;
    {
        auto& t = Table();
        std::lock_guard guard(t.identityLock);
        t.identities[base] = Identity{windowsPath, version, t_loadingFor};
    }
    if (const char* machine = std::getenv(sim::kMachineDirVariable); machine && *machine)
        PlaceFile(windowsPath, version);
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

} // namespace

ModuleIdentity::ModuleIdentity(const wchar_t* windowsPath) : m_base(BaseOfAddress(this)) {
    RegisterIdentity(m_base, windowsPath, std::nullopt);
}

ModuleIdentity::ModuleIdentity(const wchar_t* windowsPath, VersionResource version)
    : m_base(BaseOfAddress(this)) {
    RegisterIdentity(m_base, windowsPath, std::move(version));
}

ModuleIdentity::~ModuleIdentity() {
    auto& t = Table();
    std::lock_guard guard(t.identityLock);
    t.identities.erase(m_base);
}

void RegisterBuiltinModule(const wchar_t* fileName, std::initializer_list<BuiltinExport> exports) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    std::wstring file = ModuleFileName(fileName);
    Builtin* builtin = nullptr;
    for (auto& b : t.builtins)
        if (files::EqualNoCase(b->fileName, file))
            builtin = b.get();
    if (!builtin) {
        void* base = files::EqualNoCase(file, L"kernel32.dll") ? LayerBase() : new char[16];
        t.builtins.push_back(std::make_unique<Builtin>(Builtin{file, base, {}}));
        builtin = t.builtins.back().get();
    }
    for (const auto& e : exports)
        builtin->exports[e.name] = e.proc;
}

HMODULE ModuleForResources(const std::wstring& windowsPath) {
    if (HMODULE own = GetModuleHandleW(windowsPath.c_str()))
        return own;
    {
        auto& t = Table();
        std::lock_guard guard(t.lock);
        std::lock_guard identities(t.identityLock);
        for (auto& [base, identity] : t.identities)
            if (files::EqualNoCase(identity.path, windowsPath))
                return static_cast<HMODULE>(base);
    }
    // The host program's own modules, as the machine's first process sees them.
    FirstProcessScope first;
    return GetModuleHandleW(windowsPath.c_str());
}

std::wstring ProgramWindowsPath() {
    const Caller caller;
    auto& t = Table();
    std::lock_guard guard(t.lock);
    return PathOfLocked(t, nullptr, caller);
}

} // namespace qvp

namespace sim {

bool PlaceModuleFile(const std::wstring& windowsPath, const std::optional<qvp::VersionResource>& version) {
    auto host = qvp::HostPathFor(windowsPath);
    if (host.error != ERROR_SUCCESS && host.error != ERROR_PATH_NOT_FOUND)
        return false;
    std::string bytes = qvp::ModuleFileBytes(version);
    if (sim::ReadFile(windowsPath) == bytes)
        return true; // unchanged: keep the file (and its time and signature) as it is
    return sim::WriteFile(windowsPath, bytes);
}

void RegisterModule(const std::wstring& windowsPath, const std::filesystem::path& hostSharedObject) {
    auto& t = qvp::Table();
    std::lock_guard guard(t.lock);
    auto& modules = qvp::HostModules(t);
    for (auto m = modules.rbegin(); m != modules.rend(); ++m)
        if (qvp::files::EqualNoCase(m->windowsPath, windowsPath)) {
            if (m->host == hostSharedObject)
                return; // so registered already
            break;
        }
    modules.push_back({windowsPath, hostSharedObject});
    std::ofstream out(qvp::HostModulesFile(), std::ios::app);
    out << qvp::files::ToUtf8(windowsPath) << '\t' << hostSharedObject.string() << '\n';
}

void SetModuleLoaded(const std::wstring& fileName, bool loaded) {
    auto& t = qvp::Table();
    std::lock_guard guard(t.lock);
    const std::wstring key = qvp::Fold(qvp::ModuleFileName(fileName));
    if (!loaded)
        t.markedLoaded.erase(key);
    else if (!t.markedLoaded.count(key))
        t.markedLoaded[key] = std::make_unique<char[]>(16);
}

void SetModuleAbsent(const std::wstring& fileName, bool absent) {
    auto& t = qvp::Table();
    std::lock_guard guard(t.lock);
    std::wstring key = qvp::Fold(qvp::ModuleFileName(fileName));
    if (absent)
        t.absent.insert(key);
    else
        t.absent.erase(key);
}

} // namespace sim

using namespace qvp;

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (auto code = sim::detail::Fault("GetModuleFileNameW")) {
        SetLastError(*code);
        return 0;
    }
    std::wstring path;
    {
        const Caller caller;
        auto& t = Table();
        std::lock_guard guard(t.lock);
        path = PathOfLocked(t, hModule, caller);
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= nSize) {
        // Cut to the buffer, terminated; the answer is the buffer size.
        std::copy_n(path.begin(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(path.begin(), path.end(), lpFilename);
    lpFilename[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName)
        return static_cast<HMODULE>(ProgramBase());
    const Caller caller;
    auto& t = Table();
    std::lock_guard guard(t.lock);
    void* base = FindLoadedLocked(t, lpModuleName, caller);
    if (!base)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return static_cast<HMODULE>(base);
}

extern "C" BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    if (!phModule)
        return Fail(ERROR_INVALID_PARAMETER);
    *phModule = nullptr;
    void* base = nullptr;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        base = BaseOfAddress(lpModuleName);
        if (!base)
            return Fail(ERROR_MOD_NOT_FOUND);
    } else {
        base = GetModuleHandleW(lpModuleName);
        if (!base)
            return FALSE;
    }
    if (!(dwFlags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN))) {
        auto& t = Table();
        std::lock_guard guard(t.lock);
        if (auto it = t.loaded.find(base); it != t.loaded.end())
            ++it->second.references;
    }
    *phModule = static_cast<HMODULE>(base);
    return TRUE;
}

namespace {

// The loaded module of the calling process called `name`, its reference count raised; null when it is not
// loaded there (nothing set in `host` when no module of the machine has that name, and the last error set
// when loading must fail). Called with the lock held.
void* FindForLoadLocked(ModuleTable& t, const std::wstring& name, const Caller& caller,
                        std::optional<HostModule>& host, DWORD& error) {
    if (t.absent.count(Fold(ModuleFileName(name)))) {
        error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    if (void* base = FindLoadedLocked(t, name, caller)) {
        if (auto it = t.loaded.find(base); it != t.loaded.end())
            ++it->second.references;
        return base;
    }
    for (const auto& m : HostModules(t))
        if (NameMatches(name, m.windowsPath))
            host = m;
    if (!host)
        error = ERROR_MOD_NOT_FOUND;
    return nullptr;
}

} // namespace

extern "C" HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) {
    if (auto code = sim::detail::Fault("LoadLibraryW")) {
        SetLastError(*code);
        return nullptr;
    }
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const std::wstring name = lpLibFileName;
    const Caller caller;
    auto& t = Table();
    // One load at a time: a thread that finds the module loaded finds it with its reference counted.
    std::lock_guard loading(t.loaderLock);
    std::optional<HostModule> module;
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard guard(t.lock);
        if (void* base = FindForLoadLocked(t, name, caller, module, error))
            return static_cast<HMODULE>(base);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    // The process's own instance. Loading runs the module's static initialisation (which may register its
    // identity): the table's lock is not held here.
    const fs::path copy = PrivateCopy(module->host);
    const std::optional<DWORD> outer = std::exchange(t_loadingFor, caller.Owner()); // a load inside a load
    void* dl = copy.empty() ? nullptr : dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    t_loadingFor = outer;
    void* base = BaseOfHandle(dl);
    if (!base) {
        if (dl)
            dlclose(dl);
        std::error_code ignored;
        if (!copy.empty())
            fs::remove(copy, ignored);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard guard(t.lock);
    t.loaded[base] = Loaded{dl, 1, module->windowsPath, caller.Owner(), false, copy};
    return static_cast<HMODULE>(base);
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (!lpProcName || reinterpret_cast<ULONG_PTR>(lpProcName) <= 0xFFFF) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* base = hModule ? static_cast<void*>(hModule) : ProgramBase();
    void* dl = nullptr;
    bool opened = false;
    {
        auto& t = Table();
        std::lock_guard guard(t.lock);
        for (auto& b : t.builtins) {
            if (b->base == base) {
                auto it = b->exports.find(lpProcName);
                if (it == b->exports.end() || !it->second) { // a null export is hidden
                    SetLastError(ERROR_PROC_NOT_FOUND);
                    return nullptr;
                }
                return it->second;
            }
        }
        if (auto it = t.loaded.find(base); it != t.loaded.end())
            dl = it->second.dl;
    }
    if (!dl) {
        Dl_info info{};
        if (BaseOfAddress(base) != base || !dladdr(base, &info)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        dl = base == ProgramBase() ? dlopen(nullptr, RTLD_NOW)
                                   : dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        opened = dl != nullptr;
    }
    void* symbol = dl ? dlsym(dl, lpProcName) : nullptr;
    if (opened)
        dlclose(dl);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    const Caller caller;
    auto& t = Table();
    Loaded doomed;
    {
        std::lock_guard guard(t.lock);
        auto it = t.loaded.find(hLibModule);
        if (it == t.loaded.end()) {
            for (auto& b : t.builtins)
                if (b->base == hLibModule)
                    return TRUE;
            if (IdentityPath(t, hLibModule) || hLibModule == ProgramBase())
                return TRUE;
            return Fail(ERROR_INVALID_HANDLE);
        }
        if (it->second.owner != caller.Owner())
            return Fail(ERROR_INVALID_HANDLE); // another process's module
        if (it->second.ended)
            return TRUE; // kept mapped for the threads its process left behind
        if (--it->second.references > 0)
            return TRUE;
        doomed = std::move(it->second);
        t.loaded.erase(it);
    }
    {
        // Unloading runs the module's static destruction: the table's lock is not held here.
        std::lock_guard unloading(t.loaderLock);
        dlclose(doomed.dl);
    }
    std::error_code ignored;
    fs::remove(doomed.copy, ignored);
    return TRUE;
}

namespace {
[[maybe_unused]] const bool kernel32 = [] {
    RegisterBuiltinModule(
        L"kernel32.dll",
        {Export("GetModuleFileNameW", &GetModuleFileNameW), Export("GetModuleHandleW", &GetModuleHandleW),
         Export("LoadLibraryW", &LoadLibraryW), Export("GetProcAddress", &GetProcAddress),
         Export("FreeLibrary", &FreeLibrary), Export("GetVersionExW", &GetVersionExW),
         Export("VerifyVersionInfoW", &VerifyVersionInfoW),
         Export("ProcessIdToSessionId", &ProcessIdToSessionId), Export("CreateFileW", &CreateFileW),
         Export("ReadFile", &ReadFile), Export("WriteFile", &WriteFile), Export("LocalAlloc", &LocalAlloc),
         Export("LocalFree", &LocalFree)});
    return true;
}();
} // namespace
