// Resources of a module on this platform. A Windows module carries its resources (string tables per
// language, icons, accelerator tables, dialog templates, custom data) in its image; here a module
// declares them once, during static initialisation, through RegisterModuleResources. LoadStringW,
// LoadIconW, LoadImageW, LoadAcceleratorsW, DialogBoxParamW, FindResourceW ... then find them under the
// module's handle (its base address, as GetModuleHandleW answers it).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qvp {

// A resource name or type: a number (MAKEINTRESOURCE) or a text.
struct ResourceName {
    WORD id = 0;
    std::wstring text; // used when id is 0

    ResourceName() = default;
    ResourceName(WORD number) : id(number) {}
    ResourceName(const wchar_t* name) : text(name) {}
};

struct StringResource {
    LANGID language;
    UINT id;
    std::wstring text;
};

// One icon resource: a group with one image per size.
struct IconImage {
    int width;
    int height;
    int bitsPerPixel;
};
struct IconResource {
    ResourceName name;
    std::vector<IconImage> images;
};

struct AcceleratorResource {
    ResourceName name;
    std::vector<ACCEL> entries;
};

// One control of a dialog template, in tab order.
struct DialogControl {
    int id;
    std::wstring className; // "Button", "Edit", "Static", "SysLink", ...
    std::wstring text;
    DWORD style; // WS_CHILD | WS_VISIBLE are implied
    short x, y, cx, cy;
};
struct DialogResource {
    ResourceName name;
    LANGID language;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    std::wstring caption;
    std::wstring fontName;
    WORD fontPoints;
    std::vector<DialogControl> controls;
};

// Custom resources (FindResourceW / LoadResource / LockResource / SizeofResource).
struct DataResource {
    ResourceName type;
    ResourceName name;
    LANGID language;
    std::vector<BYTE> bytes;
};

struct ModuleResources {
    std::vector<StringResource> strings;
    std::vector<IconResource> icons;
    std::vector<AcceleratorResource> accelerators;
    std::vector<DialogResource> dialogs;
    std::vector<DataResource> data;
};

// Adds resources to the module that contains the calling code (an entry with the same type, name and
// language replaces the earlier one). Answers the module's handle.
HMODULE RegisterModuleResources(const ModuleResources& resources);

// Reads a string table kept as text (a program's UTF-8 string file, embedded by its build):
// "[0xLLLL]" opens the block of a language id, "[0xLLLL] = 0xMMMM" gives a block the strings of another,
// "id<TAB>text" adds a string (the text runs to the end of the line), '#' starts a comment line.
std::vector<StringResource> ParseStringTable(const std::wstring& text);

// The module (base address) that contains `address`; null when no module does.
HMODULE ModuleOfAddress(const void* address);

} // namespace qvp
