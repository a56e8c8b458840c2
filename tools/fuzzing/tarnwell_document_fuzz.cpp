// Tarnwell's reading of the wireless document (the device document that Brenlow hands it with the wireless
// event) into the state of its radios.
#include "fuzz_support.h"

#include "RFKill.h"

#include <qvlog.h>

#include <objbase.h>
#include <sim/scenario.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        qvfuzz::Machine();
        sim::BuildDefaultNotebook(); // its WLAN adapter answers the Windows radio state that is read too
        return true;
    }();
    (void)ready;
    const std::wstring text =
        qvfuzz::WideFromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    BSTR document = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    Tarnwell::DeviceStatus status{};
    Tarnwell::CRFKill::ReadDeviceStatusFromXml(document, &status);
    SysFreeString(document);
    qvfuzz::SettleLog(*GetLog());
    return 0;
}
