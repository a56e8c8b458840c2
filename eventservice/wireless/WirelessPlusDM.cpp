// The device-manager walk of the radios and the DeviceManager element of their Device elements.
#include "WirelessPlusDM.h"

#include "QvqDevices.h"
#include "VoskPolicy.h"
#include "WirelessDocumentText.h"

#include <BrenlowEventNames.h>
#include <BrenlowTrace.h>
#include <atlbase.h>
#include <atlregkey.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>
#include <shlwapi.h>

#include <cwctype>
#include <new>

using Qv::Shared::Error;
using Qv::Shared::Verbose;

namespace QVVOSK::Common {

using Qv::Shared::CDevInfoSet;

namespace {

// Case-insensitive whole-text comparison through StrCmpIW, used for every class, technology and
// hardware id test in the walk.
bool IsNoCase(const std::wstring& text, const wchar_t* other) {
    return StrCmpIW(text.c_str(), other) == 0;
}

// Takes the text by value and upper-cases each character with towupper, so the caller's text is
// unchanged; used only to make the WiMAX substring search case-blind.
std::wstring Upper(std::wstring text) {
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

// The device instance id of a node, or empty.
std::wstring DeviceId(DEVINST node) {
    // CM_Get_Device_ID_Size reports the length without the terminator, so the buffer is one wider;
    // either failure yields an empty id, which OpenSiblingDevice treats as a node it cannot open.
    ULONG length = 0;
    if (CM_Get_Device_ID_Size(&length, node, 0) != CR_SUCCESS)
        return {};
    std::wstring buffer(length + 1, L'\0');
    if (CM_Get_Device_IDW(node, buffer.data(), length + 1, 0) != CR_SUCCESS)
        return {};
    // Going through c_str() drops the trailing zero characters of the buffer, leaving a text as
    // long as the id itself.
    return buffer.c_str();
}

// The set of the enumerator's devices of every setup class, present or not.
CDevInfoSet EnumeratorDevices(const wchar_t* enumerator, const char* fn) {
    // No class GUID and DIGCF_ALLCLASSES without DIGCF_PRESENT, so the set covers every setup
    // class of the enumerator, including devices not plugged in; a failed set is returned as is
    // and the caller reads GetLastError to tell an empty enumerator from a failure.
    CDevInfoSet set(SetupDiGetClassDevsW(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES));
    if (!set)
        GetLog()->Write(Verbose, fn, L"SetupDiGetClassDevs returned: %d and GetLastError(): %d", -1,
                        static_cast<int>(GetLastError()));
    return set;
}

// Takes the children of one record into another; a refused child is deleted.
void MoveChildren(WirelessDeviceIDInfo& from, WirelessDeviceIDInfo& to, const char* fn,
                  const wchar_t* format) {
    // Ownership moves child by child: a child the target accepts is now owned by it, a refused one
    // is deleted here; the optional format logs 1 or 0 for each AddChild result.
    for (WirelessDeviceIDInfo* child : from.Children) {
        const bool added = to.AddChild(child);
        if (format)
            GetLog()->Write(Verbose, fn, format, added ? 1u : 0u);
        if (!added)
            delete child;
    }
    // The source keeps no pointers afterwards, so deleting the source later cannot free a child
    // that the target now owns.
    from.Children.clear();
}

// Maps a child's setup class to the Type text of its DeviceManager entry; for example "Ports"
// gives ComPortDevice and an unknown class falls back to OtherDevice.
const wchar_t* ChildType(const std::wstring& deviceClass) {
    if (IsNoCase(deviceClass, L"Bluetooth"))
        return L"OtherDevice";
    if (IsNoCase(deviceClass, L"Net"))
        return L"NDISDevice";
    if (IsNoCase(deviceClass, L"MEDIA") || IsNoCase(deviceClass, L"HIDClass"))
        return L"OtherDevice";
    if (IsNoCase(deviceClass, L"Modem"))
        return L"ModemDevice";
    if (IsNoCase(deviceClass, L"Ports"))
        return L"ComPortDevice";
    return L"OtherDevice";
}

// The Type of the radio's own entry depends on its technology, not its class: WLAN is an
// NDISDevice, GPS a ComPortDevice, anything else a BusDevice.
const wchar_t* ParentType(const std::wstring& technology) {
    if (IsNoCase(technology, L"WLAN"))
        return L"NDISDevice";
    if (IsNoCase(technology, L"GPS"))
        return L"ComPortDevice";
    return L"BusDevice";
}

} // namespace

// The inherited command tables are emptied first, so after construction this object lists only the
// three Get commands added below and no Set or Execute commands.
WirelessPlusDM::WirelessPlusDM() {
    m_pGetTable->clear();
    m_pSetTable->clear();
    m_pExecuteTable->clear();
    (*m_pGetTable)[L"Wireless.DeviceInfoPlusDM"] = {kWirelessDeviceInfoPlusDM, VT_BSTR, VT_NULL};
    (*m_pGetTable)[kWirelessEventName] = {kWirelessGlobalChanged, VT_BSTR, VT_NULL};
    (*m_pGetTable)[L"Wireless.GlobalChanged.2.0.NoCache"] = {kWirelessGlobalChangedNoCache, VT_BSTR, VT_NULL};
}

bool WirelessPlusDM::WiMaxSpecial() {
    // The policy's own cache keeps the value read first for the rest of the process.
    return VoskPolicy::LoadWiMaxNdisDeviceManually() != FALSE;
}

// The base class answers first; this class handles a command only when the base reports it as not
// handled, and then only after the signature check for a Get.
HRESULT WirelessPlusDM::Get(DWORD command, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::Get";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: %u", command);
    hr = CWireless::Get(command, out);
    if (hr == VoskCodeToHresult(kVoskNotHandled)) {
        if (!IsValidSignature(kCommandKindGet, command)) {
            hr = VoskCodeToHresult(kVoskSignatureRefused);
        } else if (command == kWirelessDeviceInfoPlusDM) {
            // Set before the build so that GetDeviceInfoXml takes the GPS node from the
            // device-manager walk for this request.
            m_bCreateGpsNodeFromDevMgr = true;
            CComBSTR document;
            const DWORD code = GetDeviceInfoXml(&document);
            // The caller's VARIANT is filled only on success; on a failure code it is left
            // untouched and only the HRESULT made from that code reports the failure.
            if (code == 0) {
                out->vt = VT_BSTR;
                out->bstrVal = document.Detach();
            }
            hr = VoskCodeToHresult(code);
        } else if (command == kWirelessGlobalChanged || command == kWirelessGlobalChangedNoCache) {
            // The cached and the NoCache commands differ only in the data value name passed on;
            // both answer S_OK whatever the build returned, and any other valid command keeps the
            // not-handled result from the base.
            GetWirelessGlobalChangedData(command == kWirelessGlobalChanged ? kDefaultData : kBustTheCacheData,
                                         out, kWirelessEventName);
            hr = S_OK;
        }
    }
    return hr;
}

DWORD WirelessPlusDM::GetWirelessGlobalChangedData(const wchar_t* dataValueName, VARIANT* out,
                                                   const wchar_t* eventName) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::GetWirelessGlobalChangedData";
    DWORD code = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"lpszMetadataCommand: %s",
                                dataValueName ? dataValueName : L"<null>");
    trace.OnExit([&](const auto& line) { line(L"eRetCode: 0x%08lX, hr: 0x%08lX", 0u, code); });
    code = CWireless::GetWirelessGlobalChangedData(dataValueName, out, eventName);
    return 0;
}

