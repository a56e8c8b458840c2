// The SMBIOS reader: the raw SMBIOS tables of MSSmBios_RawSMBiosTables (root\wmi), loaded once per process,
// split into structures on the first lookup and looked up by structure type.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace Qv::Shared {

// One structure of the table: its first byte (type, then the length of its formatted area) inside the loaded
// table, which never moves, and its strings.
struct SmBiosStructure {
    const BYTE* pData = nullptr;
    std::vector<std::wstring> strings;
};

inline constexpr DWORD kSmBiosMaxStringLength = 127;
// The formatted area of the BIOS Information structure must reach past its characteristics (offsets 10-17).
inline constexpr BYTE kSmBiosBiosInfoMinLength = 0x12;
// How long the first load waits for WMI's answer (machine time); a load that gets none fails.
inline constexpr LONG kSmBiosLoadTimeoutMs = 30000;

// Locks: the process-wide cache (the loaded table and its structures) has one lock, a Windows critical
// section; loading, splitting and every lookup run under it, and the first load holds it through the WMI
// round trip. No other lock is taken while it is held. The objects themselves hold no lock.
class CqvqWmiSmBios {
public:
    CqvqWmiSmBios();
    virtual ~CqvqWmiSmBios() = default;
    CqvqWmiSmBios(const CqvqWmiSmBios&) = delete;
    CqvqWmiSmBios& operator=(const CqvqWmiSmBios&) = delete;

    std::vector<SmBiosStructure> FindStructuresByType(WORD type);
    // -2: the load failed; -1: a null output; 0 otherwise (outputs set when exactly one type-0 structure with
    // its characteristics exists).
    int GetBiosCharacteristics(DWORD* low, DWORD* high);
    bool IsWireless4Supported();
    HRESULT GetLoadResult() const { return m_hrLoad; }

    // For tests only, which run one machine after another in one process: forgets the loaded table, so that
    // the next reader loads this machine's, as a new process does. The structures handed out before point
    // into the table that goes: no test keeps one across it. The product never calls it: a process of
    // Brenlow loads the table once and keeps it.
    static void ResetForTests();

private:
    static HRESULT LoadRawSmBiosTables();
    HRESULT m_hrLoad;
};

} // namespace Qv::Shared
