// The power-monitoring command object: raw data, capabilities, calibration and the event rate of the BIOS's
// power monitoring, and the capability and calibration documents.
#pragma once

#include "VoskObject.h"

#include <vector>

namespace QVVOSK::Common {

inline constexpr DWORD kPmcBiosCommand = 0x20003;
inline constexpr DWORD kPmcTypeCapabilities = 0;
inline constexpr DWORD kPmcTypeRawData = 1;
inline constexpr DWORD kPmcTypeCapabilities2 = 3;
inline constexpr DWORD kPmcTypeRawData2 = 4;
inline constexpr DWORD kPmcTypeGetEventRate = 5;
inline constexpr DWORD kPmcTypeSetEventRate = 6;
inline constexpr DWORD kPmcCalibrationCommand = 1; // a read
inline constexpr DWORD kPmcCalibrationType = 28;
inline constexpr DWORD kPmcArraySize = 128;
inline constexpr DWORD kPmcRateSize = 4;
// Rates of this many seconds or more do not fit the rate byte.
inline constexpr DWORD kPmcMaximumRateSeconds = 7620;

inline constexpr DWORD kPmcCommandCalibrationData = 0x501;
inline constexpr DWORD kPmcCommandCapabilities2 = 0x504;
inline constexpr DWORD kPmcCommandEventRate = 0x505;

// What the calibration document shows for a gain or offset whose divisor is zero (our choice).
inline constexpr const wchar_t* kPmcNotANumberText = L"NaN";

class CPmc : public VoskObject {
public:
    CPmc();
    ~CPmc() override;

    HRESULT Get(DWORD command, VARIANT* out) override;
    HRESULT Set(DWORD command, VARIANT* value) override;

    DWORD GetPMCDataArray(DWORD commandType, std::vector<BYTE>& out);
    DWORD GetRawData(VARIANT* out);
    DWORD GetRawData2(VARIANT* out);
    DWORD GetCalibrationData(VARIANT* out);
    DWORD GetCapabilities(VARIANT* out);
    DWORD GetCapabilities2(VARIANT* out);
    DWORD GetEventRate(DWORD* seconds);
    DWORD SetEventRate(DWORD seconds);
    DWORD ConvertPMCCalibrationDataArrayToXml(VARIANT* out);
    DWORD ConvertPMCCapabilities2ArrayToXml(VARIANT* out);

    // The capabilities of the last capability read (either generation).
    const std::vector<BYTE>& Capabilities() const { return m_capabilities; }

private:
    DWORD ReadHeld(const char* fn, DWORD command, DWORD commandType, std::vector<BYTE>& held, VARIANT* out);
    DWORD ReadCapabilities(const char* fn, DWORD commandType, VARIANT* out);

    std::vector<BYTE> m_rawData;
    std::vector<BYTE> m_rawData2;
    std::vector<BYTE> m_calibration;
    std::vector<BYTE> m_capabilities;
};

} // namespace QVVOSK::Common
