// Module resources: registration, the language fall-back, string tables and raw resources.
#include "resources/resources.h"

#include <sim/faults.h>
#include <sim/desktop.h>
#include <sim/machine.h>

#include <atomic>
#include <cwctype>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <mutex>

namespace qvp {
namespace {

// Everything one module has registered. Entries live in deques, so pointers returned by the Find
// functions and HRSRC values stay valid as more entries are appended.
struct Module {
    // Strings by id and language; texts are never freed, so that LoadStringW can answer read-only
    // pointers into them.
    std::map<UINT, std::map<LANGID, const std::wstring*>> strings;
    std::deque<IconResource> icons;
    std::deque<AcceleratorResource> accelerators;
    std::deque<DialogResource> dialogs;
    std::deque<DataResource> data;
};

// The process-wide registry of modules; lock guards both the map and texts.
struct ResourceTable {
    std::mutex lock;
    std::map<HMODULE, std::unique_ptr<Module>> modules;
    // Appending to a deque never moves existing strings, so the pointers kept in Module::strings
    // stay valid.
    std::deque<std::wstring> texts; // storage of every string ever registered
};

ResourceTable& Table() {
    static ResourceTable* table = new ResourceTable; // used during static initialisation and destruction
    return *table;
}

// The caller must hold the table lock. A null handle means the main executable.
Module* FindModule(HMODULE module) {
    if (!module)
        module = MainModule();
    auto& t = Table();
    auto it = t.modules.find(module);
    return it == t.modules.end() ? nullptr : it->second.get();
}

// A numeric id on either side decides alone, so a number never equals a text name. Text names
// compare case-insensitively, so "Main" matches "MAIN".
bool SameName(const ResourceName& a, const ResourceName& b) {
    if (a.id || b.id)
        return a.id == b.id;
    if (a.text.size() != b.text.size())
        return false;
    for (size_t i = 0; i < a.text.size(); ++i)
        if (std::towupper(a.text[i]) != std::towupper(b.text[i]))
            return false;
    return true;
}

ResourceName NameOf(LPCWSTR name) {
    if (IS_INTRESOURCE(name))
        return ResourceName(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)));
    // A text name starting with '#' is read as a decimal id, so "#12" and MAKEINTRESOURCEW(12)
    // name the same resource.
    if (name[0] == L'#')
        return ResourceName(static_cast<WORD>(std::wcstoul(name + 1, nullptr, 10)));
    return ResourceName(name);
}

// An entry whose name is already present is overwritten in place. The later registration wins, and
// the earlier entry's address stays in use.
template <class T> void Replace(std::deque<T>& list, const T& entry) {
    for (auto& existing : list)
        if (SameName(existing.name, entry.name)) {
            existing = entry;
            return;
        }
    list.push_back(entry);
}

// Returns the first entry with the name. Icons and accelerators carry no language, so there is
// nothing to choose between.
template <class T> const T* FindNamed(const std::deque<T>& list, LPCWSTR name) {
    ResourceName wanted = NameOf(name);
    for (auto& entry : list)
        if (SameName(entry.name, wanted))
            return &entry;
    return nullptr;
}

// The thread's user-interface language. A thread's own setting counts only while the machine that it
// was made on is current.
std::atomic<LANGID> g_userLanguage{0x0409};
std::atomic<LANGID> g_systemLanguage{0x0409};
// Bumped on every machine reset. GetThreadUILanguage ignores a thread setting stamped with an
// older generation.
std::atomic<unsigned> g_languageGeneration{1};
thread_local LANGID t_threadLanguage = 0;
thread_local unsigned t_threadLanguageGeneration = 0;

// Registers the reset handler during static initialisation; the stored value itself is not used.
const bool g_resetHook = [] {
    sim::detail::OnMachineReset([] {
        g_userLanguage = 0x0409;
        g_systemLanguage = 0x0409;
        ++g_languageGeneration;
    });
    return true;
}();

} // namespace

