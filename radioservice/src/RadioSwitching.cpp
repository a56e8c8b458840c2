// Radio switching: the BIOS's wireless state through the framework command object, the WLAN radios
// through Native Wi-Fi and the Bluetooth radio through the maker's device-reset helper.
#include "RFKill.h"

#include "TarnwellLog.h"

#include <atlbase.h>
#include <comdef.h>
#include <objbase.h>
#include <processthreadsapi.h>
#include <qvUniqueHandle.h>
#include <wlanapi.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace Tarnwell {

namespace {

// SendBiosState fills the two empty elements by inserting text just before each closing tag; the
// rest of the document is sent as written.
constexpr const wchar_t* kSetWirelessStateTemplate =
    L"<?xml version=\"1.0\" encoding=\"utf-8\"?><SetWirelessStateInput xmlns=\"schemas-qv-com.vosk\"><Input>"
    L"<Data>  <PowerSource></PowerSource>  <RequestedState></RequestedState>  </Data></Input>"
    L"</SetWirelessStateInput>";

// The switches and BIOS writes under way, and whether the service still lets them start.
std::mutex g_actionLock;
// StopActions sets this and AllowActions clears it; once it is true, every CActionScope made
// afterwards refuses, so no new switch or BIOS write starts.
bool g_actionsStopped = false;  // guarded by g_actionLock
// Counts the CActionScope objects that entered and have not yet been destroyed; WaitForActions
// polls it for zero.
unsigned g_actionsInFlight = 0; // guarded by g_actionLock

// One switch or BIOS write: it acts only when the service has not stopped, and counts as under way until it
// ends.
class CActionScope {
public:
    // The decision and the count are made under the one lock. So after StopActions returns, every
    // action has either been counted already or will see the stop, and WaitForActions cannot miss
    // one that is about to start.
    CActionScope() {
        std::lock_guard guard(g_actionLock);
        m_entered = !g_actionsStopped;
        if (m_entered)
            ++g_actionsInFlight;
    }
    CActionScope(const CActionScope&) = delete;
    CActionScope& operator=(const CActionScope&) = delete;
    // Only a scope that entered was counted, so only that scope takes the count back down; a
    // refused scope leaves the count alone.
    ~CActionScope() {
        if (!m_entered)
            return;
        std::lock_guard guard(g_actionLock);
        --g_actionsInFlight;
    }
    // False once the service has stopped: the action is not made; logged for `fn`.
    bool Entered(const char* fn) const {
        if (!m_entered)
            TWLOG(Information, fn, L"The service has stopped; nothing is switched.");
        return m_entered;
    }

private:
    bool m_entered = false;
};

// Whether a text holds only what a device id may hold: printable ASCII without blank, comma or quote.
bool IsDeviceIdText(const WCHAR* id) {
    // An empty id passes because the loop never runs. An id holding a blank, comma or quote fails,
    // which keeps the quoted argument on the helper's command line in one piece.
    for (; *id; ++id)
        if (*id < 0x21 || *id > 0x7E || *id == L',' || *id == L'"')
            return false;
    return true;
}

// The folder of this program, with its closing backslash; empty when it cannot be had.
std::wstring ProgramFolder() {
    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut off, so a partial path is not used.
    if (length == 0 || length >= MAX_PATH)
        return {};
    std::wstring folder(path, length);
    std::size_t slash = folder.find_last_of(L'\\');
    // For "C:\Svc\x.exe" this gives "C:\Svc\". A path without a backslash gives empty, which
    // BTOnOff answers as E_FAIL.
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

// The first interface's radio state, or null; the caller frees it with WlanFreeMemory.
DWORD QueryRadioState(HANDLE client, const GUID& iface, PWLAN_RADIO_STATE* state) {
    DWORD size = 0;
    PVOID data = nullptr;
    DWORD result =
        WlanQueryInterface(client, &iface, wlan_intf_opcode_radio_state, nullptr, &size, &data, nullptr);
    *state = result == ERROR_SUCCESS ? static_cast<PWLAN_RADIO_STATE>(data) : nullptr;
    // The whole WLAN_RADIO_STATE must have come back before PhyRadioState is read. A shorter block
    // is freed here and answered as ERROR_INVALID_DATA with a null state.
    if (result == ERROR_SUCCESS && size < sizeof(WLAN_RADIO_STATE)) {
        WlanFreeMemory(data);
        *state = nullptr;
        result = ERROR_INVALID_DATA;
    }
    return result;
}

// A Native Wi-Fi client with the interface list and the first interface's radio state, freed together.
class FirstRadio {
public:
    enum Result { Opened, NoInterface, Failed };

    FirstRadio() = default;
    FirstRadio(const FirstRadio&) = delete;
    FirstRadio& operator=(const FirstRadio&) = delete;
    // Frees in the reverse order of Open; each step checks for null because Open may have stopped
    // part way.
    ~FirstRadio() {
        FreeRadio();
        if (m_interfaces)
            WlanFreeMemory(m_interfaces);
        if (m_client)
            WlanCloseHandle(m_client, nullptr);
    }

    // Opens the client, lists the interfaces and queries the first one's radio state; a failing step is
    // logged for `fn`.
    Result Open(const char* fn) {
        DWORD version = 0;
        DWORD result = WlanOpenHandle(WLAN_API_VERSION_2_0, nullptr, &version, &m_client);
        if (result != ERROR_SUCCESS) {
            // The member is cleared after each failed call so the destructor does not close or
            // free what was never handed out.
            m_client = nullptr;
            TWLOG(Information, fn, L"***** Error getting WLAN Client handle, [Error=%d]", result);
            return Failed;
        }
        if ((result = WlanEnumInterfaces(m_client, nullptr, &m_interfaces)) != ERROR_SUCCESS) {
            m_interfaces = nullptr;
            TWLOG(Information, fn, L"Error from call to WlanEnumInterfaces. Error=%d", result);
            return Failed;
        }
        // NoInterface leaves m_radio null; callers must not use Interface() or Radio() in this
        // case.
        if (m_interfaces->dwNumberOfItems == 0)
            return NoInterface;
        if ((result = QueryRadioState(m_client, Interface(), &m_radio)) != ERROR_SUCCESS) {
            TWLOG(Information, fn, L"Error returned from call to WlanQueryInterface.  Error=%d", result);
            return Failed;
        }
        return Opened;
    }
    void FreeRadio() {
        if (m_radio)
            WlanFreeMemory(m_radio);
        m_radio = nullptr;
    }
    HANDLE Client() const { return m_client; }
    // Valid only once Open has listed at least one interface; every use here comes after Open
    // answered Opened.
    const GUID& Interface() const { return m_interfaces->InterfaceInfo[0].InterfaceGuid; }
    PWLAN_RADIO_STATE Radio() const { return m_radio; }

private:
    HANDLE m_client = nullptr;
    PWLAN_INTERFACE_INFO_LIST m_interfaces = nullptr;
    PWLAN_RADIO_STATE m_radio = nullptr;
};

// Sends the SetWirelessStateInput document for the power source and state to a command object made for
// this call (COM is initialised on the calling thread); the lines are logged for `fn`.
HRESULT SendBiosState(const char* fn, DWORD powerSource, DWORD newState) {
    // The client lives for this one call, so its command object is created and released inside the
    // apartment that SetBiosState set up.
    std::unique_ptr<CVoskCommandClient> client(new (std::nothrow) CVoskCommandClient);
    if (!client)
        return E_OUTOFMEMORY;
    std::wstring document = kSetWirelessStateTemplate;
    // Each insertion goes before the closing tag. For example, power source 10 and newState 1 give
    // <PowerSource>10</PowerSource> and <RequestedState>on</RequestedState>; any newState other
    // than 1 writes off.
    document.insert(document.find(L"</PowerSource>"), std::to_wstring(powerSource));
    document.insert(document.find(L"</RequestedState>"), newState == 1 ? L"on" : L"off");
    HRESULT hr;
    // Building the _variant_t and calling SetDeviceState may throw; both kinds of error become an
    // HRESULT, so nothing escapes to the caller.
    try {
        _variant_t value(document.c_str());
        hr = client->SetDeviceState(&value);
        TWLOG(Information, fn, L"client.Set returns [hr:0x%08X]", static_cast<unsigned>(hr));
    } catch (const _com_error& e) {
        hr = e.Error();
        TWLOG(Error, fn, L"client.Set returns _com_error: [hr:0x%08X]", static_cast<unsigned>(hr));
    } catch (...) {
        hr = E_UNEXPECTED;
        TWLOG(Error, fn, L"client.Set returns E_UNEXPECTED error");
    }
    return hr;
}

} // namespace

HRESULT CMXml::GetBstr(const wchar_t* xpath, BSTR* out) {
    static const char fn[] = "CMXml::GetBstr";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    // Both pointers are checked before *out is touched; E_UNEXPECTED is answered when either is
    // null.
    if (!xpath || !out) {
        TWLOG(Error, fn, L"Invalid parameters");
        return hr = E_UNEXPECTED;
    }
    *out = nullptr;
    _bstr_t path(xpath);
    hr = m_xml.MADGetTextByXPath(path, out);
    // S_FALSE marks a missing node. A success that still gives no string is also turned into
    // S_FALSE, so callers treat both cases as absent.
    if (hr == S_FALSE) {
        TWLOG(Verbose, fn, L"MADGetTextByXPath returned S_FALSE, indicating the node was not found.");
    } else if (FAILED(hr)) {
        TWLOG(Error, fn, L"MADGetTextByXPath: Failed (m_hResult: 0x%08X)", static_cast<unsigned>(hr));
    } else if (!*out) {
        TWLOG(Error, fn, L"MADGetTextByXPath signalled success but returned a null string.");
        hr = S_FALSE;
    }
    return hr;
}

bool CMXml::IsPresent(const wchar_t* xpath) {
    static const char fn[] = "CMXml::IsPresent";
    CFunctionTrace trace(fn);
    CComBSTR text;
    // Only S_OK counts as present: a missing node, a null result and a failure all give false, and
    // text frees any string on return.
    bool present = GetBstr(xpath, &text) == S_OK;
    TWLOG(Verbose, fn, L"[bIsPresent:%d]", present ? 1 : 0);
    return present;
}

HRESULT CVoskCommandClient::Create() {
    static const char fn[] = "CVoskCommandClient::Create";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    // A command object made earlier is reused, which lets SetDeviceState call this every time.
    if (m_command)
        return hr;
    CLSID clsid{};
    hr = CLSIDFromProgID(kVoskCommandProgID, &clsid);
    if (FAILED(hr))
        return hr;
    return hr = m_command.CreateInstance(clsid, nullptr, CLSCTX_ALL);
}

HRESULT CVoskCommandClient::SetDeviceState(VARIANT* value) {
    static const char fn[] = "CVoskCommandClient::SetDeviceState";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    hr = Create();
    if (FAILED(hr))
        return hr;
    if (!m_command)
        return hr = E_POINTER;
    try {
        _variant_t copy(*value);
        // The command receives a copy of the caller's VARIANT; a _com_error thrown by the call
        // becomes its HRESULT.
        hr = m_command->Set(kSetDeviceStateKey, copy);
    } catch (const _com_error& e) {
        hr = e.Error();
    }
    return hr;
}

HRESULT CRFKill::SetBiosState(DWORD powerSource, DWORD newState) {
    static const char fn[] = "CRFKill::SetBiosState";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    TWLOG(Information, fn, L"Power Source = %d, newstate = %d", powerSource, newState);
    // The scope is taken before COM is set up, so once the service has stopped no apartment is
    // entered and kStoppedResult is answered.
    CActionScope action;
    if (!action.Entered(fn))
        return hr = kStoppedResult;
    bool initialised;
    {
        Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
        // RPC_E_CHANGED_MODE means the thread already belongs to another apartment; COM is still
        // usable there, so the write goes ahead.
        if (FAILED(com.Result()) && com.Result() != RPC_E_CHANGED_MODE) {
            // COM cannot be used on this thread: nothing is written, and that is answered.
            TWLOG(Error, fn, L"CoInitializeEx failed [hr:0x%08X]", static_cast<unsigned>(com.Result()));
            return hr = com.Result();
        }
        TWLOG(Information, fn, L"CoInitializeEx passed");
        hr = SendBiosState(fn, powerSource, newState);
        // A thread that was already in another apartment keeps its COM.
        initialised = com.Succeeded();
        if (initialised)
            TWLOG(Information, fn, L"Call CoUninitialize");
    }
    if (initialised)
        TWLOG(Information, fn, L"Return from Call CoUninitialize");
    return hr;
}

HRESULT CRFKill::WlanOnOff(DWORD newState) {
    static const char fn[] = "CRFKill::WlanOnOff";
    HRESULT hr = E_FAIL;
    CFunctionTrace trace(fn, &hr);
    TWLOG(Information, fn, L"Change WLAN to new state = %d", newState);
    CActionScope action;
    if (!action.Entered(fn))
        return hr = kStoppedResult;
    try {
        FirstRadio wlan;
        FirstRadio::Result opened = wlan.Open(fn);
        // With no adapter listed, nothing is switched and S_OK is answered.
        if (opened == FirstRadio::NoInterface) {
            TWLOG(
                Information, fn,
                L"No WLAN devices found. Return success because this might be no driver installed or driver "
                L"is disabled.");
            hr = S_OK;
        } else if (opened == FirstRadio::Opened) {
            // Only 1 turns the radio on; any other value, kWlanStateUnknown included, turns it
            // off.
            const DOT11_RADIO_STATE target = newState == 1 ? dot11_radio_state_on : dot11_radio_state_off;
            PWLAN_RADIO_STATE radio = wlan.Radio();
            // The record holds at most WLAN_MAX_PHY_INDEX PHYs, whatever its count says.
            const DWORD phys =
                radio->dwNumberOfPhys < WLAN_MAX_PHY_INDEX ? radio->dwNumberOfPhys : WLAN_MAX_PHY_INDEX;
            DWORD result = ERROR_SUCCESS;
            for (DWORD i = 0; i < phys; ++i) {
                // Each PHY's record is sent on its own with only its software state changed; the
                // hardware state is logged and left as read.
                WLAN_PHY_RADIO_STATE& phy = radio->PhyRadioState[i];
                TWLOG(Information, fn, L"Current physical radio #%d state = %d", phy.dwPhyIndex,
                      static_cast<int>(phy.dot11HardwareRadioState));
                phy.dot11SoftwareRadioState = target;
                result = WlanSetInterface(wlan.Client(), &wlan.Interface(), wlan_intf_opcode_radio_state,
                                          sizeof(WLAN_PHY_RADIO_STATE), &phy, nullptr);
                TWLOG(Information, fn, L"Turn on/off radio #%d.  Result=%d", phy.dwPhyIndex, result);
            }
            // The record read by Open is not needed after the sets, because polling queries fresh
            // records.
            wlan.FreeRadio();
            // The answer of the last WlanSetInterface call decides the result: on failure hr stays
            // E_FAIL, otherwise polling follows.
            if (result != ERROR_SUCCESS) {
                TWLOG(Information, fn, L"Error returned from call to WlanSetInterface.  Error=%d", result);
            } else {
                hr = S_OK;
                // Makes up to kRadioStatePolls queries and stops early once PHY 0's software state
                // matches the target. hr stays S_OK whether or not the target was reached, and
                // with no PHYs nothing is polled.
                for (DWORD counter = 1; phys > 0 && counter <= kRadioStatePolls; ++counter) {
                    TWLOG(Verbose, fn, L"Checking radio state, counter = %d", counter);
                    PWLAN_RADIO_STATE polled = nullptr;
                    bool reached =
                        QueryRadioState(wlan.Client(), wlan.Interface(), &polled) == ERROR_SUCCESS &&
                        polled->PhyRadioState[0].dot11SoftwareRadioState == target;
                    if (polled)
                        WlanFreeMemory(polled);
                    if (reached)
                        break;
                }
            }
        }
    } catch (...) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        TWLOG(Information, fn, L"*** WlanOnOff Exception.  hr = 0x%x", static_cast<unsigned>(hr));
    }
    return hr;
}

