#include "registry/hive.h"

#include "diag/record_text.h"

#include <sim/machine.h>
#include <sim/process.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <fstream>
#include <random>
#include <sstream>

namespace qvp::reg {
namespace {

constexpr const char* kHiveFile = "hive.txt";
constexpr const char* kVolatileFile = "volatile.txt";
constexpr const char* kLockFile = "hive.lock";

std::filesystem::path RegistryDir() {
    return sim::MachineDir() / "registry";
}

bool WriteFileAtomically(const std::filesystem::path& file, const std::string& content) {
    auto tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out)
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    return !ec;
}

// One pass over the tree: the keys of the hive file (volatile subtrees left out) or of the volatile file.
void Emit(const Key& key, std::vector<std::string>& path, bool volatilePass, std::string& out) {
    path.push_back(diag::EscapeToken(key.name));
    if (key.isVolatile == volatilePass) {
        out += "K";
        for (auto& part : path)
            out += ' ' + part;
        out += '\n';
        for (auto& value : key.values) {
            out += "V " + diag::EscapeToken(value.name) + ' ' + std::to_string(value.type) + ' ' +
                   diag::HexToken(value.data.data(), value.data.size()) + '\n';
        }
    }
    if (volatilePass || !key.isVolatile) {
        for (auto& [folded, sub] : key.subkeys)
            Emit(*sub, path, volatilePass, out);
    }
    path.pop_back();
}

void Parse(Key& root, const std::filesystem::path& file, bool volatilePass) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return;
    std::string line;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        auto parts = diag::SplitRecord(line);
        if (parts[0] == "K" && parts.size() >= 2) {
            current = nullptr;
            Key* parent = &root;
            for (std::size_t i = 1; parent && i + 1 < parts.size(); ++i) {
                auto name = diag::UnescapeToken(parts[i]);
                Key* next = name ? parent->Sub(*name) : nullptr;
                if (!next && name && !volatilePass)
                    next = parent->AddSub(*name, false);
                parent = next;
            }
            auto name = diag::UnescapeToken(parts.back());
            if (!parent || !name || (volatilePass && parent == &root))
                continue;
            Key* key = parent->Sub(*name);
            if (!key)
                key = parent->AddSub(*name, volatilePass);
            else if (key->isVolatile != volatilePass)
                continue; // the same key in both files: the hive wins
            current = key;
        } else if (parts[0] == "V" && parts.size() == 4 && current) {
            auto name = diag::UnescapeToken(parts[1]);
            auto data = diag::UnhexToken(parts[3]);
            DWORD type = 0;
            try {
                type = static_cast<DWORD>(std::stoul(std::string(parts[2])));
            } catch (...) {
                continue;
            }
            if (!name || !data)
                continue;
            if (Value* existing = current->FindValue(*name)) {
                existing->type = type;
                existing->data = std::move(*data);
            } else {
                current->values.push_back({std::move(*name), type, std::move(*data)});
            }
        }
    }
}

std::string NewStamp(const std::string& old) {
    unsigned long long counter = 0;
    std::istringstream(old) >> counter;
    static std::mt19937_64 rng{std::random_device{}()};
    return std::to_string(counter + 1) + ' ' + std::to_string(rng());
}

} // namespace

std::wstring Fold(std::wstring_view name) {
    std::wstring out(name);
    for (auto& c : out) {
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        else if (static_cast<std::uint32_t>(c) >= 0x80)
            c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return out;
}

Key* Key::Sub(std::wstring_view name) const {
    auto it = subkeys.find(Fold(name));
    return it == subkeys.end() ? nullptr : it->second.get();
}

Key* Key::AddSub(std::wstring_view name, bool makeVolatile) {
    auto key = std::make_unique<Key>();
    key->name = name;
    key->isVolatile = makeVolatile;
    Key* raw = key.get();
    subkeys[Fold(name)] = std::move(key);
    return raw;
}

Value* Key::FindValue(std::wstring_view name) {
    auto folded = Fold(name);
    for (auto& value : values) {
        if (Fold(value.name) == folded)
            return &value;
    }
    return nullptr;
}

bool Key::RemoveValue(std::wstring_view name) {
    auto folded = Fold(name);
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (Fold(it->name) == folded) {
            values.erase(it);
            return true;
        }
    }
    return false;
}