HMODULE ModuleOfAddress(const void* address) {
    Dl_info info{};
    // The HMODULE is the load base of the image that contains the address, as dladdr reports it.
    // An address outside any loaded image gives null.
    if (!address || !dladdr(address, &info) || !info.dli_fbase)
        return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE MainModule() {
    return GetModuleHandleW(nullptr);
}

// Kept out of line so that __builtin_return_address(0) lies in the caller's code. The resources
// are therefore filed under the module that called, not under this one.
__attribute__((noinline)) HMODULE RegisterModuleResources(const ModuleResources& resources) {
    HMODULE module = ModuleOfAddress(__builtin_return_address(0));
    auto& t = Table();
    std::lock_guard guard(t.lock);
    auto& entry = t.modules[module];
    if (!entry)
        entry = std::make_unique<Module>();
    for (auto& s : resources.strings) {
        // Each string is stored anew. A repeated id and language repoints the map, but the old
        // text stays in texts, so pointers LoadStringW has already returned remain readable.
        t.texts.push_back(s.text);
        entry->strings[s.id][s.language] = &t.texts.back();
    }
    for (auto& icon : resources.icons)
        Replace(entry->icons, icon);
    for (auto& table : resources.accelerators)
        Replace(entry->accelerators, table);
    // Dialogs are matched on name and language together, so one name may have a block for each
    // language.
    for (auto& dialog : resources.dialogs) {
        bool replaced = false;
        for (auto& existing : entry->dialogs)
            if (SameName(existing.name, dialog.name) && existing.language == dialog.language) {
                existing = dialog;
                replaced = true;
            }
        if (!replaced)
            entry->dialogs.push_back(dialog);
    }
    // Data entries are matched on type, name and language.
    for (auto& data : resources.data) {
        bool replaced = false;
        for (auto& existing : entry->data)
            if (SameName(existing.type, data.type) && SameName(existing.name, data.name) &&
                existing.language == data.language) {
                existing.bytes = data.bytes; // keeps earlier HRSRC values valid
                replaced = true;
            }
        if (!replaced)
            entry->data.push_back(data);
    }
    return module;
}

bool SameResourceName(const ResourceName& name, LPCWSTR other) {
    return SameName(name, NameOf(other));
}

// The language fall-back of every resource lookup that does not name a language. For the thread's
// user-interface language L it takes, in this order, the first block that exists:
//   1. L itself;
//   2. the neutral block of L's primary language (MAKELANGID(primary, SUBLANG_NEUTRAL));
//   3. the block of the same primary language with the lowest language id;
//   4. English (United States), 0x0409;
//   5. the language-neutral block, 0x0000;
//   6. the block with the lowest language id.
bool ChooseLanguage(const std::set<LANGID>& available, LANGID wanted, LANGID* chosen) {
    if (available.empty())
        return false;
    auto pick = [&](LANGID language) {
        if (!available.count(language))
            return false;
        *chosen = language;
        return true;
    };
    // Example: available is {0x0407, 0x040C, 0x080C} and wanted is 0x0C0C. Neither 0x0C0C nor
    // 0x000C exists, so the loop below takes 0x040C, the lowest id whose primary language (the low
    // 10 bits, 0x0C) matches.
    if (pick(wanted) || pick(MAKELANGID(PRIMARYLANGID(wanted), SUBLANG_NEUTRAL)))
        return true;
    for (LANGID language : available)
        if (PRIMARYLANGID(language) == PRIMARYLANGID(wanted)) {
            *chosen = language;
            return true;
        }
    if (pick(0x0409) || pick(0x0000))
        return true;
    *chosen = *available.begin();
    return true;
}

const DialogResource* FindDialogResource(HMODULE module, LPCWSTR name) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    Module* m = FindModule(module);
    if (!m)
        return nullptr;
    ResourceName wanted = NameOf(name);
    std::set<LANGID> languages;
    for (auto& d : m->dialogs)
        if (SameName(d.name, wanted))
            languages.insert(d.language);
    LANGID chosen = 0;
    // The language is chosen only among the blocks of this dialog name; the languages of other
    // dialogs have no effect.
    if (!ChooseLanguage(languages, GetThreadUILanguage(), &chosen))
        return nullptr;
    for (auto& d : m->dialogs)
        if (SameName(d.name, wanted) && d.language == chosen)
            return &d;
    return nullptr;
}

const AcceleratorResource* FindAcceleratorResource(HMODULE module, LPCWSTR name) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    Module* m = FindModule(module);
    // No language is chosen here; the first registered entry with the name is returned.
    return m ? FindNamed(m->accelerators, name) : nullptr;
}

const IconResource* FindIconResource(HMODULE module, LPCWSTR name) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    Module* m = FindModule(module);
    return m ? FindNamed(m->icons, name) : nullptr;
}

} // namespace qvp

using namespace qvp;

extern "C" LANGID WINAPI GetUserDefaultUILanguage() {
    return g_userLanguage;
}

extern "C" LANGID WINAPI GetSystemDefaultUILanguage() {
    return g_systemLanguage;
}

extern "C" LANGID WINAPI GetThreadUILanguage() {
    // A thread setting of 0 never counts, so SetThreadUILanguage(0) returns the thread to the user
    // default.
    if (t_threadLanguage && t_threadLanguageGeneration == g_languageGeneration)
        return t_threadLanguage;
    return g_userLanguage;
}

