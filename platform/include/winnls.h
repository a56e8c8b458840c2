// Languages of the user interface.
#pragma once

#include "winnt.h"
#include "winerror.h"

extern "C" {
// The language in which resources are loaded for the calling thread: the one set by
// SetThreadUILanguage, else the user's user-interface language.
LANGID WINAPI GetThreadUILanguage();
// Sets the calling thread's user-interface language (0 resets it to the user's) and answers the
// language now in effect.
LANGID WINAPI SetThreadUILanguage(LANGID LangId);
LANGID WINAPI GetUserDefaultUILanguage();
LANGID WINAPI GetSystemDefaultUILanguage();
}
