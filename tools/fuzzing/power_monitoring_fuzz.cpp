// Brenlow's power-monitoring data: the BIOS's answers (command 0x20003: capabilities, raw data, second
// generation's capabilities and raw data, event rate; the calibration read, command 1 function 28) read by
// the power-monitoring command object and built into its documents. Input: the six answers in that order
// (each after its length, one byte).
#include "brenlow_fuzz_support.h"

#include "Pmc.h"

#include <objbase.h>
#include <qvlog.h>
#include <sim/bios.h>
#include <sim/faults.h>

using namespace QVVOSK::Common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = qvfuzz::BrenlowProcess();
    if (!ready)
        return 0;
    qvfuzz::Input input(data, size);
    sim::ClearFaults();
    sim::ClearBiosReplies(); // the answers of the input before
    for (DWORD type : {kPmcTypeCapabilities, kPmcTypeRawData, kPmcTypeCapabilities2, kPmcTypeRawData2,
                       kPmcTypeGetEventRate})
        sim::InjectBiosReply(kPmcBiosCommand, type, 0, 0, input.Sized());
    sim::InjectBiosReply(kPmcCalibrationCommand, kPmcCalibrationType, 0, 0, input.Sized());
    CPmc pmc;
    for (DWORD command : {kPmcCommandCalibrationData, kPmcCommandCapabilities2, kPmcCommandEventRate}) {
        VARIANT out;
        VariantInit(&out);
        pmc.Get(command, &out);
        VariantClear(&out);
    }
    VARIANT out;
    VariantInit(&out);
    pmc.GetRawData(&out);
    VariantClear(&out);
    pmc.GetRawData2(&out);
    VariantClear(&out);
    pmc.GetCapabilities(&out);
    VariantClear(&out);
    sim::ClearFaults();
    sim::ClearBiosCalls();
    qvfuzz::SettleLog(*GetLog());
    return 0;
}
