// The wireless command object: numbered get, set and execute commands about the radios that the BIOS reports,
// the device and state documents, the state set, and the BIOS tables behind them (functions 27 for Wireless4,
// 5 and 14 for legacy BIOSes), decoded into radio records.
#pragma once

#include "VoskObject.h"
#include "WirelessDevInfo.h"

#include <oaidl.h>

#include <atomic>
#include <list>
#include <string>
#include <vector>

struct IVoskEventContainer;
namespace Qv::Shared {
class CMadXml;
}

namespace QVVOSK::Common {

inline constexpr DWORD kWirelessFunction4 = 27;       // 0x1B
inline constexpr DWORD kWirelessFunctionState = 5;    // legacy state bits
inline constexpr DWORD kWirelessFunctionDevices = 14; // 0x0E, legacy device list
inline constexpr DWORD kWirelessTableSize = 128;
inline constexpr DWORD kWirelessStateSize = 4;
inline constexpr DWORD kWirelessSupportUnknown = 0xFFFFFFFF;
inline constexpr BYTE kWirelessAllPowerSources = 0xFE;
// A matching record already existed and was updated (a success code).
inline constexpr DWORD kWirelessRecordUpdated = 0x9F8F;

// The command numbers.
inline constexpr DWORD kWirelessDeviceInfo = 2816;
inline constexpr DWORD kWirelessFlag2817 = 2817;
inline constexpr DWORD kWirelessRefresh = 2818;
inline constexpr DWORD kWirelessWlanPresent = 2819;
inline constexpr DWORD kWirelessBluetoothPresent = 2825;
inline constexpr DWORD kWirelessWwanPresent = 2831;
inline constexpr DWORD kWirelessGpsPresent = 2837;
inline constexpr DWORD kWirelessFlag2843 = 2843;
inline constexpr DWORD kWirelessWlanState = 2844; // 2844-2847: CurrentState, WMI, F10, HardwareButton
inline constexpr DWORD kWirelessBluetoothState = 2848;
inline constexpr DWORD kWirelessWwanState = 2852;
inline constexpr DWORD kWirelessGpsState = 2856;
inline constexpr DWORD kWirelessStateLast = 2859;
inline constexpr DWORD kWirelessSetDeviceState = 2860;
inline constexpr DWORD kWirelessAllEnabled = 2861;
inline constexpr DWORD kWirelessDeviceState = 2862;
inline constexpr DWORD kWirelessDeviceInfoPlus = 2865;
inline constexpr DWORD kWirelessSupported = 2869;
inline constexpr DWORD kFeatureWireless4Supported = 773;

// The command kinds of the signature gate.
inline constexpr DWORD kCommandKindGet = 1;
inline constexpr DWORD kCommandKindSet = 2;
inline constexpr DWORD kCommandKindExecute = 3;

inline constexpr const wchar_t* kConnectionManagerProcess = L"ardwyn.exe";
inline constexpr const wchar_t* kBustTheCacheData = L"Bust.The.Cache.Data";
inline constexpr const wchar_t* kDefaultData = L"Default.Data";
inline constexpr int kContainerGetDataAttempts = 5;

// The event container's GetData for a client: a failing HRESULT is thrown as a _com_error that carries it.
void VoskEventContainerGetData(IVoskEventContainer* container, const wchar_t* eventName,
                               const wchar_t* dataValueName, VARIANT* out);

class CWireless : public VoskObject {
public:
    CWireless();
    ~CWireless() override;

    HRESULT Get(DWORD command, VARIANT* out) override;
    HRESULT Set(DWORD command, VARIANT* value) override;
    HRESULT Execute(DWORD command, VARIANT* input, VARIANT* out) override;
    BOOL IsSignatureCheckRequired(DWORD commandKind, DWORD command) override;

    DWORD GetDeviceInfoW4FromBIOS(std::vector<BYTE>& table);
    DWORD GetDeviceStateLegacyFromBIOS(std::vector<BYTE>& state);
    DWORD GetDeviceInfoLegacyFromBIOS(std::vector<BYTE>& table);
    DWORD GetWireless4SupportedFromBIOS(bool* supported);
    DWORD GetWirelessLegacySupportedFromBIOS(bool* supported);

    bool Wireless4Supported();
    bool WirelessLegacySupported();

    DWORD RefreshStructsFromDeviceInfo();
    void CheckStructs();
    DWORD GetStaticInfoStruct();
    virtual DWORD RefreshStructsFromDeviceInfoW4();
    virtual DWORD RefreshStructsFromDeviceInfoLegacy();
    // Appends one Device element of the device document; false (nothing appended) for a null or invalid
    // record or a null out.
    virtual bool CreateDeviceNode(WirelessDeviceIDInfo* record, std::wstring* out, bool withDeviceManager);
    virtual DWORD GetWirelessGlobalChangedData(const wchar_t* dataValueName, VARIANT* out,
                                               const wchar_t* eventName);
    DWORD SaveDeviceInfoW4ToStructs(const std::vector<BYTE>& table);

