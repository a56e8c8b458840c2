#include "registry/hive.h"

#include "diag/damage.h"
#include "diag/record_text.h"

#include <sim/machine.h>
#include <sim/process.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
// A walk with a stack of its own: a key's depth costs no stack of the thread.
void Emit(const Key& top, bool volatilePass, std::string& out) {
    struct Frame {
        const Key* key;
        std::map<std::wstring, std::unique_ptr<Key>>::const_iterator next;
    };
    std::vector<std::string> path;
    std::vector<Frame> stack;
    auto enter = [&](const Key& key) {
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
        bool descend = volatilePass || !key.isVolatile;
        stack.push_back({&key, descend ? key.subkeys.begin() : key.subkeys.end()});
    };
    enter(top);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.key->subkeys.end()) {
            stack.pop_back();
            path.pop_back();
            continue;
        }
        const Key& sub = *frame.next->second;
        ++frame.next;
        enter(sub);
    }
}

// Where a registry file cannot be read: its line (1 for the first) and what is wrong there.
struct Damage {
    std::size_t line;
    std::wstring reason;
};

bool IsRootName(const std::wstring& name) {
    return Fold(name) == kMachineRoot || Fold(name) == kUsersRoot;
}

// Reads one registry file into the tree; every line must be a whole record, or nothing of the file is
// taken. A key of the volatile file whose parent is gone, or that the hive file also holds, is left out
// with its values (the hive wins).
std::optional<Damage> Parse(Key& root, const std::filesystem::path& file, bool volatilePass) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string content(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof())
        return Damage{0, L"the file cannot be read"};
    Key* current = nullptr;
    bool skipping = false; // the values of a key left out
    std::size_t number = 0;
    for (std::size_t at = 0; at < content.size();) {
        ++number;
        auto end = content.find('\n', at);
        if (end == std::string::npos)
            return Damage{number, L"the file ends inside the line"};
        std::string_view line(content.data() + at, end - at);
        at = end + 1;
        if (line.find('\r') != std::string_view::npos)
            return Damage{number, L"a carriage return inside the line"};
        auto parts = diag::SplitRecord(line);
        if (parts[0] == "K") {
            if (parts.size() < 2)
                return Damage{number, L"a key without a name"};
            if (parts.size() - 2 > kMaxKeyDepth)
                return Damage{number, L"a key deeper than 512 levels"};
            std::vector<std::wstring> names;
            for (std::size_t i = 1; i < parts.size(); ++i) {
                auto name = diag::UnescapeToken(parts[i]);
                if (!name)
                    return Damage{number, L"a key name with a bad escape"};
                if (name->empty())
                    return Damage{number, L"a key with an empty name"};
                if (name->size() > kMaxKeyNameLength)
                    return Damage{number, L"a key name longer than 255 characters"};
                names.push_back(std::move(*name));
            }
            if (!IsRootName(names[0]))
                return Damage{number, L"a key outside HKEY_LOCAL_MACHINE and HKEY_USERS"};
            current = nullptr;
            skipping = true;
            Key* parent = &root;
            for (std::size_t i = 0; parent && i + 1 < names.size(); ++i) {
                Key* next = parent->Sub(names[i]);
                if (!next && !volatilePass)
                    next = parent->AddSub(names[i], false);
                parent = next;
            }
            if (!parent || (volatilePass && parent == &root))
                continue;
            Key* key = parent->Sub(names.back());
            if (!key)
                key = parent->AddSub(names.back(), volatilePass);
            else if (key->isVolatile != volatilePass)
                continue;
            current = key;
            skipping = false;
        } else if (parts[0] == "V") {
            if (parts.size() != 4)
                return Damage{number, L"a value line without its name, type and data"};
            if (!current && !skipping)
                return Damage{number, L"a value before the first key"};
            auto name = diag::UnescapeToken(parts[1]);
            if (!name)
                return Damage{number, L"a value name with a bad escape"};
            if (name->size() > kMaxValueNameLength)
                return Damage{number, L"a value name longer than 16383 characters"};
            std::string_view typeText = parts[2];
            unsigned long long type = 0;
            bool typeOk = !typeText.empty() && typeText.size() <= 10;
            for (char c : typeText) {
                typeOk = typeOk && c >= '0' && c <= '9';
                type = type * 10 + static_cast<unsigned>(c - '0');
            }
            if (!typeOk || type > 0xFFFFFFFFull)
                return Damage{number, L"a value type that is not a number"};
            auto data = diag::UnhexToken(parts[3]);
            if (!data)
                return Damage{number, L"value data that is not hexadecimal"};
            if (!current)
                continue;
            if (Value* existing = current->FindValue(*name)) {
                existing->type = static_cast<DWORD>(type);
                existing->data = std::move(*data);
            } else {
                current->values.push_back({std::move(*name), static_cast<DWORD>(type), std::move(*data)});
            }
        } else {
            return Damage{number, L"not a key or value record"};
        }
    }
    return std::nullopt;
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

Key::~Key() {
    std::vector<std::unique_ptr<Key>> pending;
    for (auto& [folded, sub] : subkeys)
        pending.push_back(std::move(sub));
    subkeys.clear();
    while (!pending.empty()) {
        std::unique_ptr<Key> key = std::move(pending.back());
        pending.pop_back();
        for (auto& [folded, sub] : key->subkeys)
            pending.push_back(std::move(sub));
        key->subkeys.clear();
    }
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
        if (part.size() > kMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (slash == std::wstring_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return ERROR_SUCCESS;
}

LONG CheckDepth(const Path& path) {
    return path.size() > kMaxKeyDepth + 1 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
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
    if (m_loaded && !m_damaged && stamp == m_stamp)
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
    m_damaged = false;
    for (bool volatilePass : {false, true}) {
        auto file = dir / (volatilePass ? kVolatileFile : kHiveFile);
        if (auto damage = Parse(*m_root, file, volatilePass)) {
            m_damaged = true;
            m_root = std::make_unique<Key>();
            std::wstring where = damage->line ? L" at line " + std::to_wstring(damage->line) : std::wstring();
            diag::ReportDamage(L"Registry file \"" + diag::FromNarrow(file.string()) + L"\" is damaged" +
                               where + L" (" + damage->reason +
                               L"): the registry answers ERROR_BADDB and the file is left as it is.");
            return;
        }
    }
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
    for (auto& [folded, top] : m_root->subkeys) {
        Emit(*top, false, hive);
        Emit(*top, true, volatileKeys);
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
        m_damaged = false;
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

std::vector<std::wstring> MultiTexts(const std::vector<BYTE>& data) {
    std::wstring all(data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(all.data(), data.data(), all.size() * sizeof(WCHAR));
    std::vector<std::wstring> texts;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find(L'\0', at);
        if (end == std::wstring::npos)
            end = all.size();
        if (end == at)
            break; // the empty text that ends the list
        texts.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return texts;
}

} // namespace qvp::reg