// The base refresh fills the radio records first; the device-manager walk runs only when it
// succeeds, because the walk reads those records.
DWORD WirelessPlusDM::RefreshStructsFromDeviceInfoW4() {
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace("QVVOSK::Common::WirelessPlusDM::RefreshStructsFromDeviceInfoW4");
    trace.OnExit([&](const auto& line) { line(L"eRetCode: 0x%08lX", eRetCode); });
    eRetCode = WirelessPlusGPS::RefreshStructsFromDeviceInfoW4();
    if (eRetCode == 0)
        eRetCode = GetAllCommDevices();
    return eRetCode;
}

// Same order as the W4 refresh: the base refresh, then the walk only on success.
DWORD WirelessPlusDM::RefreshStructsFromDeviceInfoLegacy() {
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace("QVVOSK::Common::WirelessPlusDM::RefreshStructsFromDeviceInfoLegacy");
    trace.OnExit([&](const auto& line) { line(L"eRetCode: 0x%08lX", eRetCode); });
    eRetCode = WirelessPlusGPS::RefreshStructsFromDeviceInfoLegacy();
    if (eRetCode == 0)
        eRetCode = GetAllCommDevices();
    return eRetCode;
}

// Without the radio records there is nothing to walk, which is reported as missing data rather
// than as an empty success.
DWORD WirelessPlusDM::GetAllCommDevices() {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::GetAllCommDevices";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& line) { line(L"eRetCode: 0x%08lX", eRetCode); });
    if (!m_WirelessDevInfo) {
        GetLog()->Write(Verbose, fn, L"m_WirelessDevInfo is NULL!");
        return eRetCode = kVoskDataMissing;
    }
    // WWAN, WLAN and Bluetooth are walked in that order and the first failure stops the rest, so a
    // WWAN failure leaves the WLAN and Bluetooth records without device-manager data.
    eRetCode = GetWWANDevices();
    if (eRetCode == 0)
        eRetCode = GetWLANDevices();
    if (eRetCode == 0)
        eRetCode = GetBTDevices();
    return eRetCode;
}

DWORD WirelessPlusDM::GetWLANDevices() {
    if (!m_WirelessDevInfo)
        return kVoskDataMissing;
    // An empty list is success here, which also keeps GetAncillaryDevices from returning its
    // failure default for a list it never entered.
    if (m_WirelessDevInfo->WLAN.empty()) {
        GetLog()->Write(Verbose, "QVVOSK::Common::WirelessPlusDM::GetWLANDevices",
                        L"WLAN DeviceIdInfo list is empty. Returning e_OK");
        return 0;
    }
    return GetAncillaryDevices(m_WirelessDevInfo->WLAN, kWlanEnumerators, std::size(kWlanEnumerators));
}

DWORD WirelessPlusDM::GetBTDevices() {
    if (!m_WirelessDevInfo)
        return kVoskDataMissing;
    if (m_WirelessDevInfo->Bluetooth.empty()) {
        GetLog()->Write(Verbose, "QVVOSK::Common::WirelessPlusDM::GetBTDevices",
                        L"BlueTooth DeviceIdInfo list is empty. Returning e_OK");
        return 0;
    }
    return GetAncillaryDevices(m_WirelessDevInfo->Bluetooth, kBluetoothEnumerators,
                               std::size(kBluetoothEnumerators));
}

DWORD WirelessPlusDM::GetAncillaryDevices(std::list<WirelessDeviceIDInfo*>& list,
                                          const wchar_t* const* enumerators, size_t count) {
    GetLog()->Write(Verbose, "QVVOSK::Common::WirelessPlusDM::GetAncillaryDevices", L"devIdInfoList.size: %u",
                    static_cast<unsigned>(list.size()));
    // The failure default is returned only for an empty list; otherwise the result is that of the
    // last record walked, and the first failing record ends the loop.
    DWORD eRetCode = kVoskBaseBiosCallFailed;
    for (WirelessDeviceIDInfo* record : list) {
        eRetCode = EnumerateDMTreeForDevice(record, enumerators, count);
        if (eRetCode != 0)
            break;
    }
    return eRetCode;
}

// A plain radio search never takes the first device it sees; only the WiMAX search passes true.
DWORD WirelessPlusDM::EnumerateDMTreeForDevice(WirelessDeviceIDInfo* record,
                                               const wchar_t* const* enumerators, size_t count) {
    return EnumerateDMTree(record, enumerators, count, false);
}

