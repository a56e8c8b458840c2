// Reading security descriptors built by the process (for the records of the sim API).
#pragma once

#include <windows.h>

#include <sim/com.h>

#include <string>
#include <vector>

namespace qvp {

// Whether a SID has the known revision and at most the allowed count of sub-authorities; its length.
bool ValidSid(const void* sid);
DWORD SidLength(const void* sid);

// The text form of a SID ("S-1-5-32-544"); empty when the SID is not valid.
std::wstring SidText(const void* sid);

// Whether a descriptor is readable: revision 1, absolute or self-relative.
bool ValidSecurityDescriptor(const void* descriptor);

// The entries of a descriptor's DACL in order (none when it has no DACL); the descriptor must be valid.
std::vector<sim::AccessEntry> DaclEntries(const void* descriptor);

} // namespace qvp
