// Internal state of the COM runtime shared by its parts (apartments, activation, the Global Interface
// Table).
#pragma once

#include <windows.h>

namespace qvp {

// Whether the calling thread may make COM calls: it initialised COM and has not undone that, or some
// thread of the process holds the multithreaded apartment open (implicit MTA).
bool ComCallAllowed();

// Counting of live objects of the platform's COM classes and of the ATL stand-ins (sim::LiveComObjectCount).
void ComObjectCreated();
void ComObjectDestroyed();

} // namespace qvp