// Searches the enumerators in order until one holds a device whose hardware ids match the record's
// PNP id, then fills the record from that device and walks the device's children into it.
DWORD WirelessPlusDM::EnumerateDMTree(WirelessDeviceIDInfo* record, const wchar_t* const* enumerators,
                                      size_t count, bool takeFirstDevice) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::EnumerateDMTreeForDevice";
    // Null input is missing data; a zero count is a bad argument, checked separately.
    if (!enumerators || !record)
        return kVoskDataMissing;
    if (count < 1)
        return kVoskBadArgument;
    // No enumerator that lists devices leaves nothing to find, which is not a failure.
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"Technology Type: %s", record->TechnologyType.c_str());
    trace.OnExit([&](const auto& line) { line(L"eRetCode: 0x%08lX", eRetCode); });
    std::wstring csPNPID;
    if (!record->GetPNPID(csPNPID))
        csPNPID.clear();
    GetLog()->Write(Verbose, fn, L"csPNPID: %s", csPNPID.c_str());
    bool bThisDevice = false;
    // The outer loop ends as soon as a device matched in some enumerator, even if FillFromDevice
    // refused it, so later enumerators are not searched.
    for (size_t e = 0; e < count && !bThisDevice; ++e) {
        const wchar_t* enumerator = enumerators[e];
        GetLog()->Write(Verbose, fn, L"At top of FOR loop for enumerator '%s' - bThisDevice: %s", enumerator,
                        bThisDevice ? L"true" : L"false");
        // An enumerator that lists nothing (ERROR_INVALID_DATA) is skipped silently; any other
        // failure records a failure code, but a later enumerator that does list devices resets it
        // to 0.
        const CDevInfoSet devices = EnumeratorDevices(enumerator, fn);
        if (!devices) {
            const DWORD error = GetLastError();
            if (error == ERROR_INVALID_DATA) {
                GetLog()->Write(
                    Verbose, fn,
                    L"No devices available for enumerator %s, continue and try with the next enumerator",
                    enumerator);
            } else {
                eRetCode = kVoskBiosCallFailed;
                GetLog()->Write(Verbose, fn, L"No devices available for enumerator %s: 0x%08lX", enumerator,
                                error);
            }
            continue;
        }
        eRetCode = 0;
        GetLog()->Write(Verbose, fn, L"devices might be available for enumerator %s", enumerator);
        const HDEVINFO set = devices.Get();
        // Walks the set by index until SetupDiEnumDeviceInfo fails, which ends the list; a device
        // whose hardware ids cannot be read is skipped.
        for (DWORD index = 0;; ++index) {
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof(device);
            if (!SetupDiEnumDeviceInfo(set, index, &device))
                break;
            std::wstring hardwareIds;
            if (FAILED(ReadDeviceProperty(set, &device, SPDRP_HARDWAREID, hardwareIds)))
                continue;
            GetLog()->Write(Verbose, fn, L"csHardwareId: %s", hardwareIds.c_str());
            // A radio without a PNP id matches no device: any device taken for it would be a guess. Only the
            // search under the WiMAX enumerator, which lists nothing else, takes its first device.
            bool matched = false;
            if (!csPNPID.empty()) {
                IsItThisDevice(&matched, hardwareIds, csPNPID);
            } else if (takeFirstDevice) {
                GetLog()->Write(Verbose, fn, L"Setting PNPID to csHardwareID and bThisDevice to true");
                csPNPID = hardwareIds;
                record->PNPID = hardwareIds;
                matched = true;
            }
            GetLog()->Write(Verbose, fn, L"bThisDevice: %s", matched ? L"true" : L"false");
            GetLog()->Write(Verbose, fn, L"PNPID: %s", csPNPID.c_str());
            // A device that does not match only has its parent's id logged, for tracing, before
            // the walk moves to the next device.
            if (!matched) {
                DEVINST parent = 0;
                const CONFIGRET cr = CM_Get_Parent(&parent, device.DevInst, 0);
                if (cr != CR_SUCCESS) {
                    GetLog()->Write(Verbose, fn, L"Failed to get parent device instance: %d",
                                    static_cast<int>(cr));
                } else {
                    WCHAR parentId[MAX_DEVICE_ID_LEN + 1] = {};
                    const CONFIGRET crId = CM_Get_Device_IDW(parent, parentId, MAX_DEVICE_ID_LEN + 1, 0);
                    if (crId != CR_SUCCESS)
                        GetLog()->Write(Verbose, fn, L"Failed to get parent device id: %d",
                                        static_cast<int>(crId));
                    else
                        GetLog()->Write(Verbose, fn, L"parent device id: %s", parentId);
                }
                continue;
            }
            bThisDevice = true;
            // FillFromDevice returns false only when the node's status reads ERROR_INVALID_DATA;
            // the radio is then marked disabled and the next device of the same set is tried.
            if (FillFromDevice(record, csPNPID, set, &device, &eRetCode))
                break;
        }
    }
    // The end log reports the PNP id found by a match or the first-device rule, or that no PNP id
    // was found.
    if (!record->PNPID.empty() || !csPNPID.empty())
        GetLog()->Write(Verbose, fn, L"PNPID at end: %s", csPNPID.c_str());
    else
        GetLog()->Write(Verbose, fn, L"FAILED to retrieve PNPID at end");
    return eRetCode;
}

