// The GPS radio's Device element of the wireless documents, as the radio cache writer and the event source's
// cached element build it.
#include "WirelessDevicesState.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One case: the GPS texts in the order the element writes them, the state passed beside them, and
// the whole element expected.
struct ElementCase {
    const char* name;
    Brenlow::GpsDeviceText gps;
    const wchar_t* state;
    std::wstring expected;
};

// Gives gtest the case's name, so a failing case shows by name rather than as a dump of the
// struct's bytes.
void PrintTo(const ElementCase& c, std::ostream* os) {
    *os << c.name;
}

class GpsElement : public ::testing::TestWithParam<ElementCase> {};

TEST_P(GpsElement, HoldsTheTextsInOrderWithTheStateTwice) {
    const ElementCase& c = GetParam();
    // Only the state argument fills CurrentState and the DeviceManager State. In the second case
    // every status text is empty, yet both read "off".
    EXPECT_EQ(Brenlow::GpsDeviceElement(c.gps, c.state), c.expected);
}

// The thirteen texts land in element order, and DeviceClass, Type and Parent read the same in both
// cases. Outside CDATA, "<", ">" and "&" are escaped. Inside CDATA, "]]>" is split across two
// sections, so "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>". An empty port name still gets an
// empty CDATA section.
INSTANTIATE_TEST_SUITE_P(
    Texts, GpsElement,
    ::testing::Values(
        ElementCase{
            "PlainOn",
            {L"GPS", L"USB", L"1234", L"5678", L"0000", L"0000", L"1", L"on", L"on", L"off",
             L"USB\\VID_1234&PID_5678", L"GPS Receiver", L"COM7"},
            L"on",
            L"<Device><TechnologyType>GPS</TechnologyType><BusType>USB</BusType><VendorID>1234</VendorID>"
            L"<DeviceID>5678</DeviceID><SubVendorID>0000</SubVendorID><SubSystemID>0000</SubSystemID>"
            L"<PowerSource>1</PowerSource><CurrentState>on</CurrentState><LastRequestedState><WMI>on</WMI>"
            L"<F10>on</F10><HardwareButton>off</HardwareButton></LastRequestedState><DeviceManager><Device>"
            L"<TechnologyType>GPS</TechnologyType><DeviceClass>Ports</DeviceClass><Type>ComPortDevice</Type>"
            L"<PNPID><![CDATA[USB\\VID_1234&PID_5678]]></PNPID><State>on</State>"
            L"<FriendlyName><![CDATA[GPS Receiver]]></FriendlyName><PortName><![CDATA[COM7]]></PortName>"
            L"<Parent>true</Parent></Device></DeviceManager></Device>"},
        ElementCase{
            "OutsideTextEscapedOff",
            {L"G<P>S", L"U&B", L"", L"", L"", L"", L"", L"", L"", L"", L"a]]>b", L"x]]>y", L""},
            L"off",
            L"<Device><TechnologyType>G&lt;P&gt;S</TechnologyType><BusType>U&amp;B</BusType><VendorID>"
            L"</VendorID><DeviceID></DeviceID><SubVendorID></SubVendorID><SubSystemID></SubSystemID>"
            L"<PowerSource></PowerSource><CurrentState>off</CurrentState><LastRequestedState><WMI></WMI>"
            L"<F10></F10><HardwareButton></HardwareButton></LastRequestedState><DeviceManager><Device>"
            L"<TechnologyType>G&lt;P&gt;S</TechnologyType><DeviceClass>Ports</DeviceClass>"
            L"<Type>ComPortDevice</Type><PNPID><![CDATA[a]]]]><![CDATA[>b]]></PNPID><State>off</State>"
            L"<FriendlyName><![CDATA[x]]]]><![CDATA[>y]]></FriendlyName><PortName><![CDATA[]]></PortName>"
            L"<Parent>true</Parent></Device></DeviceManager></Device>"}),
    [](const ::testing::TestParamInfo<ElementCase>& info) { return std::string(info.param.name); });

} // namespace
