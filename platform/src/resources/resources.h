// Resource lookup inside the layer: the registered resources of each module and the choice of a
// language block for the calling thread.
#pragma once

#include <qvresource.h>

#include <memory>
#include <set>

namespace qvp {

// The module handle that a null HINSTANCE stands for: the program's executable.
HMODULE MainModule();

// Picks the language block for `wanted` among `available` (see resources.cpp for the rule);
// answers false when nothing is available.
bool ChooseLanguage(const std::set<LANGID>& available, LANGID wanted, LANGID* chosen);

// The resources registered for a module, by type; null when there are none. The objects stay valid for
// the life of the process.
const DialogResource* FindDialogResource(HMODULE module, LPCWSTR name);
const AcceleratorResource* FindAcceleratorResource(HMODULE module, LPCWSTR name);
const IconResource* FindIconResource(HMODULE module, LPCWSTR name);

// Compares a resource name with a LPCWSTR that is either MAKEINTRESOURCE or a text ("#123" is a number).
bool SameResourceName(const ResourceName& name, LPCWSTR other);

} // namespace qvp
