// What Brenlow knows of one radio that the BIOS reports: technology, bus, ids, power source, PNP id, names
// and state flags, each flag with its value before it was last set so that a reader sees what changed.
#pragma once

#include <windows.h>

#include <string>

namespace Brenlow {

enum WirelessTechType : INT32 {
    GWIDS_WLESSTYPE_UNKNOWN = 0,
    GWIDS_WLESSTYPE_WLAN = 1,
    GWIDS_WLESSTYPE_BT = 2,
    GWIDS_WLESSTYPE_WWAN = 3,
    GWIDS_WLESSTYPE_GPS = 4,
};

enum WirelessBusType : INT32 {
    GWIDS_REC_ID_UNKNOWN = -1,
    GWIDS_REC_ID_PCI = 1,
    GWIDS_REC_ID_USB = 2,
    GWIDS_REC_ID_SD = 3,
};

// The constant name of a technology type code for log lines ("?" for any other value).
const wchar_t* TechTypeCodeToString(INT32 code);
// The constant name of a bus type code for log lines ("?" for 0 and any other value).
const wchar_t* BusTypeCodeToString(INT32 code);

class WirelessDeviceInfo {
public:
    WirelessDeviceInfo();
    virtual ~WirelessDeviceInfo();
    WirelessDeviceInfo(const WirelessDeviceInfo&) = delete;
    // Copies every field of the base record but the instance number; the kinds' own pairs stay.
    WirelessDeviceInfo& operator=(const WirelessDeviceInfo& that);

    static bool IsValidTechnologyType(const wchar_t* sTech);
    static void NormalizeTechnologyType(std::wstring& sTech);
    static bool IsValidBusType(const wchar_t* sBus);
    static void NormalizeBusType(std::wstring& sBus);

    HRESULT SetTechnologyType(const wchar_t* sTech);
    HRESULT SetBusType(const wchar_t* sBus);

    HRESULT SetVendorID(WORD value);
    HRESULT SetVendorID(const wchar_t* id);
    HRESULT SetDeviceID(WORD value);
    HRESULT SetDeviceID(const wchar_t* id);
    HRESULT SetSubVendorID(WORD value);
    HRESULT SetSubVendorID(const wchar_t* id);
    HRESULT SetSubSystemID(WORD value);
    HRESULT SetSubSystemID(const wchar_t* id);
    HRESULT SetPowerSource(BYTE value);
    // The document writes the power source in decimal; the text is read so.
    HRESULT SetPowerSource(const wchar_t* text);

    HRESULT SetPresent(bool value);
    HRESULT SetHWDeviceOn(bool value);
    HRESULT SetHWDeviceOn(const wchar_t* tf);
    HRESULT SetWMIOn(bool value);
    HRESULT SetWMIOn(const wchar_t* tf);
    HRESULT SetF10Enabled(bool value);
    HRESULT SetF10Enabled(const wchar_t* tf);
    HRESULT SetButtonEnabled(bool value);
    HRESULT SetButtonEnabled(const wchar_t* tf);

    bool GetPresent() const;
    bool GetPresentPrevious() const;
    bool GetHWDeviceOn() const;
    bool GetHWDeviceOnPrevious() const;
    bool GetWMIOn() const;
    bool GetWMIOnPrevious() const;
    bool GetF10Enabled() const;
    bool GetF10EnabledPrevious() const;
    bool GetButtonEnabled() const;
    bool GetButtonEnabledPrevious() const;

    HRESULT SetFriendlyName(const std::wstring& name);
    HRESULT SetPortName(const wchar_t* name);
    HRESULT SetPNPID(const wchar_t* pnpId);
    HRESULT GetPNPID(std::wstring* out) const;

    const std::wstring& GetTechnologyType() const { return _TechnologyType; }
    INT32 GetTechTypeCode() const { return _TechTypeCode; }
    const std::wstring& GetBusType() const { return _BusType; }
    BYTE GetBusTypeCode() const { return _BusTypeCode; }
    const std::wstring& GetFriendlyName() const { return _FriendlyName; }
    const std::wstring& GetPortName() const { return _PortName; }
    WORD GetVendorID() const { return _VendorID; }
    WORD GetDeviceID() const { return _DeviceID; }
    WORD GetSubVendorID() const { return _SubVendorID; }
    WORD GetSubSystemID() const { return _SubSystemID; }
    BYTE GetPowerSource() const { return _PowerSource; }
    INT32 GetObjNbr() const { return _nObjNbr; }

protected:
    // A flag: its current value and the value before it was last set.
    struct FlagPair {
        bool current = false;
        bool previous = false;
    };
    static HRESULT SetFlag(FlagPair& flag, bool value);
    static HRESULT SetFlag(FlagPair& flag, const wchar_t* tf, const char* fn);
    static bool GetFlag(bool value, const char* fn);

private:
    HRESULT SetId(WORD& field, const wchar_t* id, const char* fn, bool logId);

    std::wstring _TechnologyType;
    INT32 _TechTypeCode = GWIDS_WLESSTYPE_UNKNOWN;
    std::wstring _BusType;
    BYTE _BusTypeCode = 0;
    std::wstring _PNPID;
    std::wstring _FriendlyName;
    std::wstring _PortName;
    WORD _VendorID = 0;
    WORD _DeviceID = 0;
    WORD _SubVendorID = 0;
    WORD _SubSystemID = 0;
    BYTE _PowerSource = 0;
    FlagPair _Present;
    FlagPair _HWDeviceOn;
    FlagPair _WMIOn;
    FlagPair _F10Enabled;
    FlagPair _ButtonEnabled;
    INT32 _nObjNbr = 0;
};

class WLANDeviceInfo : public WirelessDeviceInfo {
public:
    WLANDeviceInfo() = default;
    WLANDeviceInfo(const WLANDeviceInfo&) = delete;
    // Copies the base record alone: the link pair stays.
    WLANDeviceInfo& operator=(const WLANDeviceInfo& that) {
        WirelessDeviceInfo::operator=(that);
        return *this;
    }

    HRESULT SetEthernetLinkUp(bool value);
    HRESULT SetEthernetLinkUp(const wchar_t* tf);
    bool GetEthernetLinkUp() const;
    bool GetEthernetLinkUpPrevious() const;

private:
    FlagPair _EthernetLinkUp;
};

class WWANDeviceInfo : public WirelessDeviceInfo {
public:
    WWANDeviceInfo() = default;
    WWANDeviceInfo(const WWANDeviceInfo&) = delete;
    // Copies the base record alone: the SIM pair stays.
    WWANDeviceInfo& operator=(const WWANDeviceInfo& that) {
        WirelessDeviceInfo::operator=(that);
        return *this;
    }

    HRESULT SetWWANSIMEnabled(bool value);
    HRESULT SetWWANSIMEnabled(const wchar_t* tf);
    bool GetWWANSIMEnabled() const;
    bool GetWWANSIMEnabledPrevious() const;

private:
    FlagPair _WWANSIMEnabled;
};

} // namespace Brenlow