// Fills the radio's record from the matched device node: instance path, enabled state, children,
// name and port, class, class GUID and driver key; returns true once the record is filled.
bool WirelessPlusDM::FillFromDevice(WirelessDeviceIDInfo* record, const std::wstring& pnpId, HDEVINFO set,
                                    SP_DEVINFO_DATA* device, DWORD* code) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::EnumerateDMTreeForDevice";
    ULONG length = 0;
    // The instance path is read first because the retry below finds the node again by that path.
    CONFIGRET cr = CM_Get_Device_ID_Size(&length, device->DevInst, 0);
    if (cr != CR_SUCCESS) {
        GetLog()->Write(Verbose, fn, L"CM_Get_Device_ID_Size failed, ret: 0x%08lX, last error: %d", cr,
                        static_cast<int>(GetLastError()));
    } else {
        std::wstring buffer(length + 1, L'\0');
        cr = CM_Get_Device_IDW(device->DevInst, buffer.data(), length + 1, 0);
        if (cr == CR_SUCCESS)
            record->DeviceInstancePath = buffer.c_str();
        else
            GetLog()->Write(Verbose, fn, L"CM_Get_Device_ID failed, ret: 0x%08lX, last error: %d", cr,
                            static_cast<int>(GetLastError()));
    }
    BOOL disabled = FALSE, hidden = FALSE;
    HRESULT hr = Check_CM_DevNode_Status(set, device, &disabled, &hidden);
    GetLog()->Write(Verbose, fn, L"Check_CM_DevNode_Status returns: 0x%08X, bDisabled: %u, bHidden: %u", hr,
                    disabled, hidden);
    // ERROR_INVALID_DATA from the status check marks the radio disabled and stops here, leaving
    // the rest of the record unfilled.
    if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) {
        GetLog()->Write(Verbose, fn, L"Setting devParent disabled");
        record->EnabledByDeviceManager = false;
        return false;
    }
    // For any other failure the node is located again by its instance path and checked once more;
    // if that also fails the device is counted as disabled and not hidden.
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"Check_CM_DevNode_Status, hr: 0x%08lX", hr);
        DEVINST located = 0;
        const CONFIGRET retRetry =
            CM_Locate_DevNodeW(&located, record->DeviceInstancePath.data(), CM_LOCATE_DEVNODE_NORMAL);
        if (retRetry != CR_SUCCESS) {
            GetLog()->Write(Verbose, fn,
                            L"Check_CM_DevNode_Status failed on RETRY, retRetry: 0x%08lX, last error: %d",
                            retRetry, static_cast<int>(GetLastError()));
        } else {
            device->DevInst = located;
            hr = Check_CM_DevNode_Status(set, device, &disabled, &hidden);
        }
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"Setting bDisabled TRUE because of failing HRESULT: 0x%08X", hr);
            disabled = TRUE;
            hidden = FALSE;
        }
    }
    std::wstring text;
    if (SUCCEEDED(ReadDeviceProperty(set, device, SPDRP_CLASS, text)))
        record->DeviceClass = text;
    GetLog()->Write(Verbose, fn, L"device class: %s", record->DeviceClass.c_str());
    GetLog()->Write(Verbose, fn, L"device instance path: %s; bDisabled: %u, bHidden: %u",
                    record->DeviceInstancePath.c_str(), disabled, hidden);
    // A hidden device leaves EnabledByDeviceManager as it was; only a visible device sets it, to
    // the inverse of disabled.
    if (!hidden)
        record->EnabledByDeviceManager = !disabled;
    // Children are walked here, before the name and class GUID of the radio are read; a successful
    // walk sets the caller's code to 0, and a failed one leaves the code as it was.
    if (SUCCEEDED(EnumerateChildren(record, pnpId, set, device->DevInst, false)))
        *code = 0;
    std::wstring name;
    // The friendly name is preferred; an unreadable or empty one falls back to the device
    // description, and a non-empty name is also parsed for a COM port name.
    if (FAILED(ReadDeviceProperty(set, device, SPDRP_FRIENDLYNAME, name)) || name.empty())
        ReadDeviceProperty(set, device, SPDRP_DEVICEDESC, name);
    if (!name.empty()) {
        record->FriendlyName = name;
        ParseComPortName(name, record->PortName);
    }
    if (SUCCEEDED(ReadDeviceProperty(set, device, SPDRP_CLASSGUID, text)))
        record->DeviceClassGUID = text;
    if (SUCCEEDED(ReadDeviceProperty(set, device, SPDRP_DRIVER, text)))
        record->DriverNode = text;
    // A modem whose name holds no port name gets it from its driver key's AttachedTo value in the
    // registry.
    if (record->PortName.empty() && IsNoCase(record->DeviceClass, L"Modem"))
        GetComPort(record->DriverNode, record->PortName);
    return true;
}

// Splits the hardware id text at each '|' and compares each piece, whole and case-blind, with the
// PNP id; for example "USB\VID_1&PID_2|USB\VID_1" matches the PNP id "usb\vid_1" on its second
// piece.
HRESULT WirelessPlusDM::IsItThisDevice(bool* out, const std::wstring& hardwareIds,
                                       const std::wstring& pnpId) {
    if (!out || hardwareIds.empty() || pnpId.empty())
        return E_INVALIDARG;
    *out = false;
    size_t start = 0;
    // The bound includes the text's end, so a trailing '|' yields one last empty piece, which
    // never matches because an empty PNP id is refused above.
    while (start <= hardwareIds.size()) {
        const size_t bar = hardwareIds.find(L'|', start);
        const std::wstring piece =
            hardwareIds.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start);
        if (IsNoCase(piece, pnpId.c_str())) {
            *out = true;
            break;
        }
        if (bar == std::wstring::npos)
            break;
        start = bar + 1;
    }
    return S_OK;
}

