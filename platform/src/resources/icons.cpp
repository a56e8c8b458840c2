// Icons, cursors and accelerator tables: handles to objects built from a module's resources.
#include "resources/resources.h"

#include <sim/faults.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace qvp {
namespace {

// What a handle from NewIcon stands for. The size is the one LoadIconOfSize settled on, not
// necessarily the size of a registered image.
struct Icon {
    HMODULE module;
    std::wstring name; // "#id" or the text name
    int width;
    int height;
    bool shared;
};

struct AcceleratorTable {
    std::vector<ACCEL> entries;
    bool loaded; // from a resource: lives as long as the module
};

// All icon and accelerator state, guarded by one mutex. Icons and accelerators draw their handles
// from the same counter.
struct UserObjects {
    std::mutex lock;
    // Handles start here and step by 4, so no two objects of either kind share a handle value.
    UINT_PTR next = 0x20010;
    std::map<HICON, Icon> icons;
    // Shared icons keyed by module, name key and resolved size. Loading the same icon at the same
    // size again returns the existing handle.
    std::map<std::tuple<HMODULE, std::wstring, int, int>, HICON> sharedIcons;
    std::map<HACCEL, AcceleratorTable> accelerators;
    // Accelerator tables loaded from resources, keyed by module and name key. A second load of the
    // same table gives back the first handle.
    std::map<std::pair<HMODULE, std::wstring>, HACCEL> loadedAccelerators;
};

UserObjects& Objects() {
    // Allocated on first use and never destroyed, so it is still usable from other static
    // constructors and destructors.
    static UserObjects* objects = new UserObjects;
    return *objects;
}

// Turns an integer resource into text so that both kinds of name fit one map key.
// MAKEINTRESOURCEW(5) gives L"#5"; text names are kept as given, case included.
std::wstring KeyOf(LPCWSTR name) {
    if (IS_INTRESOURCE(name))
        return L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name));
    return name;
}

// The caller must hold the lock, since the counter and the map are updated here without it.
HICON NewIcon(UserObjects& o, const Icon& icon) {
    auto handle = reinterpret_cast<HICON>(o.next);
    o.next += 4;
    o.icons[handle] = icon;
    return handle;
}

// Loads an icon of a module (or a system icon for a null module) in the size asked for, picking the
// image closest in size.
HICON LoadIconOfSize(HMODULE module, LPCWSTR name, int cx, int cy, bool shared, bool defaultSize) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int width = 32, height = 32;
    if (module || !IS_INTRESOURCE(name)) {
        const IconResource* resource = FindIconResource(module, name);
        if (!resource || resource->images.empty()) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        // With both sizes zero and no LR_DEFAULTSIZE, the first registered image decides the size.
        // Otherwise a zero dimension falls back to the system icon metric.
        if (cx == 0 && cy == 0 && !defaultSize) {
            width = resource->images.front().width;
            height = resource->images.front().height;
        } else {
            int wantW = cx ? cx : GetSystemMetrics(SM_CXICON), wantH = cy ? cy : GetSystemMetrics(SM_CYICON);
            const IconImage* best = &resource->images.front();
            for (auto& image : resource->images)
                if (std::abs(image.width - wantW) < std::abs(best->width - wantW))
                    best = &image;
            width = best->width == wantW ? best->width : wantW;
            height = best->height == wantH ? best->height : wantH;
        }
    } else {
        // A null module with an integer name is a system icon. Only ids 32512 to 32518 exist, a
        // zero size keeps 32, and the result is always shared.
        auto id = reinterpret_cast<ULONG_PTR>(name);
        if (id < 32512 || id > 32518) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        if (cx)
            width = cx;
        if (cy)
            height = cy;
        shared = true;
    }
    auto& o = Objects();
    std::lock_guard guard(o.lock);
    if (shared) {
        // The key uses the resolved width and height, so the same icon at two sizes gives two
        // handles.
        auto key = std::make_tuple(module, KeyOf(name), width, height);
        if (auto it = o.sharedIcons.find(key); it != o.sharedIcons.end())
            return it->second;
        HICON icon = NewIcon(o, Icon{module, KeyOf(name), width, height, true});
        o.sharedIcons[key] = icon;
        return icon;
    }
    // An unshared icon gets a fresh handle on every call, even for an identical request.
    return NewIcon(o, Icon{module, KeyOf(name), width, height, false});
}

} // namespace
} // namespace qvp

using namespace qvp;

extern "C" HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    // An injected fault for this function fails it with the configured error before any lookup.
    if (auto code = sim::detail::Fault("LoadIconW")) {
        SetLastError(*code);
        return nullptr;
    }
    return LoadIconOfSize(hInstance, lpIconName, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                          true, true);
}

extern "C" HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    if (!hInstance && IS_INTRESOURCE(lpCursorName))
        return LoadIconOfSize(nullptr, MAKEINTRESOURCEW(32512), 32, 32, true, true);
    return LoadIconOfSize(hInstance, lpCursorName, 32, 32, true, true);
}