DWORD CRFKill::WlanState() {
    static const char fn[] = "CRFKill::WlanState";
    CFunctionTrace trace(fn);
    // A state that cannot be read is not known (it is not taken for on).
    DWORD state = kWlanStateUnknown;
    try {
        FirstRadio wlan;
        FirstRadio::Result opened = wlan.Open(fn);
        if (opened == FirstRadio::NoInterface) {
            // No adapter (no driver, or the device is disabled): the radio is taken as on, as before.
            TWLOG(Information, fn, L"No WLAN devices found");
            state = 1;
        } else if (opened == FirstRadio::Opened) {
            // Only PHY 0's software state is read; when Open fails, state stays kWlanStateUnknown.
            state = wlan.Radio()->PhyRadioState[0].dot11SoftwareRadioState == dot11_radio_state_on ? 1 : 0;
        }
    } catch (...) {
        TWLOG(Information, fn, L"*** ChangeRFByWin32 Exception");
    }
    return state;
}

HRESULT CRFKill::BTOnOff(DWORD enable, const WCHAR* pnpId) {
    static const char fn[] = "CRFKill::BTOnOff";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    CActionScope action;
    if (!action.Entered(fn))
        return hr = kStoppedResult;
    try {
        // A null id is treated as empty, so the helper is then started with only the verb.
        const WCHAR* id = pnpId ? pnpId : L"";
        const wchar_t* verb = enable == 1 ? L"enable " : L"disable ";
        // The line as the helper's bare name would give it must fit 260 characters with its terminator.
        std::wstring plainLine = std::wstring(kResetDeviceProgram) + L" " + verb + id;
        // The 17-character helper name, a blank and "disable " (8 characters) make 26 characters
        // before the id. So a disable id may have at most 233 characters and an enable id at most
        // 234.
        if (plainLine.size() + 1 > MAX_PATH) {
            TWLOG(Verbose, fn, L"Reset Device Cmd too long: %d characters",
                  static_cast<int>(plainLine.size()));
            return hr = E_FAIL;
        }
        // The id comes from the document: only device-id characters, and quoted.
        if (!IsDeviceIdText(id)) {
            TWLOG(Verbose, fn,
                  L"Reset Device Cmd refused: the PNP id holds characters a device id cannot hold");
            return hr = E_INVALIDARG;
        }
        std::wstring folder = ProgramFolder();
        if (folder.empty()) {
            TWLOG(Verbose, fn, L"ERROR: CreateProcess failed");
            return hr = E_FAIL;
        }
        // The helper of this program's own folder, by its full path.
        std::wstring program = folder + kResetDeviceProgram;
        // The full path is quoted so that a folder with blanks stays one argument; the id is
        // quoted too and is added only when it is not empty.
        std::wstring commandLine = L"\"" + program + L"\" " + verb;
        if (*id)
            commandLine += std::wstring(L"\"") + id + L"\"";
        TWLOG(Verbose, fn, L"Reset Device Cmd: %s", commandLine.c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        // Passing program as the application name runs exactly that file rather than searching for
        // it; commandLine.data() gives the writable buffer that CreateProcessW needs.
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process)) {
            TWLOG(Verbose, fn, L"ERROR: CreateProcess failed");
            return hr = E_FAIL;
        }
        // The process and thread handles are held for the rest of the call, through every way out
        // below.
        Qv::Shared::CScopedHandle processHandle(process.hProcess);
        Qv::Shared::CScopedHandle threadHandle(process.hThread);
        // The helper is waited for a bounded time, and no longer once the service stops.
        DWORD wait = WAIT_TIMEOUT;
        // At most 600 waits of 50 ms each; the loop also ends once the process ends or the service
        // stops.
        for (DWORD waited = 0; wait == WAIT_TIMEOUT && waited < kResetDeviceTimeoutMs;
             waited += kStopPollMs) {
            wait = WaitForSingleObject(processHandle.Get(), kStopPollMs);
            if (wait == WAIT_TIMEOUT && ActionsStopped())
                break;
        }
        // A stop during the wait leaves wait at WAIT_TIMEOUT, so it is answered as ERROR_TIMEOUT
        // in the same way as a timeout.
        if (wait != WAIT_OBJECT_0) {
            TWLOG(Verbose, fn, L"Reset Device helper did not end in %d ms",
                  static_cast<int>(kResetDeviceTimeoutMs));
            hr = HRESULT_FROM_WIN32(wait == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
        } else if (enable == 1) {
            ForgetDisabledBluetooth();
        } else if (*id) {
            RememberDisabledBluetooth(id);
        }
    } catch (...) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        TWLOG(Verbose, fn, L"*** BTOnOff Exception.  hr = 0x%x", static_cast<unsigned>(hr));
    }
    return hr;
}