// Walks the children of one node into the record; the depth counter goes up on entry and down on
// every exit, so it reads the current nesting of the recursion through EnumerateSiblings.
HRESULT WirelessPlusDM::EnumerateChildren(WirelessDeviceIDInfo* record, const std::wstring& pnpId,
                                          HDEVINFO set, DEVINST node, bool wantHidden) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::EnumerateChildren";
    ++m_iChildEnumDepth;
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, nullptr, L"csPNPID: %s, m_iChildEnumDepth: %d", pnpId.c_str(),
                                m_iChildEnumDepth);
    trace.OnExit(
        [&](const auto& line) { line(L"hr: 0x%08lX, m_iChildEnumDepth: %d", hr, m_iChildEnumDepth); });
    // Node values 0 and all bits set are refused as device instances, as is an empty PNP id.
    if (!record || pnpId.empty() || node == 0 || node == static_cast<DEVINST>(-1)) {
        hr = E_INVALIDARG;
    } else {
        DEVINST child = 0;
        const CONFIGRET cr = CM_Get_Child(&child, node, 0);
        if (cr == CR_SUCCESS) {
            hr = EnumerateSiblings(record, set, child, wantHidden);
        } else if (cr == CR_NO_SUCH_DEVNODE) {
            hr = S_FALSE;
            GetLog()->Write(Verbose, fn, L"m_bWiMaxSpecial: %d", WiMaxSpecial() ? 1 : 0);
            if (WiMaxSpecial() && IsWiMaxDevice(record))
                EnumerateWimaxDevices(record);
        } else {
            GetLog()->Write(Verbose, fn, L"CM_Get_Child FAILED. cfgRet: 0x%08lX. Last error: %d", cr,
                            static_cast<int>(GetLastError()));
            // Other CONFIGRET failures are carried in the low bits of a failure HRESULT; for
            // example a CONFIGRET of 0x13 becomes 0x80070013.
            hr = static_cast<HRESULT>(0x80070000u | cr);
        }
    }
    --m_iChildEnumDepth;
    return hr;
}

namespace {

// The steps of the walk over a node's children log under the name of the method that walks them.
constexpr const char* kSiblingsFn = "QVVOSK::Common::WirelessPlusDM::EnumerateSiblings";

// A device node of the walk, as its set knows it.
struct SiblingDevice {
    std::wstring instancePath;
    SP_DEVINFO_DATA data{};
    std::wstring hardwareIds;
    // Start as FALSE, and the status check may set them; a device is listed only if it is not
    // hidden (unless hidden devices are wanted) and is installed.
    BOOL disabled = FALSE;
    BOOL hidden = FALSE;
};

// Whether the node is a device to list: open in the set, with hardware ids (reduced to the vendor/product
// piece where the text holds several; *hr becomes S_FALSE when it holds none), not hidden unless hidden
// devices are wanted, and installed.
bool OpenSiblingDevice(HDEVINFO set, DEVINST node, bool wantHidden, SiblingDevice& device, HRESULT* hr) {
    // A node that cannot be opened, has no hardware ids, is hidden and unwanted, or is not
    // installed is not listed, and EnumerateSiblings then does not walk below it either.
    const char* const fn = kSiblingsFn;
    device.instancePath = DeviceId(node);
    GetLog()->Write(Verbose, fn, L"csDeviceInstancePath: %s", device.instancePath.c_str());
    device.data.cbSize = sizeof(device.data);
    if (device.instancePath.empty() ||
        !SetupDiOpenDeviceInfoW(set, device.instancePath.c_str(), nullptr, 0, &device.data)) {
        GetLog()->Write(Verbose, fn, L"Error calling SetupDiOpenDeviceInfo: %u", GetLastError());
        return false;
    }
    if (FAILED(ReadDeviceProperty(set, &device.data, SPDRP_HARDWAREID, device.hardwareIds)))
        return false; // no hardware ids: not listed
    GetLog()->Write(Verbose, fn, L"csHardwareId: %s", device.hardwareIds.c_str());
    // Several ids are reduced to their vendor/product piece; if that fails, the full text is kept
    // and the device is still listed, with the walk's result downgraded to S_FALSE.
    if (device.hardwareIds.find(L'|') != std::wstring::npos) {
        std::wstring piece;
        if (SUCCEEDED(WirelessPlusGPS::RetrievePNPIDFromPieces(device.hardwareIds, piece))) {
            device.hardwareIds = piece;
            GetLog()->Write(Verbose, fn, L"Updating csHardwareId to: %s", device.hardwareIds.c_str());
        } else {
            *hr = S_FALSE;
        }
    }
    const HRESULT hrStatus = Check_CM_DevNode_Status(set, &device.data, &device.disabled, &device.hidden);
    GetLog()->Write(Verbose, fn, L"Check_CM_DevNode_Status returns: 0x%08X", hrStatus);
    if (FAILED(hrStatus))
        GetLog()->Write(Verbose, fn, L"Check_CM_DevNode_Status FAILED: hr: 0x%08lX", hrStatus);
    else
        GetLog()->Write(Verbose, fn, L"bDisabled: %u, bHidden: %u", device.disabled, device.hidden);
    if (device.hidden && !wantHidden) {
        GetLog()->Write(Verbose, fn, L"Device is hidden and hidden devices are not desired here, %s",
                        device.instancePath.c_str());
        return false;
    }
    std::wstring text;
    // Starts at a value no install state takes, so an unread property can never pass as
    // CM_INSTALL_STATE_INSTALLED.
    DWORD installState = 0xFFFFFFFF;
    const bool installRead =
        SUCCEEDED(ReadDeviceProperty(set, &device.data, SPDRP_INSTALL_STATE, text, &installState));
    GetLog()->Write(Verbose, fn, L"csInstallState: %s (%u)", text.c_str(), installState);
    return installRead && installState == CM_INSTALL_STATE_INSTALLED;
}

// The child's own texts from the device's registry properties: name and port, class, driver.
void ReadChildProperties(HDEVINFO set, SiblingDevice& device, WirelessDeviceIDInfo& child) {
    // The child's PNP id is the (possibly reduced) hardware id text that OpenSiblingDevice kept,
    // and its instance path is the node's own id.
    const char* const fn = kSiblingsFn;
    child.PNPID = device.hardwareIds;
    child.DeviceInstancePath = device.instancePath;
    std::wstring name, text;
    // As for the radio, an unreadable or empty friendly name falls back to the device description;
    // the logged E_FAIL does not come from the failed read.
    if (FAILED(ReadDeviceProperty(set, &device.data, SPDRP_FRIENDLYNAME, name)) || name.empty()) {
        GetLog()->Write(Verbose, fn, L"GetRegistryNetworkInformation(SPDRP_FRIENDLYNAME) failed: 0x%08X",
                        E_FAIL);
        ReadDeviceProperty(set, &device.data, SPDRP_DEVICEDESC, name);
    }
    child.FriendlyName = name;
    GetLog()->Write(Verbose, fn, L"csFriendlyName: %s", name.c_str());
    if (WirelessPlusGPS::ParseComPortName(name, child.PortName) == S_OK)
        GetLog()->Write(Verbose, fn, L"csPortName: %s", child.PortName.c_str());
    else
        GetLog()->Write(Verbose, fn, L"Failed to set port name");
    if (SUCCEEDED(ReadDeviceProperty(set, &device.data, SPDRP_CLASSGUID, text))) {
        child.DeviceClassGUID = text;
        GetLog()->Write(Verbose, fn, L"csDeviceClassGUID: %s", text.c_str());
    } else {
        GetLog()->Write(Verbose, fn, L"Failed to set Device Class GUID");
    }
    if (SUCCEEDED(ReadDeviceProperty(set, &device.data, SPDRP_DRIVER, text))) {
        child.DriverNode = text;
        GetLog()->Write(Verbose, fn, L"csDriver: %s", text.c_str());
    } else {
        GetLog()->Write(Verbose, fn, L"Failed to set Driver");
    }
    if (SUCCEEDED(ReadDeviceProperty(set, &device.data, SPDRP_CLASS, text)))
        child.DeviceClass = text;
    GetLog()->Write(Verbose, fn, L"csDeviceClass: %s", child.DeviceClass.c_str());
    // A modem child whose name held no port gets it from its driver key's AttachedTo value, as the
    // radio does.
    if (child.PortName.empty() && IsNoCase(child.DeviceClass, L"Modem"))
        WirelessPlusDM::GetComPort(child.DriverNode, child.PortName);
}

// What the child takes over from the radio it belongs to: technology (an NMEA port is the GPS radio), bus,
// ids and requested states; its current state is on only when the radio's three states are and the device
// manager has it enabled.
void TakeParentRadio(WirelessDeviceIDInfo& child, const WirelessDeviceIDInfo& parent, BOOL disabled) {
    const char* const fn = kSiblingsFn;
    // A Ports-class child whose friendly name contains " NMEA " with its spaces is listed as GPS,
    // whatever the radio's technology.
    const bool nmeaPort =
        IsNoCase(child.DeviceClass, L"Ports") && child.FriendlyName.find(L" NMEA ") != std::wstring::npos;
    child.TechnologyType = nmeaPort ? L"GPS" : parent.TechnologyType;
    GetLog()->Write(Verbose, fn, L"csParentTechnologyType: %s", parent.TechnologyType.c_str());
    TakeRadioState(child, parent);
    GetLog()->Write(Verbose, fn, L"Setting child bus type to parent's: %s", parent.BusType.c_str());
    child.VendorID = parent.VendorID;
    child.DeviceID = parent.DeviceID;
    child.SubVendorID = parent.SubVendorID;
    child.SubSystemID = parent.SubSystemID;
    child.EnabledByDeviceManager = !disabled;
    // For example, WMI, F10 and HardwareButton all true and a device that is not disabled give an
    // on state; any one of them off gives off.
    child.CurrentState = parent.WMI && parent.F10 && parent.HardwareButton && !disabled;
    child.bValid = true;
}

} // namespace

