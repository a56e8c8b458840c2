// Internal state of the COM runtime shared by its parts (apartments, activation, the Global Interface
// Table).
#pragma once

#include <windows.h>

#include <functional>

namespace qvp {

// Whether the calling thread may make COM calls: it initialised COM and has not undone that, or some
// thread of the process holds the multithreaded apartment open (implicit MTA).
bool ComCallAllowed();

// Single-threaded apartments, for the areas that deliver calls into them through the apartment thread's
// message loop. A token names the calling thread's current single-threaded apartment (0 when the thread
// is not in one); a thread that leaves its apartment and enters a new one gets a new token.
unsigned long long CurrentStaApartment();
// Runs `action` on the apartment's thread when the calling thread's single-threaded apartment ends (its
// last CoUninitialize), before CoUninitialize returns. Answers false when the thread is not in one.
bool AtStaApartmentEnd(std::function<void()> action);

// Counting of live objects of the platform's COM classes and of the ATL stand-ins (sim::LiveComObjectCount).
void ComObjectCreated();
void ComObjectDestroyed();

// Leaves an error object for the calling thread (as a component does for its failing call of `iid`) with
// the source and the description (without one, the system's text of hr); answers hr.
HRESULT ReportError(HRESULT hr, REFIID iid, const wchar_t* source, const wchar_t* description = nullptr);

} // namespace qvp
