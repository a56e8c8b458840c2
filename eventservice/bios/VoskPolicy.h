// Brenlow's boolean machine policy values under HKLM\SOFTWARE\Policies\Morvane\Sarvex: the one reader and the
// per-value accessors with their defaults and once-per-process caches.
#pragma once

#include <windows.h>

#include <string>

namespace QVVOSK::Common {

// Reads a boolean policy value: a REG_DWORD is true exactly when it is 1; a text (REG_SZ, REG_EXPAND_SZ) when
// it is "true", "yes", "on", "enabled" or "1" without regard to case. *result keeps the default when the key
// is missing (its error is answered) or the value is missing or of another type (S_FALSE).
HRESULT GetBoolPolicyValue(const std::wstring& valueName, BOOL* result, BOOL defaultValue);

class VoskPolicy {
public:
    // Reads through the cache: only a cache of 0xFFFFFFFF (not read yet) reads the registry.
    static HRESULT RetrieveAndPersistBoolPolicy(const std::wstring& valueName, BOOL* cache,
                                                BOOL defaultValue);

    static BOOL AllowUnsignedAssemblies();
    static BOOL AllowWirelessGetDataNoCache();
    static BOOL LoadWiMaxNdisDeviceManually();

    // For tests only, which run one machine after another in one process: forgets every cached policy value
    // (of SPolicy too) and the notice of unsigned assemblies, as a new process starts. The product never
    // calls it: a policy value changed in the registry takes effect at the next start of the process.
    static void ResetCachesForTests();
};

} // namespace QVVOSK::Common

class SPolicy {
public:
    static BOOL BlockResendOfIdenticalData();
    static BOOL TellwisePmc();
    static BOOL TrapComPortHandleEvents();
    static BOOL LoadAndKeepEvents();
    static BOOL AlwaysRefreshBiosData();
    static BOOL ForceBiosWirelessEventCNB();
    static BOOL FireOn_DBT_DEVNODES_CHANGED();
};