void CRFKill::AllowActions() {
    std::lock_guard guard(g_actionLock);
    // Lets actions start again; actions refused before this call are not retried.
    g_actionsStopped = false;
}

void CRFKill::StopActions() {
    std::lock_guard guard(g_actionLock);
    // Actions already under way keep running; WaitForActions tells when they have ended.
    g_actionsStopped = true;
}

bool CRFKill::ActionsStopped() {
    std::lock_guard guard(g_actionLock);
    return g_actionsStopped;
}

bool CRFKill::WaitForActions(DWORD waitMs) {
    // The count is checked before each sleep. With waitMs 120, checks fall at 0, 50, 100 and 150
    // ms, and false comes only after the fourth check; with waitMs 0 the count is checked once.
    for (DWORD waited = 0;; waited += kStopPollMs) {
        {
            std::lock_guard guard(g_actionLock);
            if (g_actionsInFlight == 0)
                return true;
        }
        if (waited >= waitMs)
            return false;
        Sleep(kStopPollMs);
    }
}

std::wstring CRFKill::DisabledBluetoothDevice() {
    WCHAR id[kPnpIdChars] = {};
    // The size keeps the last character of the zeroed buffer free, so a stored string without a
    // terminator still ends in zero; a longer value fails with ERROR_MORE_DATA and gives empty.
    DWORD size = sizeof(id) - sizeof(WCHAR);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    LONG result =
        RegQueryValueExW(key, kDisabledBluetoothValue, nullptr, &type, reinterpret_cast<LPBYTE>(id), &size);
    RegCloseKey(key);
    // A missing key, a missing value or a value of another type all read as no device.
    if (result != ERROR_SUCCESS || type != REG_SZ)
        return {};
    return std::wstring(id);
}