extern "C" LANGID WINAPI SetThreadUILanguage(LANGID LangId) {
    t_threadLanguage = LangId;
    t_threadLanguageGeneration = g_languageGeneration;
    // Returns the language now in effect, which is LangId unless LangId is 0.
    return GetThreadUILanguage();
}

// Strings live in blocks of 16 (ids 16*k ... 16*k+15); the language is chosen per block, so a string
// that is missing from the chosen block is missing, whatever other blocks hold.
extern "C" int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (auto code = sim::detail::Fault("LoadStringW")) {
        SetLastError(*code);
        return 0;
    }
    // A zero cchBufferMax is allowed; it asks for a pointer to the text instead of a copy.
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring* text = nullptr;
    {
        auto& t = Table();
        std::lock_guard guard(t.lock);
        Module* m = FindModule(hInstance);
        // A module with no strings at all reports a missing type. A module that has strings but
        // lacks this one reports a missing name below.
        if (!m || m->strings.empty()) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            if (cchBufferMax > 0)
                lpBuffer[0] = L'\0';
            return 0;
        }
        // For uID 37 the block is 2, covering ids 32 to 47. lower_bound starts the scan at 32, and
        // the loop stops at the first id outside the block.
        UINT block = uID / 16;
        std::set<LANGID> languages;
        for (auto it = m->strings.lower_bound(block * 16); it != m->strings.end() && it->first / 16 == block;
             ++it)
            for (auto& [language, s] : it->second)
                if (!s->empty())
                    languages.insert(language);
        LANGID chosen = 0;
        // If the chosen language has no entry for uID, the string is missing, even when another
        // language of the same block holds it.
        if (ChooseLanguage(languages, GetThreadUILanguage(), &chosen)) {
            auto it = m->strings.find(uID);
            if (it != m->strings.end()) {
                auto l = it->second.find(chosen);
                if (l != it->second.end() && !l->second->empty())
                    text = l->second;
            }
        }
    }
    if (!text) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        if (cchBufferMax > 0)
            lpBuffer[0] = L'\0';
        return 0;
    }
    if (cchBufferMax == 0) {
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = text->c_str();
        return static_cast<int>(text->size());
    }
    // The copy is cut to leave room for the terminator. A 10-character string copied into a buffer
    // of 4 gives 3 characters and returns 3.
    size_t count = std::min(text->size(), static_cast<size_t>(cchBufferMax - 1));
    std::copy_n(text->c_str(), count, lpBuffer);
    lpBuffer[count] = L'\0';
    return static_cast<int>(count);
}

namespace {
// The error shows how far the match got: first no entry of the type, then no entry of the name,
// then, when a language was given, no entry in that exact language.
HRSRC FindData(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, bool anyLanguage, WORD wLanguage) {
    if (!lpType || !lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& t = Table();
    std::lock_guard guard(t.lock);
    Module* m = FindModule(hModule);
    if (!m) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    ResourceName type = NameOf(lpType), name = NameOf(lpName);
    bool typeFound = false;
    std::set<LANGID> languages;
    for (auto& d : m->data)
        if (SameName(d.type, type)) {
            typeFound = true;
            if (SameName(d.name, name))
                languages.insert(d.language);
        }
    if (!typeFound) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (languages.empty()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    LANGID chosen = wLanguage;
    if (anyLanguage)
        ChooseLanguage(languages, GetThreadUILanguage(), &chosen);
    for (auto& d : m->data)
        if (SameName(d.type, type) && SameName(d.name, name) && d.language == chosen)
            return reinterpret_cast<HRSRC>(const_cast<DataResource*>(&d));
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
}
} // namespace

extern "C" HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    // FindResourceW takes the name before the type, the reverse of FindData.
    return FindData(hModule, lpType, lpName, true, 0);
}

// A language of 0 (neutral, neutral) stands for the thread's language with the usual fall-back.
extern "C" HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    return FindData(hModule, lpType, lpName, wLanguage == 0, wLanguage);
}

extern "C" HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* data = reinterpret_cast<DataResource*>(hResInfo);
    // Zero-length data still returns a non-null handle, the entry's own address, so callers can
    // tell success from failure. SizeofResource then gives 0.
    return data->bytes.empty() ? static_cast<HGLOBAL>(data) : static_cast<HGLOBAL>(data->bytes.data());
}

extern "C" LPVOID WINAPI LockResource(HGLOBAL hResData) {
    // The handle from LoadResource is already a pointer to the bytes.
    return hResData;
}

extern "C" DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(reinterpret_cast<DataResource*>(hResInfo)->bytes.size());
}

namespace sim {
void SetUserUILanguage(LANGID language) {
    // The generation is not changed, so threads that set their own language keep it.
    qvp::g_userLanguage = language;
}
void SetSystemUILanguage(LANGID language) {
    qvp::g_systemLanguage = language;
}
} // namespace sim