// Lists the node and each of its siblings under the given radio; hr changes only when a device's
// several hardware ids cannot be reduced.
HRESULT WirelessPlusDM::EnumerateSiblings(WirelessDeviceIDInfo* parent, HDEVINFO set, DEVINST node,
                                          bool wantHidden) {
    HRESULT hr = S_OK;
    for (DEVINST current = node; current != 0;) {
        SiblingDevice device;
        // A node that is not listed is skipped together with its subtree, but the walk still moves
        // on to its siblings.
        if (OpenSiblingDevice(set, current, wantHidden, device, &hr)) {
            auto* child = new WirelessDeviceIDInfo();
            ReadChildProperties(set, device, *child);
            TakeParentRadio(*child, *parent, device.disabled);
            // A child refused as a duplicate (a second identical device) is dropped, but what lies below it
            // is still listed.
            if (!parent->AddChild(child))
                delete child;
            // The children of a listed node are walked into the same radio record, not into the
            // child, so the radio's Children hold every listed descendant of its device in a
            // single level.
            EnumerateChildren(parent, device.hardwareIds, set, current, wantHidden);
        }
        // The first failure of CM_Get_Sibling, including the end of the siblings, ends the walk.
        DEVINST next = 0;
        if (CM_Get_Sibling(&next, current, 0) != CR_SUCCESS)
            break;
        current = next;
    }
    return hr;
}

// A record counts as WiMAX when its PNP id contains the first WiMAX enumerator name, compared
// case-blind, or when its class is "wimax".
bool WirelessPlusDM::IsWiMaxDevice(WirelessDeviceIDInfo* record) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::IsWiMaxDevice";
    if (!record)
        return false;
    std::wstring pnpId;
    if (!record->GetPNPID(pnpId))
        pnpId.clear();
    GetLog()->Write(Verbose, fn, L"WIMAX device class: %s", record->DeviceClass.c_str());
    GetLog()->Write(Verbose, fn, L"WIMAX PNPID: %s", pnpId.c_str());
    const bool bIsWimax = Upper(pnpId).find(Upper(kWiMaxEnumerators[0])) != std::wstring::npos ||
                          IsNoCase(record->DeviceClass, L"wimax");
    GetLog()->Write(Verbose, fn, L"bIsWimax: %u", bIsWimax ? 1u : 0u);
    return bIsWimax;
}

