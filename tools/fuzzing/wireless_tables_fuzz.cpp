// Brenlow's wireless BIOS tables: the answers of functions 27 (Wireless4), 5 (legacy state bits) and 14
// (legacy device list), decoded into radio records and built into the device and state documents.
// Input: a byte whose bit 0 chooses a legacy BIOS, then for a Wireless4 BIOS the answer of function 27, for a
// legacy one the answers of functions 5 and 14 (each after its length, one byte). The other functions are
// the BIOS's own: a legacy BIOS does not offer function 27, which is how the reader tells the two apart.
#include "brenlow_fuzz_support.h"

#include "BiosInterfaceGeneric.h"
#include "Wireless.h"
#include "qvqWmiSmBios.h"

#include <objbase.h>
#include <qvlog.h>
#include <sim/bios.h>
#include <sim/faults.h>

using QVVOSK::Common::CWireless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = qvfuzz::BrenlowProcess();
    if (!ready)
        return 0;
    qvfuzz::Input input(data, size);
    sim::BiosSetup bios;
    bios.kind = (input.Byte() & 1) ? sim::BiosKind::Legacy : sim::BiosKind::Wireless4;
    sim::SetBios(bios);
    sim::ClearFaults();
    sim::ClearBiosReplies(); // the answers of the input before
    if (bios.kind == sim::BiosKind::Legacy) {
        sim::InjectBiosReply(1, QVVOSK::Common::kWirelessFunctionState, 0, 0, input.Sized());
        sim::InjectBiosReply(1, QVVOSK::Common::kWirelessFunctionDevices, 0, 0, input.Sized());
    } else {
        sim::InjectBiosReply(1, QVVOSK::Common::kWirelessFunction4, 0, 0, input.Sized());
    }
    // Each input is read as by a new process, which learns the BIOS's support afresh (its SMBIOS table, the
    // support flags, the carrier of its BIOS calls).
    Qv::Shared::CqvqWmiSmBios::ResetForTests();
    Qv::Shared::ResetBiosCallProbesForTests();
    CWireless::m_bWireless4Supported.store(QVVOSK::Common::kWirelessSupportUnknown);
    CWireless::m_bWirelessLegacySupported.store(QVVOSK::Common::kWirelessSupportUnknown);
    CWireless wireless;
    if (wireless.RefreshStructsFromDeviceInfo() == 0) {
        BSTR document = nullptr;
        wireless.GetDeviceInfoXml(&document);
        SysFreeString(document);
        document = nullptr;
        wireless.GetDeviceStateXml(&document);
        SysFreeString(document);
    }
    sim::ClearFaults();
    sim::ClearBiosCalls();
    qvfuzz::SettleLog(*GetLog());
    return 0;
}