std::wstring CurrentUserSid() {
    return sim::CurrentSessionId() == 0 ? kLocalSystemSid : kInteractiveUserSid;
}

bool PredefinedPath(HKEY key, Path& path) {
    if (key == HKEY_LOCAL_MACHINE)
        path = {kMachineRoot};
    else if (key == HKEY_USERS)
        path = {kUsersRoot};
    else if (key == HKEY_CLASSES_ROOT)
        path = {kMachineRoot, L"SOFTWARE", L"Classes"};
    else if (key == HKEY_CURRENT_USER)
        path = {kUsersRoot, CurrentUserSid()};
    else
        return false;
    return true;
}

LONG SplitSubKey(LPCWSTR subKey, Path& parts) {
    parts.clear();
    if (!subKey)
        return ERROR_SUCCESS;
    std::wstring_view rest(subKey);
    while (!rest.empty()) {
        auto slash = rest.find(L'\\');
        auto part = rest.substr(0, slash);
        if (part.empty())
            return ERROR_BAD_PATHNAME;
        if (part.size() > 255)
            return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (slash == std::wstring_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return ERROR_SUCCESS;
}

Key* Hive::Find(Key& root, const Path& path) {
    Key* key = &root;
    for (auto& part : path) {
        key = key->Sub(part);
        if (!key)
            return nullptr;
    }
    return key;
}

HKEY Hive::AddHandle(OpenKey key) {
    std::lock_guard guard(m_handleLock);
    UINT_PTR value = m_nextHandle;
    m_nextHandle += 4;
    m_handles.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
}

bool Hive::LookupHandle(HKEY key, OpenKey& out) {
    std::lock_guard guard(m_handleLock);
    auto it = m_handles.find(reinterpret_cast<UINT_PTR>(key));
    if (it == m_handles.end())
        return false;
    out = it->second;
    return true;
}

bool Hive::RemoveHandle(HKEY key) {
    std::lock_guard guard(m_handleLock);
    return m_handles.erase(reinterpret_cast<UINT_PTR>(key)) > 0;
}

std::size_t Hive::HandleCount() {
    std::lock_guard guard(m_handleLock);
    return m_handles.size();
}

Hive::HostLock::HostLock(Hive& hive, bool exclusive) : fd(-1) {
    auto dir = RegistryDir();
    // A forked child opens the lock file anew: a lock is shared by every descriptor of one open.
    if (hive.m_lockFd < 0 || hive.m_dir != dir.string() || hive.m_lockPid != ::getpid()) {
        if (hive.m_lockFd >= 0)
            ::close(hive.m_lockFd);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        hive.m_lockFd = ::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        hive.m_dir = dir.string();
        hive.m_lockPid = ::getpid();
        hive.m_loaded = false;
    }
    fd = hive.m_lockFd;
    if (fd >= 0) {
        while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    hive.Refresh();
}

Hive::HostLock::~HostLock() {
    if (fd >= 0)
        ::flock(fd, LOCK_UN);
}

std::string Hive::ReadStamp() {
    if (m_lockFd < 0)
        return {};
    char buf[64] = {};
    ssize_t n = ::pread(m_lockFd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void Hive::Refresh() {
    auto stamp = ReadStamp();
    if (m_loaded && stamp == m_stamp)
        return;
    Load();
    m_stamp = stamp;
    m_loaded = true;
}

namespace {

struct NewMachineValues {
    std::mutex lock;
    std::vector<std::pair<Path, Value>> values;
};

NewMachineValues& Defaults() {
    static NewMachineValues* defaults = new NewMachineValues;
    return *defaults;
}

} // namespace

void AddNewMachineValue(Path keyPath, Value value) {
    NewMachineValues& d = Defaults();
    std::lock_guard guard(d.lock);
    d.values.emplace_back(std::move(keyPath), std::move(value));
}

void Hive::Load() {
    m_root = std::make_unique<Key>();
    std::filesystem::path dir(m_dir);
    std::error_code ec;
    bool fresh = !m_dir.empty() && !std::filesystem::exists(dir / kHiveFile, ec);
    Parse(*m_root, dir / kHiveFile, false);
    Parse(*m_root, dir / kVolatileFile, true);
    EnsureStandardKeys();
    if (fresh) {
        NewMachineValues& d = Defaults();
        std::lock_guard guard(d.lock);
        for (auto& [path, value] : d.values) {
            Key* key = m_root.get();
            for (auto& part : path) {
                Key* next = key->Sub(part);
                key = next ? next : key->AddSub(part, false);
            }
            if (Value* existing = key->FindValue(value.name))
                *existing = value;
            else
                key->values.push_back(value);
        }
    }
}

void Hive::EnsureStandardKeys() {
    static const std::vector<Path> standard = {
        {kMachineRoot, L"HARDWARE"},
        {kMachineRoot, L"SOFTWARE", L"Classes"},
        {kMachineRoot, L"SYSTEM"},
        {kUsersRoot, L".DEFAULT"},
        {kUsersRoot, kLocalSystemSid, L"Software", L"Classes"},
        {kUsersRoot, kInteractiveUserSid, L"Software", L"Classes"},
    };
    for (auto& path : standard) {
        Key* key = m_root.get();
        for (auto& part : path) {
            Key* next = key->Sub(part);
            key = next ? next : key->AddSub(part, false);
        }
    }
}

bool Hive::Save() {
    std::string hive, volatileKeys;
    std::vector<std::string> path;
    for (auto& [folded, top] : m_root->subkeys) {
        Emit(*top, path, false, hive);
        Emit(*top, path, true, volatileKeys);
    }
    std::filesystem::path dir(m_dir);
    bool ok = m_lockFd >= 0 && WriteFileAtomically(dir / kHiveFile, hive) &&
              WriteFileAtomically(dir / kVolatileFile, volatileKeys);
    auto stamp = NewStamp(ReadStamp());
    if (m_lockFd >= 0 && ::ftruncate(m_lockFd, 0) == 0 &&
        ::pwrite(m_lockFd, stamp.data(), stamp.size(), 0) == static_cast<ssize_t>(stamp.size())) {
        m_stamp = stamp;
    } else {
        ok = false;
    }
    if (!ok)
        m_loaded = false; // read the machine's state again at the next access
    return ok;
}

void Hive::Reset() {
    {
        std::lock_guard guard(m_lock);
        if (m_lockFd >= 0)
            ::close(m_lockFd);
        m_lockFd = -1;
        m_dir.clear();
        m_loaded = false;
        m_root = std::make_unique<Key>();
    }
    std::lock_guard guard(m_handleLock);
    m_handles.clear();
}

void Hive::Restart() {
    std::lock_guard guard(m_lock);
    HostLock host(*this, true);
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(m_dir) / kVolatileFile, ec);
    auto stamp = NewStamp(ReadStamp());
    if (m_lockFd >= 0 && ::ftruncate(m_lockFd, 0) == 0)
        (void)!::pwrite(m_lockFd, stamp.data(), stamp.size(), 0);
    m_loaded = false;
}

Hive& TheHive() {
    static Hive* hive = [] {
        auto* h = new Hive; // used from static destructors of other modules
        sim::detail::OnMachineReset([h] { h->Reset(); });
        sim::detail::OnMachineRestart([h] { h->Restart(); });
        return h;
    }();
    return *hive;
}

} // namespace qvp::reg
