// Observation of the COM runtime: live objects, registered class objects, Global Interface Table
// entries, and the security settings that the process made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Objects of the platform's COM classes and of ATL-style classes (CComObject) that are alive now.
long LiveComObjectCount();

// Class objects registered with CoRegisterClassObject and not revoked.
std::size_t RegisteredClassObjectCount();

// Interfaces registered in the Global Interface Table and not revoked.
std::size_t GitEntryCount();

// One entry of an access control list: its type (0 allowed, 1 denied), access mask and the SID's text
// ("S-1-5-18"; empty when the entry holds no valid SID).
struct AccessEntry {
    std::uint8_t type;
    std::uint32_t accessMask;
    std::wstring sid;
    bool operator==(const AccessEntry&) const = default;
};

// The COM security a process set by CoInitializeSecurity (once per process), when it was set; with a
// descriptor, its DACL as it was at the call (daclPresent false for a descriptor without one).
struct ComSecurity {
    bool hasDescriptor;
    std::uint32_t authnLevel;
    std::uint32_t impLevel;
    std::uint32_t capabilities;
    bool daclPresent = false;
    std::vector<AccessEntry> dacl;
};
// The calling thread's process; with an id, that process of the machine (0: the calling thread's).
std::optional<ComSecurity> ComSecuritySettings();
std::optional<ComSecurity> ComSecuritySettings(std::uint32_t processId);

// Every CoSetProxyBlanket call of this machine, in order.
struct ProxyBlanket {
    const void* proxy;
    std::uint32_t authnSvc;
    std::uint32_t authzSvc;
    std::uint32_t authnLevel;
    std::uint32_t impLevel;
    std::uint32_t capabilities;
};
std::vector<ProxyBlanket> ProxyBlanketCalls();

} // namespace sim
