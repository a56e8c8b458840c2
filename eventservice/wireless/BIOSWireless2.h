// The BIOS wireless reader: runs the wireless command, keeps the last document, one record per radio by
// technology and PNP id (with the values a radio had carried over to its new record), the change map of
// the last reading, the remembered-device sets of the registry cache, and the BIOS event 5 valve.
#pragma once

#include "CriticalSectionLock.h"
#include "Event.h"
#include "WirelessDeviceInfo.h"

#include <BrenlowEventNames.h>
#include <atlbase.h>
#include <msxml2.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class BiosWmiKitchen;

namespace Qv::Shared {
class CMadXml;
}

namespace Brenlow {

// What changed of one radio in the last reading, and the notices that the keeper's feeds set on it.
struct WirelessChangeData {
    INT32 TechTypeCode = 0;
    BYTE PresentChanged = 0;
    BYTE HWDeviceOnChanged = 0;
    BYTE WMIOnChanged = 0;
    BYTE F10EnabledChanged = 0;
    BYTE ButtonEnabledChanged = 0;
    BYTE EthernetLinkUpChanged = 0;
    BYTE WWANSIMEnabledChanged = 0;
    bool USBDeviceNotice = false;
    bool NetworkDeviceNotice = false;
    bool ComPortDeviceNotice = false;
    bool NativeWiFiNotice = false;
};

// technology code -> PNP id -> change record
using WirelessChangeMap = std::map<INT32, std::map<std::wstring, WirelessChangeData>>;

// The BIOS event of the wireless radios.
inline constexpr DWORD kBiosWirelessEventId = 5;
inline constexpr DWORD kWirelessDeviceInfoPlusCommand = 2865;
inline constexpr DWORD kWirelessDeviceInfoPlusDMCommand = 2866;

class BIOSUtils {
public:
    BIOSUtils() = default;
    virtual HRESULT Connect();
    virtual ~BIOSUtils() = default;

    // Runs one command of a new command object made for this call.
    HRESULT Get(DWORD command, VARIANT* out);

    // Replaces the command object's Get (a test's canned documents); an empty function restores it.
    using CommandRunner = std::function<HRESULT(DWORD command, VARIANT* out)>;
    static void SetCommandRunner(CommandRunner runner);
};

class BIOSWireless2 : public BIOSUtils {
public:
    BIOSWireless2();
    ~BIOSWireless2() override;
    BIOSWireless2(const BIOSWireless2&) = delete;
    BIOSWireless2& operator=(const BIOSWireless2&) = delete;

    using BIOSUtils::Connect;
    virtual HRESULT Connect(DWORD base);

    HRESULT UpdateBIOSWirelessState(DWORD base, bool bResetEvents);
    HRESULT CopyLatestData(DWORD base, VARIANT* out, bool bUseCache);

    HRESULT OpenKitchen();
    bool StartListeningForEvents(CEventerIntf* callback, const wchar_t* eventName);
    HRESULT StopListeningForEvents();
    void Release();

    HRESULT CopyTypeToSet(DWORD index, std::set<std::wstring>* out);
    static HRESULT TechTypeCodeFromString(const wchar_t* text, INT32* code);

    // Lookups: the one record of a technology whatever the id, else the record with that id.
    HRESULT GetWirelessPtr(INT32 tech, const wchar_t* pnpId, WirelessDeviceInfo** record);
    HRESULT GetWirelessPtr(INT32 tech, WirelessDeviceInfo** record);

