// Internal entry points of the MSXML document.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <string>

namespace qvp {

// Creates a new DOMDocument30 and answers the asked interface (the class creator of the platform's class
// table).
HRESULT CreateDomDocument30(REFIID riid, void** ppv);

// Rewrites a selection path so that every unprefixed element name test matches the element by its name,
// whatever default namespace it is in: name tests become *[name()='X'], or, with a prefix given, prefix:X
// (for a document whose elements all share one default namespace, bound to that prefix). UTF-8 in and out.
std::string RewriteSelectionPath(const std::string& path, const char* prefix = nullptr);

} // namespace qvp