extern "C" HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad) {
    if (auto code = sim::detail::Fault("LoadImageW")) {
        SetLastError(*code);
        return nullptr;
    }
    // Only icons and cursors are handled; other types and file loads fail with the error codes
    // below.
    if (type != IMAGE_ICON && type != IMAGE_CURSOR) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (fuLoad & LR_LOADFROMFILE) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // LR_SHARED and LR_DEFAULTSIZE become the shared and defaultSize choices. A cx or cy of 0
    // follows the rules in LoadIconOfSize.
    return LoadIconOfSize(hInst, name, cx, cy, (fuLoad & LR_SHARED) != 0, (fuLoad & LR_DEFAULTSIZE) != 0);
}

// Shared icons stay until their module goes; destroying one is accepted and changes nothing.
extern "C" BOOL WINAPI DestroyIcon(HICON hIcon) {
    auto& o = Objects();
    std::lock_guard guard(o.lock);
    auto it = o.icons.find(hIcon);
    if (it == o.icons.end()) {
        SetLastError(ERROR_INVALID_CURSOR_HANDLE);
        return FALSE;
    }
    // An unshared icon is erased, so destroying it a second time fails with
    // ERROR_INVALID_CURSOR_HANDLE.
    if (!it->second.shared)
        o.icons.erase(it);
    return TRUE;
}

extern "C" HACCEL WINAPI LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR lpTableName) {
    const AcceleratorResource* resource =
        lpTableName ? FindAcceleratorResource(hInstance, lpTableName) : nullptr;
    if (!resource) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto& o = Objects();
    std::lock_guard guard(o.lock);
    // A null instance is replaced by the main module, so null and the executable's own handle find
    // the same table.
    auto key = std::make_pair(hInstance ? hInstance : MainModule(), KeyOf(lpTableName));
    if (auto it = o.loadedAccelerators.find(key); it != o.loadedAccelerators.end())
        return it->second;
    auto handle = reinterpret_cast<HACCEL>(o.next);
    o.next += 4;
    // The entries are copied out of the resource and marked loaded, so DestroyAcceleratorTable
    // keeps this table.
    o.accelerators[handle] = AcceleratorTable{resource->entries, true};
    o.loadedAccelerators[key] = handle;
    return handle;
}

extern "C" HACCEL WINAPI CreateAcceleratorTableW(LPACCEL paccel, int cAccel) {
    if (!paccel || cAccel <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& o = Objects();
    std::lock_guard guard(o.lock);
    auto handle = reinterpret_cast<HACCEL>(o.next);
    o.next += 4;
    // The caller's array is copied, so it may be freed after the call. Because loaded is false,
    // DestroyAcceleratorTable removes this table.
    o.accelerators[handle] = AcceleratorTable{std::vector<ACCEL>(paccel, paccel + cAccel), false};
    return handle;
}

extern "C" BOOL WINAPI DestroyAcceleratorTable(HACCEL hAccel) {
    auto& o = Objects();
    std::lock_guard guard(o.lock);
    auto it = o.accelerators.find(hAccel);
    if (it == o.accelerators.end()) {
        SetLastError(ERROR_INVALID_ACCEL_HANDLE);
        return FALSE;
    }
    // A loaded table stays and TRUE is still returned, so later LoadAcceleratorsW calls can keep
    // handing out this handle.
    if (!it->second.loaded)
        o.accelerators.erase(it);
    return TRUE;
}

// Matches key messages against the table: virtual-key entries against WM_KEYDOWN/WM_SYSKEYDOWN,
// character entries against WM_CHAR/WM_SYSCHAR. Alt is the context bit (29) of the message; Shift and
// Ctrl are never down, as this machine has no keyboard of its own. A match sends WM_COMMAND with the
// entry's command and 1 in the high word.
extern "C" int WINAPI TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg) {
    if (!lpMsg)
        return 0;
    // The entries are copied and the lock is released before SendMessageW. This lets the window
    // procedure call back into these functions without blocking on the mutex.
    std::vector<ACCEL> entries;
    {
        auto& o = Objects();
        std::lock_guard guard(o.lock);
        auto it = o.accelerators.find(hAccTable);
        if (it == o.accelerators.end()) {
            SetLastError(ERROR_INVALID_ACCEL_HANDLE);
            return 0;
        }
        entries = it->second.entries;
    }
    bool virtualKey = lpMsg->message == WM_KEYDOWN || lpMsg->message == WM_SYSKEYDOWN;
    bool character = lpMsg->message == WM_CHAR || lpMsg->message == WM_SYSCHAR;
    if (!virtualKey && !character)
        return 0;
    // Bit 29 of lParam is the context code; an lParam with 0x20000000 set means Alt is held.
    bool alt = (lpMsg->lParam & (1 << 29)) != 0;
    for (auto& entry : entries) {
        bool entryVirtual = (entry.fVirt & FVIRTKEY) != 0;
        if (entryVirtual != virtualKey || entry.key != lpMsg->wParam)
            continue;
        // Entries that require Shift or Ctrl can never match here.
        if (((entry.fVirt & FALT) != 0) != alt || (entry.fVirt & (FSHIFT | FCONTROL)))
            continue;
        // The window is checked only after a match, so a message that matches nothing returns 0
        // without setting an error.
        if (!IsWindow(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // For an entry.cmd of 100, the wParam is MAKEWPARAM(100, 1), that is 0x00010064.
        SendMessageW(hWnd, WM_COMMAND, MAKEWPARAM(entry.cmd, 1), 0);
        return 1;
    }
    return 0;
}