    HRESULT GetPresent(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetHWDeviceOn(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetWMIOn(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetF10Enabled(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetButtonEnabled(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetEthernetLinkUp(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetWWANSIMEnabled(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetPresentPrevious(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetHWDeviceOnPrevious(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetWMIOnPrevious(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetF10EnabledPrevious(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetButtonEnabledPrevious(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetEthernetLinkUpPrevious(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetWWANSIMEnabledPrevious(INT32 tech, const wchar_t* pnpId, bool* out);
    HRESULT GetVendorID(INT32 tech, const wchar_t* pnpId, WORD* out);
    HRESULT GetDeviceID(INT32 tech, const wchar_t* pnpId, WORD* out);
    HRESULT GetSubVendorID(INT32 tech, const wchar_t* pnpId, WORD* out);
    HRESULT GetSubSystemID(INT32 tech, const wchar_t* pnpId, WORD* out);
    HRESULT GetPowerSource(INT32 tech, const wchar_t* pnpId, BYTE* out);
    HRESULT GetBusTypeCode(INT32 tech, const wchar_t* pnpId, BYTE* out);
    HRESULT GetBusType(INT32 tech, const wchar_t* pnpId, std::wstring* out);
    HRESULT GetPortName(INT32 tech, const wchar_t* pnpId, std::wstring* out);
    HRESULT GetFriendlyName(INT32 tech, const wchar_t* pnpId, std::wstring* out);
    HRESULT GetPNPID(INT32 tech, std::wstring* out);

    // A copy of the change map, taken under the reader lock; whether it is empty.
    WirelessChangeMap CopyChangeMap();
    bool ChangeMapEmpty();

    // The last parsed document says GPSIncluded "TRUE". Written by a reading under the reader lock and read
    // without it by the document builds of the event source.
    std::atomic<bool> m_bGPSIncluded{false};

private:
    HRESULT SetStateData(DWORD base, BSTR text);
    HRESULT ProcessXmlData(DWORD base, IXMLDOMNode* device, const std::wstring& tech, INT32 code);
    // One record per kind of radio; the WLAN and WWAN records also read their feature element.
    HRESULT AddWlanEntry(DWORD base, IXMLDOMNode* device);
    HRESULT AddBluetoothEntry(DWORD base, IXMLDOMNode* device);
    HRESULT AddWwanEntry(DWORD base, IXMLDOMNode* device);
    HRESULT AddGpsEntry(DWORD base, IXMLDOMNode* device);
    // Reads the feature flag of a WLAN or WWAN record ("FAILED to Get ..." when missing, the setter's line
    // when refused).
    template <class Kind>
    HRESULT ReadFeatureFlag(const char* fn, IXMLDOMNode* device, const wchar_t* path, const wchar_t* missing,
                            const wchar_t* refused, INT32 code, Kind* record, bool (Kind::*get)() const,
                            HRESULT (Kind::*set)(bool));
    // What the four share: carry-over, the kind's features, the common elements again, the entry.
    HRESULT AddRadioEntry(DWORD base, INT32 code, std::unique_ptr<WirelessDeviceInfo> record,
                          IXMLDOMNode* device, const std::function<HRESULT()>& readFeatures);
    HRESULT AddEntry(DWORD base, INT32 code, std::unique_ptr<WirelessDeviceInfo> record);
    HRESULT FindAndAssignInitialValuesEntry(DWORD base, INT32 code, WirelessDeviceInfo* record,
                                            IXMLDOMNode* device);
    // The record of the table that a new record of the same radio replaces (null for a radio seen first).
    WirelessDeviceInfo* EarlierRecord(INT32 code, const WirelessDeviceInfo* record);
    HRESULT SetCommonWirelessEntries(DWORD base, IXMLDOMNode* device, WirelessDeviceInfo* record);
    HRESULT DetermineMostRecentEvent();
    HRESULT SetChangedData(INT32 code, const std::wstring& pnpId, WirelessChangeData* change);
    void Cleanup();

    // The getters' routines, one per output type: the record of the technology and PNP id, and the field
    // that `read` takes of it, both under the reader lock; traced under the getter's name `fn`, with its
    // entry line (technology name, PNP id) when it has one.
    template <class T> using Field = HRESULT (*)(const WirelessDeviceInfo&, T*);
    template <class T>
    HRESULT GetData(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId, T* out,
                    Field<T> read);
    HRESULT GetBoolData(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId, bool* out,
                        Field<bool> read);
    HRESULT GetWordData(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId, WORD* out,
                        Field<WORD> read);
    HRESULT GetByteData(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId, BYTE* out,
                        Field<BYTE> read);
    HRESULT GetString(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId,
                      std::wstring* out, Field<std::wstring> read);

    WirelessChangeMap m_mapChanges;                                                            // under m_Lock
    std::map<INT32, std::map<std::wstring, std::unique_ptr<WirelessDeviceInfo>>> m_mapDevices; // under m_Lock
    CComVariant m_varLatestData;                                                               // under m_Lock
    // The kitchen hold and the valve are under no lock: only the keeper's start and end of its BIOS feed use
    // them, and the kitchen is called with no lock of the reader held.
    BiosWmiKitchen* m_pKitchen = nullptr;
    bool m_bValveOpen = false;
    std::wstring m_sValveName;
    const std::wstring m_SetNames[4] = {L"DevInstPath", L"ClassGuid", L"DeviceDbcc", L"ComPort"};
    // The reader lock (re-entrant: a getter holds it and asks GetWirelessPtr, which takes it again). It
    // guards the records, the change map and the last document, and a remembered-device set while
    // CopyTypeToSet copies it; a reading holds it while it parses the document into records and adds to the
    // sets of the registry cache. It is the last wireless lock taken: the keeper's event lock and the event
    // source's s_WirelessEventLock may be held when it is taken, never the other way round. Never held while
    // calling out: the BIOS command of a reading runs before it is taken, and no path holding it calls the
    // kitchen, the keeper, an event source or a sink.
    CriticalSectionLock m_Lock{0};
};

} // namespace Brenlow
