// Brenlow's SMBIOS split: the raw tables of MSSmBios_RawSMBiosTables (a first byte 1 gives a reported size of
// its own, the next four bytes, instead of the table's length), loaded and split as a new process of
// Brenlow does, and looked up by structure type.
#include "brenlow_fuzz_support.h"

#include "qvqWmiSmBios.h"

#include <objbase.h>
#include <sim/bios.h>
#include <sim/wmi.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = qvfuzz::BrenlowProcess();
    if (!ready)
        return 0;
    qvfuzz::Input input(data, size);
    std::optional<std::uint32_t> reported;
    if (input.Byte() == 1)
        reported = input.Dword();
    sim::SetSmBiosTables(input.Rest(), reported);
    Qv::Shared::CqvqWmiSmBios::ResetForTests();
    Qv::Shared::CqvqWmiSmBios smbios;
    for (WORD type : {0, 1, 2, 3, 4, 11, 127, 255})
        smbios.FindStructuresByType(type);
    DWORD low = 0, high = 0;
    smbios.GetBiosCharacteristics(&low, &high);
    smbios.IsWireless4Supported();
    // The machine records every connection to a namespace: the record would grow by one per input, which
    // libFuzzer takes for a leak.
    sim::ClearWmiConnections();
    return 0;
}
