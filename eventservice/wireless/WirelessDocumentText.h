// The lines of the wireless documents: each line with its leading tabs and CRLF, elements with a value on one
// line, and the blocks that the device documents share.
#pragma once

#include "WirelessDevInfo.h"

#include <string>

namespace QVVOSK::Common::DocumentText {

std::wstring Line(int tabs, const std::wstring& text);
std::wstring Element(int tabs, const wchar_t* name, const std::wstring& value);
// An element whose outside text is held in a CDATA section that it cannot close.
std::wstring CdataElement(int tabs, const wchar_t* name, const std::wstring& value);
std::wstring Hex4(unsigned value); // "%04lX"
std::wstring Decimal(unsigned value, size_t width = 0);
const wchar_t* OnOff(bool on);
const wchar_t* TrueFalse(bool value);

// CurrentState and the LastRequestedState block of a Device element.
std::wstring StateLines(const WirelessDeviceIDInfo& record);
std::wstring LastRequestedState(const WirelessDeviceIDInfo& record);
std::wstring WlanFeatures(const WirelessDeviceIDInfo& record);
std::wstring WwanFeatures(const WirelessDeviceIDInfo& record);
// VendorID, DeviceID, SubVendorID, SubSystemID and PowerSource.
std::wstring Ids(const WirelessDeviceIDInfo& record);

} // namespace QVVOSK::Common::DocumentText