// Searches the WiMAX enumerators with a record of its own that takes the radio's technology, then
// hands the devices it found to the radio: its children first, then the record itself as one more
// child.
void WirelessPlusDM::EnumerateWimaxDevices(WirelessDeviceIDInfo* record) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::EnumerateWimaxDevices";
    // The nothrow allocation lets a failure be logged and the radio left unchanged instead of
    // raising an exception from the walk.
    auto* wimax = new (std::nothrow) WirelessDeviceIDInfo();
    if (!wimax) {
        GetLog()->Write(Error, fn, L"Memory allocation failure enumerating WiMax devices");
        return;
    }
    wimax->TechnologyType = record->TechnologyType;
    // Passing true lets the first device of the set be taken when the record has no PNP id, which
    // is how the WiMAX record gets one.
    const DWORD eWiMax = EnumerateDMTree(wimax, kWiMaxEnumerators, std::size(kWiMaxEnumerators), true);
    GetLog()->Write(Verbose, fn, L"eWiMax: 0x%08lX", eWiMax);
    if (eWiMax != 0) {
        delete wimax;
        return;
    }
    if (wimax->PNPID.empty()) {
        // The WiMAX enumerator lists no device: there is nothing to add.
        GetLog()->Write(Verbose, fn, L"No WiMAX PNPID found.");
        delete wimax;
        return;
    }
    GetLog()->Write(Verbose, fn, L"wimax->PNPID: %s", wimax->PNPID.c_str());
    GetLog()->Write(Verbose, fn, L"wimax->NumberOfChildren(): %d", static_cast<int>(wimax->Children.size()));
    // The children go to the radio directly, leaving the WiMAX record without children before it
    // is itself added.
    MoveChildren(*wimax, *record, fn, L"wmsParentDev.AddChild returns: %u");
    // A refused WiMAX record is deleted here; an accepted one is owned by the radio from now on.
    if (!record->AddChild(wimax))
        delete wimax;
}

// Walks the WWAN radios like the other technologies, then, when no child of any WWAN radio has the
// Net class, searches the virtual bus enumerators for the network adapter and adds what they hold
// to the first radio.
DWORD WirelessPlusDM::GetWWANDevices() {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::GetWWANDevices";
    if (!m_WirelessDevInfo)
        return kVoskDataMissing;
    std::list<WirelessDeviceIDInfo*>& wwan = m_WirelessDevInfo->WWAN;
    if (wwan.empty()) {
        GetLog()->Write(Verbose, fn, L"WWAN DeviceIdInfo list is empty. Returning e_OK");
        return 0;
    }
    DWORD eRetCode = GetAncillaryDevices(wwan, kWwanEnumerators, std::size(kWwanEnumerators));
    if (eRetCode != 0)
        return eRetCode;
    // The search counts every WWAN radio's children; one Net-class child anywhere is enough to
    // skip the virtual bus search.
    bool bFoundRadio = false;
    int parentNumber = 0;
    for (WirelessDeviceIDInfo* record : wwan) {
        ++parentNumber;
        if (!record)
            continue;
        GetLog()->Write(Verbose, fn, L"Parent #%d has %u children", parentNumber,
                        static_cast<unsigned>(record->Children.size()));
        unsigned childNumber = 0;
        for (WirelessDeviceIDInfo* child : record->Children) {
            ++childNumber;
            GetLog()->Write(Verbose, fn, L"pChild: %p", static_cast<void*>(child));
            GetLog()->Write(Verbose, fn, L"Got csTechType (%u): %s", childNumber,
                            child->TechnologyType.c_str());
            GetLog()->Write(Verbose, fn, L"Got csDevClass (%u): %s", childNumber, child->DeviceClass.c_str());
            if (IsNoCase(child->DeviceClass, L"Net")) {
                GetLog()->Write(Verbose, fn, L"Setting bFoundRadio to true");
                bFoundRadio = true;
            }
        }
    }
    // No Net child found and a null first record also end here with success.
    if (bFoundRadio || !wwan.front())
        return 0;
    // The network adapter of a combination module may sit on the maker's virtual bus instead.
    WirelessDeviceIDInfo& first = *wwan.front();
    // The working record starts from the first radio, so the children found below it take that
    // radio's technology, ids and requested states in TakeParentRadio; it starts with no children,
    // and its PNP id is set to the virtual bus id and its bus type cleared.
    WirelessDeviceIDInfo bus(first);
    for (WirelessDeviceIDInfo* child : bus.Children)
        delete child;
    bus.Children.clear();
    bus.PNPID = kVirtualBusPnpId;
    bus.BusType.clear();
    // Each enumerator that lists devices has its first device and that device's siblings walked; a
    // set that cannot be read is skipped.
    for (const wchar_t* enumerator : kVirtualBusEnumerators) {
        GetLog()->Write(Verbose, fn, L"At top of FOR loop for enumerator '%s' ", enumerator);
        const CDevInfoSet devices = EnumeratorDevices(enumerator, fn);
        if (!devices)
            continue;
        const HDEVINFO set = devices.Get();
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, 0, &device)) {
            GetLog()->Write(Verbose, fn, L"SetupDiEnumDeviceInfo failed: %u", GetLastError());
        } else {
            const HRESULT hr = EnumerateSiblings(&bus, set, device.DevInst, false);
            GetLog()->Write(Verbose, fn, L"EnumerateSiblings returns: 0x%08X; # of children: %u", hr,
                            static_cast<unsigned>(bus.Children.size()));
            if (!bus.Children.empty()) {
                GetLog()->Write(Verbose, fn, L"Copying virtual bus children to original parent");
                // The children move to the first radio after each enumerator, so the working
                // record is empty again before the next one.
                MoveChildren(bus, first, fn, nullptr);
            }
        }
    }
    // Failures of the virtual bus search are only logged; the WWAN walk reports success here.
    return 0;
}