void CRFKill::RememberDisabledBluetooth(const WCHAR* pnpId) {
    static const char fn[] = "CRFKill::RememberDisabledBluetooth";
    HKEY key = nullptr;
    // The key is created when it is absent. A failed open or write is only logged and does not
    // change BTOnOff's answer.
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS) {
        // The size counts the terminating zero, so the stored REG_SZ reads back whole.
        result = RegSetValueExW(key, kDisabledBluetoothValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(pnpId),
                                static_cast<DWORD>((std::wcslen(pnpId) + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS)
        TWLOG(Information, fn, L"The disabled Bluetooth device could not be remembered [Error: %d]",
              static_cast<int>(result));
}

void CRFKill::ForgetDisabledBluetooth() {
    static const char fn[] = "CRFKill::ForgetDisabledBluetooth";
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_SET_VALUE, &key);
    // With no key nothing is remembered, so there is nothing to delete and nothing is logged.
    if (result == ERROR_FILE_NOT_FOUND)
        return;
    if (result == ERROR_SUCCESS) {
        result = RegDeleteValueW(key, kDisabledBluetoothValue);
        RegCloseKey(key);
    }
    // A missing value means it is already forgotten, so only other errors are logged.
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
        TWLOG(Information, fn, L"The disabled Bluetooth device could not be forgotten [Error: %d]",
              static_cast<int>(result));
}

} // namespace Tarnwell