    // Support.
    HRESULT GetSmBiosData();
    HRESULT IsWireless4Supported(bool* out);
    HRESULT IsConnectionManagerService(bool* out);

    // Execute texts "get|n" and "set|n", and the record at an index of a list.
    DWORD RetrieveExecuteCommandInfo(VARIANT* input, bool* get, bool* set, UINT* index);
    DWORD RetrieveWirelessDevInfoPtr(std::list<WirelessDeviceIDInfo*>* list, UINT index,
                                     WirelessDeviceIDInfo** out);

    // Matching a device found in the device manager with the listed radios: 0x9F8F when a listed record of
    // the same ids and technology was updated from it; S_OK when it took the states of a listed record of the
    // same ids and another technology; E_FAIL when none has its ids.
    HRESULT MatchDeviceType(WirelessDeviceIDInfo* record, std::list<WirelessDeviceIDInfo*>* list);
    // The same against the WWAN, WLAN and Bluetooth lists, in this order.
    HRESULT FindDevicePeer(const wchar_t* technology, WirelessDeviceIDInfo* record);

    // The device and state documents.
    DWORD GetDeviceInfoXml(BSTR* out);
    DWORD GetDeviceStateXml(BSTR* out);
    DWORD GetDeviceInfoXmlW4(BSTR* out);
    DWORD GetDeviceInfoXmlLegacy(BSTR* out);
    DWORD GetDeviceStateXmlW4(BSTR* out);
    DWORD GetDeviceStateXmlLegacy(BSTR* out);
    DWORD BuildDeviceInfoXmlFromStructs(BSTR* out);
    DWORD BuildDeviceStateXmlFromStructs(BSTR* out);
    bool CreateDeviceStateNode(WirelessDeviceIDInfo* record, std::wstring* out);

    // The state set.
    DWORD SetWirelessStateFromXml(VARIANT value);
    DWORD SetWirelessStateFromXmlW4(Qv::Shared::CMadXml* document);
    DWORD ParseXMmlData(Qv::Shared::CMadXml* document, BYTE* powerSource, bool* on);
    DWORD ConvertXmlDataToArrayW4(BYTE powerSource, bool on, std::vector<BYTE>& out);
    DWORD SetWirelessStateForDevice(DWORD command, UINT index, VARIANT input);
    DWORD SetWirelessStateForDeviceW4(DWORD command, UINT index, VARIANT input);
    DWORD SetWirelessStateForDeviceLegacy(DWORD command, UINT index, VARIANT input);
    DWORD SetDeviceStateInBIOSW4(std::vector<BYTE>& input);
    DWORD SetDeviceStateInBIOSLegacy(std::vector<BYTE>& input);

    const WirelessDevInfo* DevInfo() const { return m_WirelessDevInfo; }

    // The process-wide support flags: kWirelessSupportUnknown, 0 or 1.
    static std::atomic<DWORD> m_bWireless4Supported;
    static std::atomic<DWORD> m_bWirelessLegacySupported;

protected:
    // Sets a support flag that is still unknown; a known value stays.
    static void SetSupportOnce(std::atomic<DWORD>& flag, bool supported);
    // The list of a technology by the first command of its state group (2844, 2848, 2852, 2856); none for
    // another command or without tables.
    std::list<WirelessDeviceIDInfo*>* ListOfStateGroup(DWORD command);
    // Builds a document from the tables: the head, the capabilities, the Device elements of the WWAN,
    // Bluetooth, WLAN and GPS lists in that order, and the tail.
    DWORD BuildDocument(BSTR* out, bool stateDocument);
    // Refreshes through the interface the BIOS offers, then builds (0x1002 when it offers neither).
    DWORD RefreshAndBuild(BSTR* out, bool stateDocument);
    HRESULT ExecutePresent(DWORD command, UINT index, VARIANT* out);
    HRESULT ExecuteGpsPresent(VARIANT* out);
    HRESULT ExecuteStateBit(DWORD command, UINT index, VARIANT* out);
    DWORD WriteDeviceState(DWORD function, std::vector<BYTE>& input);

    DWORD m_bSmBiosChecked = 0;
    bool m_bFlag2817 = false;
    bool m_bFlag2843 = true;
    bool m_bCreateGpsNodeFromDevMgr = false;
    DWORD m_eRefreshRetCode = kVoskDataMissing;
    DWORD m_eBiosSupportRetCode = 0;
    WirelessDevInfo* m_WirelessDevInfo = nullptr;

private:
    // Reads one BIOS table; a nonzero BIOS return code is logged under the reading function's name, fn.
    DWORD ReadTable(const char* fn, DWORD function, DWORD size, std::vector<BYTE>& out,
                    const wchar_t* errorText);
    // Reads a function to learn whether the BIOS offers it: 0 supported, 4 not, a failed call 0x1012.
    DWORD SupportFromBIOS(const char* fn, DWORD function, DWORD size, const wchar_t* errorText,
                          bool* supported);
};

} // namespace QVVOSK::Common