// Reads the port a modem is attached to from its driver key under the Class registry key; port is
// cleared first, so it is empty on every path except S_OK.
HRESULT WirelessPlusDM::GetComPort(const std::wstring& driverKey, std::wstring& port) {
    port.clear();
    if (driverKey.empty())
        return E_INVALIDARG;
    // The driver key text is appended as it stands, so it must be the class-relative path that
    // SPDRP_DRIVER returns.
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey;
    ATL::CRegKey key;
    LONG error = key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ);
    if (error != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(error);
    // One character more than the value may fill, so that the text is terminated whatever was stored.
    WCHAR value[261] = {};
    DWORD size = 260 * sizeof(WCHAR);
    DWORD type = 0;
    error = RegQueryValueExW(key, L"AttachedTo", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    if (error != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(error);
    // A value that is not REG_SZ, or not a COM port name, gives S_FALSE with an empty port.
    if (type != REG_SZ || !IsComPortName(value))
        return S_FALSE;
    port = value;
    return S_OK;
}

// A record that has none of friendly name, class GUID, driver key or instance path was not found
// in the device manager, and its entry is then written as off whatever EnabledByDeviceManager
// says.
void WirelessPlusDM::GetDeviceManagerStateOverride(const WirelessDeviceIDInfo* record, bool* out) {
    if (!record || !out)
        return;
    *out = record->FriendlyName.empty() && record->DeviceClassGUID.empty() && record->DriverNode.empty() &&
           record->DeviceInstancePath.empty();
}

// Writes one Device entry of the DeviceManager element at indent 6 and its fields at 7, and clears
// *stateOn when this entry is off, so the caller learns whether every entry is on.
void WirelessPlusDM::DeviceManagerEntry(DocumentWriter& writer, const WirelessDeviceIDInfo& record,
                                        bool parent, bool* stateOn) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::CreateDeviceNode";
    bool override = false;
    GetDeviceManagerStateOverride(&record, &override);
    const bool on = record.EnabledByDeviceManager && !override;
    if (!on)
        *stateOn = false;
    writer.Line(6, L"<Device>");
    writer.TextElement(7, L"TechnologyType", record.TechnologyType);
    writer.TextElement(7, L"DeviceClass", record.DeviceClass);
    // The radio's entry takes its Type from its technology, a child's from its device class.
    writer.Element(7, L"Type", parent ? ParentType(record.TechnologyType) : ChildType(record.DeviceClass));
    std::wstring pnpId;
    if (record.GetPNPID(pnpId))
        writer.CdataElement(7, L"PNPID", pnpId);
    else
        GetLog()->Write(Verbose, fn,
                        parent ? L"No PNPID found for %s" : L"No PNPID found for %s child device",
                        record.TechnologyType.c_str());
    writer.Element(7, L"State", DocumentWriter::OnOff(on));
    writer.CdataElement(7, L"FriendlyName", record.FriendlyName);
    writer.CdataElement(7, L"PortName", record.PortName);
    writer.Element(7, L"Parent", parent ? L"true" : L"false");
    writer.CdataElement(7, L"DeviceClassGUID", record.DeviceClassGUID);
    writer.CdataElement(7, L"DriverNode", record.DriverNode);
    writer.CdataElement(7, L"DeviceInstancePath", record.DeviceInstancePath);
    // The DeviceDbcc block is written only when the record has names, each as a CDATA Name at
    // indent 8.
    if (!record.DeviceDbcc.empty()) {
        writer.Line(7, L"<DeviceDbcc>");
        for (const std::wstring& name : record.DeviceDbcc)
            writer.CdataElement(8, L"Name", name);
        writer.Line(7, L"</DeviceDbcc>");
    }
    writer.Line(6, L"</Device>");
}

// Builds a radio's Device element (indent 4) with its ids, states, features and a DeviceManager
// element holding one entry for the radio and one for each non-null child; returns false, with an
// empty result, for a record not marked valid.
bool WirelessPlusDM::CreateDeviceNode(WirelessDeviceIDInfo* record, std::wstring* out,
                                      bool /*withDeviceManager*/) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusDM::CreateDeviceNode";
    if (!record || !out) {
        GetLog()->Write(Verbose, fn, L"bResult: %s", L"false");
        return false;
    }
    out->clear();
    if (!record->bValid) {
        GetLog()->Write(Verbose, fn, L"bResult: %s", L"false");
        return false;
    }
    // The entries come first, as CurrentState depends on their states.
    bool allOn = true;
    // Room for the entries and the lines around them, so that the texts grow without being moved.
    constexpr size_t kEntryRoom = 1024;
    std::wstring manager;
    // For example, a radio with two children reserves 3 × 1024 = 3072 characters for the entries.
    manager.reserve(kEntryRoom * (1 + record->Children.size()));
    DocumentWriter entries(manager);
    // The radio's entry is written first, then the children's in list order, all into a separate
    // text that is appended after the element's own fields.
    DeviceManagerEntry(entries, *record, true, &allOn);
    for (const WirelessDeviceIDInfo* child : record->Children)
        if (child)
            DeviceManagerEntry(entries, *child, false, &allOn);
    out->reserve(out->size() + manager.size() + kEntryRoom);
    DocumentWriter writer(*out);
    writer.Line(4, L"<Device>");
    writer.TextElement(5, L"TechnologyType", record->TechnologyType);
    writer.TextElement(5, L"BusType", record->BusType);
    writer.Ids(*record);
    // The radio's CurrentState is on only when its own state, WMI, F10 and HardwareButton are on
    // and every device-manager entry is on; one disabled child turns it off.
    const bool current =
        record->CurrentState && record->WMI && record->F10 && record->HardwareButton && allOn;
    writer.Element(5, L"CurrentState", DocumentWriter::OnOff(current));
    writer.LastRequestedState(*record);
    if (IsNoCase(record->TechnologyType, L"WLAN"))
        writer.WlanFeatures(*record);
    else if (IsNoCase(record->TechnologyType, L"WWAN"))
        writer.WwanFeatures(*record);
    writer.Line(5, L"<DeviceManager>");
    // The entries, already indented for this element, are appended straight to the result between
    // the DeviceManager lines.
    out->append(manager);
    writer.Line(5, L"</DeviceManager>");
    writer.Line(4, L"</Device>");
    GetLog()->Write(Verbose, fn, L"bResult: %s", L"true");
    return true;
}

} // namespace QVVOSK::Common
