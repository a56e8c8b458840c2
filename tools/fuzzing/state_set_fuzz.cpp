// The state-set document of Brenlow's wireless command object ("SetWirelessStateInput"), read and, when it
// names a radio's power source and state, written to the BIOS (function 27) of a Wireless4 notebook.
#include "brenlow_fuzz_support.h"

#include "Wireless.h"

#include <objbase.h>
#include <sim/bios.h>

using QVVOSK::Common::CWireless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CWireless* wireless =
        qvfuzz::BrenlowProcess([] { sim::SetBios(sim::BiosSetup{}); }) ? new CWireless : nullptr;
    if (!wireless)
        return 0;
    const std::wstring text =
        qvfuzz::WideFromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    wireless->SetWirelessStateFromXml(value);
    VariantClear(&value);
    sim::ClearBiosCalls();
    return 0;
}
