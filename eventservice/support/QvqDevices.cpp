// The device-registry-property reader and the device-node status test.
#include "QvqDevices.h"

#include "QvqText.h"

#include <BrenlowErrors.h>
#include <BrenlowTrace.h>
#include <devpkey.h>
#include <qvlog.h>

#include <new>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

// Bounds of the sizing loops: a property that keeps growing between the sizing call and the read is given
// up after this many rounds.
constexpr int kMaxSizeRounds = 4;

} // namespace

// The sizing call and the read are the same API call. The first passes no buffer; each later one
// passes a buffer built from the size the previous call reported.
bool ReadDeviceRegistryProperty(HDEVINFO devices, SP_DEVINFO_DATA* device, DWORD property,
                                DeviceRegistryProperty& out, DWORD* error) {
    // Clearing out first drops anything the caller left in it, so size and data start at zero
    // before the sizing call.
    out = DeviceRegistryProperty();
    DWORD required = 0;
    // The call passes no buffer and a size of 0. A success here is taken as a property that holds
    // no bytes and reported as false with ERROR_SUCCESS.
    if (SetupDiGetDeviceRegistryPropertyW(devices, device, property, &out.type, nullptr, 0, &required)) {
        if (error)
            *error = ERROR_SUCCESS; // a property without data
        return false;
    }
    bool read = false;
    // The loop runs only while the last error is ERROR_INSUFFICIENT_BUFFER, so any other error
    // from the sizing call skips it and falls through with read false. Each failed read refreshes
    // required and the last error, so a property that grew gets a bigger buffer in the next round.
    for (int round = 0; !read && round < kMaxSizeRounds && GetLastError() == ERROR_INSUFFICIENT_BUFFER;
         ++round) {
        // out.size keeps the property's reported byte count, not the buffer's length. The read is
        // told that exact size, and the bytes past it stay zero.
        out.size = required;
        // Zero-filled, twice the property's size and two wide NULs more, so that texts always end.
        try {
            // For a 10-byte text the buffer is 10 * 2 + 2 * 2 = 24 bytes. The read fills the first
            // 10, and at least 14 zero bytes follow, which is what lets
            // GetRegistryNetworkInformation treat REG_SZ and REG_MULTI_SZ data as ending.
            out.data.assign(static_cast<size_t>(required) * 2 + 2 * sizeof(wchar_t), 0);
        } catch (const std::bad_alloc&) {
            out.data.clear();
            // Setting the last error lets the failure path below report the failed allocation
            // through GetLastError, like an API failure.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        // This passes out.size, not the buffer's length. If the property grew past it, the call
        // fails with ERROR_INSUFFICIENT_BUFFER and a new required, and the loop condition goes
        // round again with that.
        read = SetupDiGetDeviceRegistryPropertyW(devices, device, property, &out.type, out.data.data(),
                                                 out.size, &required);
    }
    // Failure covers an error from either call, the allocation break, and running out of rounds,
    // which leaves ERROR_INSUFFICIENT_BUFFER as the last error. The error is captured before out
    // is reset, so no partial bytes or size are left behind.
    if (!read) {
        if (error)
            *error = GetLastError();
        out = DeviceRegistryProperty();
    }
    return read;
}

// Renders one device registry property as text in *value. A DWORD becomes lower-case hex, 16
// binary bytes become a GUID text, a QWORD becomes 16 hex digits, a text list is joined with '|',
// and a text is copied. Only the DWORD case writes *pdwValue.
HRESULT GetRegistryNetworkInformation(HDEVINFO devices, DWORD property, SP_DEVINFO_DATA* device,
                                      CStringW* value, DWORD* pdwValue) {
    static const char* const fn = "QVVOSK::Common::GetRegistryNetworkInformation";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    DeviceRegistryProperty read;
    DWORD error = ERROR_SUCCESS;
    if (!device || !value) {
        hr = E_POINTER;
    } else if (!ReadDeviceRegistryProperty(devices, device, property, read, &error)) {
        // A false result with ERROR_SUCCESS is the reader's sign of a property with no bytes, and
        // it is reported as E_FAIL rather than as an empty text.
        if (error == ERROR_SUCCESS) {
            hr = E_FAIL; // a property without data
        } else {
            // ERROR_INVALID_DATA keeps an HRESULT of its own, which Check_CM_DevNode_Status
            // compares against so that it still falls back on the device-node status.
            if (error == ERROR_INVALID_DATA) {
                GetLog()->Write(Verbose, fn, L"SetupDiGetDeviceRegistryProperty: error, ERROR_INVALID_DATA");
                hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            } else {
                GetLog()->Write(Verbose, fn, L"SetupDiGetDeviceRegistryProperty: error, %d", error);
                // The remaining errors, including ERROR_INSUFFICIENT_BUFFER once the rounds ran
                // out and ERROR_NOT_ENOUGH_MEMORY from a failed allocation, go through
                // HrFromWin32.
                hr = HrFromWin32(error == ERROR_INSUFFICIENT_BUFFER ? ERROR_INSUFFICIENT_BUFFER : error);
            }
        }
    } else {
        // Texts are always terminated (see ReadDeviceRegistryProperty); numbers are read only when the data
        // holds them.
        const BYTE* buffer = read.data.data();
        // size is the property's own byte count. The buffer holds at least size * 2 + 4 bytes, so
        // each fixed-size copy below that passes its size check stays inside it.
        const DWORD size = read.size;
        switch (read.type) {
        case REG_DWORD:
            // Data shorter than four bytes gives E_FAIL, and longer data uses only its first four.
            // A value of 0x2A is written as "2a", with no leading zeros.
            if (size < sizeof(DWORD)) {
                hr = E_FAIL;
            } else {
                DWORD number = 0;
                memcpy(&number, buffer, sizeof(number));
                value->Format(L"%x", number);
                if (pdwValue)
                    *pdwValue = number;
            }
            break;
        case REG_BINARY:
            // Only exactly sizeof(GUID), 16 bytes, is read as a GUID; any other binary size gives
            // E_FAIL.
            if (size == sizeof(GUID)) {
                GUID guid;
                memcpy(&guid, buffer, sizeof(guid));
                // Emptying first means a failed GuidToString leaves an empty text rather than the
                // caller's old one.
                value->Empty();
                hr = GuidToString(guid, *value);
            } else {
                hr = E_FAIL;
            }
            break;
        case REG_QWORD:
            if (size < sizeof(ULONGLONG)) {
                hr = E_FAIL;
            } else {
                ULONGLONG number = 0;
                memcpy(&number, buffer, sizeof(number));
                // The value is printed as two zero-padded 8-digit halves, high half first.
                // 0x100000002 gives "0000000100000002". pdwValue is not written in this case.
                value->Format(L"%08x%08x", static_cast<DWORD>(number >> 32), static_cast<DWORD>(number));
            }
            break;
        case REG_MULTI_SZ: {
            value->Empty();
            // end bounds the walk by the property's size in characters; a 12-byte list gives 6
            // characters.
            const WCHAR* end = reinterpret_cast<const WCHAR*>(buffer) + size / sizeof(WCHAR);
            // Each step moves past a text and its NUL, and the walk stops at end or at the empty
            // text that closes the list. The list a, bc gives "a|bc", and an empty list leaves
            // value empty.
            for (const WCHAR* p = reinterpret_cast<const WCHAR*>(buffer); p < end && *p; p += wcslen(p) + 1) {
                if (!value->IsEmpty())
                    *value += L"|";
                *value += p;
            }
            break;
        }
        // A REG_SZ is copied up to its first NUL, and the zeroed tail of the buffer supplies one
        // even when the stored bytes lack it.
        case REG_SZ:
            *value = reinterpret_cast<const WCHAR*>(buffer);
            break;
        // Every other registry type, REG_EXPAND_SZ among them, gives E_FAIL with value untouched.
        default:
            hr = E_FAIL;
            break;
        }
    }
    return hr;
}

namespace {

// Maps a few Win32 errors to their macro names for the log. Any other code gives "UNKNOWN", and
// the caller logs the number beside it.
const wchar_t* ErrorName(DWORD error) {
    switch (error) {
    case ERROR_INVALID_PARAMETER:
        return L"ERROR_INVALID_PARAMETER";
    case ERROR_INVALID_REG_PROPERTY:
        return L"ERROR_INVALID_REG_PROPERTY";
    case ERROR_INVALID_DATA:
        return L"ERROR_INVALID_DATA";
    case ERROR_INVALID_USER_BUFFER:
        return L"ERROR_INVALID_USER_BUFFER";
    case ERROR_NOT_ENOUGH_MEMORY:
        return L"ERROR_NOT_ENOUGH_MEMORY";
    case ERROR_ACCESS_DENIED:
        return L"ERROR_ACCESS_DENIED";
    default:
        return L"UNKNOWN";
    }
}

// The pointer type that GetProcAddress's result is cast to. When the export is not found,
// ClassIsNoDisplay answers false.
typedef BOOL(WINAPI* SetupDiGetClassPropertyWFn)(const GUID*, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, DWORD,
                                                 PDWORD, DWORD);

// Whether the device's setup class is one that Device Manager does not show.
bool ClassIsNoDisplay(const GUID& classGuid) {
    // The log name is the caller's, so these messages appear under Check_CM_DevNode_Status.
    static const char* const fn = "QVVOSK::Common::Check_CM_DevNode_Status";
    // The library is loaded on each call, and the FreeLibrary at the end pairs with this load on
    // every path past the check below.
    HMODULE hSetupAPI = LoadLibraryW(L"Setupapi.dll");
    if (!hSetupAPI) {
        GetLog()->Write(Verbose, fn, L"LoadLibrary(_T(\"Setupapi.dll\")) FAILED, GetLastError(): %d",
                        GetLastError());
        return false;
    }
    // The cast through a plain function pointer type turns GetProcAddress's result into the typed
    // pointer.
    auto getClassProperty = reinterpret_cast<SetupDiGetClassPropertyWFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(hSetupAPI, "SetupDiGetClassPropertyW")));
    std::vector<BYTE> buffer;
    if (!getClassProperty) {
        GetLog()->Write(Verbose, fn,
                        L"GetProcAddress(hSetupAPI, \"SetupDiGetClassPropertyW\") FAILED, GetLastError(): %d",
                        GetLastError());
    } else {
        // The lookup starts by treating the GUID as a setup class. The error branches switch flags
        // to 0, to DICLASSPROP_INTERFACE or back to DICLASSPROP_INSTALLER, and each switch is
        // allowed once by its retried flag.
        DWORD flags = DICLASSPROP_INSTALLER;
        bool retriedFlags = false, retriedClass = false, retriedInterface = false;
        // If the rounds run out right after a resize, buffer holds only zeros, so its first byte
        // is not DEVPROP_TRUE and the answer is false.
        for (int round = 0; round < kMaxSizeRounds + 3; ++round) {
            DEVPROPTYPE type = 0;
            DWORD required = 0;
            // The first call passes no buffer because buffer starts empty. A success ends the loop
            // with buffer holding the value; a success with an empty buffer answers false.
            if (getClassProperty(&classGuid, &DEVPKEY_DeviceClass_NoDisplayClass, &type,
                                 buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()),
                                 &required, flags))
                break;
            DWORD error = GetLastError();
            bool again = false;
            if (error == ERROR_INSUFFICIENT_BUFFER) {
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: ERROR_INSUFFICIENT_BUFFER, %d",
                                error);
                try {
                    // The buffer takes the reported size and the loop retries. A zero size does
                    // not retry, and a failed allocation leaves buffer empty.
                    buffer.assign(required, 0);
                    again = required > 0;
                } catch (const std::bad_alloc&) {
                    buffer.clear();
                }
            } else if (error == ERROR_INVALID_FLAGS) {
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: ERROR_INVALID_FLAGS, %d", error);
                // Only the first ERROR_INVALID_FLAGS retries, with no flags; a second one ends the
                // loop.
                again = !retriedFlags;
                retriedFlags = true;
                flags = 0;
            } else if (error == ERROR_INVALID_CLASS) {
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: ERROR_INVALID_CLASS, %d", error);
                again = !retriedClass;
                retriedClass = true;
                // The first ERROR_INVALID_CLASS retries once, treating the GUID as an interface
                // class.
                flags = DICLASSPROP_INTERFACE;
            } else if (error == ERROR_INVALID_REFERENCE_STRING || error == ERROR_NO_SUCH_INTERFACE_CLASS) {
                GetLog()->Write(Verbose, fn,
                                error == ERROR_INVALID_REFERENCE_STRING
                                    ? L"SetupDiGetClassProperty: ERROR_INVALID_REFERENCE_STRING, %d"
                                    : L"SetupDiGetClassProperty: ERROR_NO_SUCH_INTERFACE_CLASS, %d",
                                error);
                again = !retriedInterface;
                retriedInterface = true;
                // The first interface error sends the lookup back to the installer class, once.
                flags = DICLASSPROP_INSTALLER;
            } else if (error == ERROR_NOT_FOUND) {
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: ERROR_NOT_FOUND, %d", error);
            } else {
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: Other error, %s, %d",
                                ErrorName(error), error);
            }
            // Whichever error stops the loop, buffer ends empty: it is cleared here, or it was
            // emptied above by a zero size or a failed allocation. A failed lookup therefore
            // answers false.
            if (!again) {
                if (error != ERROR_INSUFFICIENT_BUFFER)
                    buffer.clear();
                break;
            }
        }
    }
    FreeLibrary(hSetupAPI);
    // True only when the property was read and its first byte equals DEVPROP_TRUE; a
    // DEVPROP_BOOLEAN value is one byte.
    return !buffer.empty() && buffer[0] == static_cast<BYTE>(DEVPROP_TRUE);
}

} // namespace

// Sets *pbDisabled from the device's config flags and then from its device-node status. *pbHidden
// comes from the node's no-show bit or, when the status cannot be read, from the setup class's
// no-display property. Missing arguments give E_POINTER, a missing node gives ERROR_INVALID_DATA
// as an HRESULT, and other failures still return S_OK.
HRESULT Check_CM_DevNode_Status(HDEVINFO devices, SP_DEVINFO_DATA* device, BOOL* pbDisabled, BOOL* pbHidden) {
    static const char* const fn = "QVVOSK::Common::Check_CM_DevNode_Status";
    HRESULT hr = S_OK;
    // answers is computed before the trace, so the exit log reads the outputs only when all three
    // pointers exist.
    const bool answers = device && pbDisabled && pbHidden;
    CBrenlowFunctionTrace trace(fn, &hr);
    trace.OnExit([&](const auto& out) {
        out(L"hr: 0x%08lX, bDisabled: %u, bHidden: %u", hr, answers ? *pbDisabled : 0u,
            answers ? *pbHidden : 0u);
    });
    if (!answers)
        return hr = E_POINTER;
    *pbDisabled = *pbHidden = FALSE;
    DEVINST devInstance = device->DevInst;

    CStringW text;
    DWORD dwConfigFlags = 0;
    // consult marks that the config flags did not settle disabled, so that a node that is not
    // started is then reported disabled.
    bool consult = false;
    HRESULT hrFlags =
        GetRegistryNetworkInformation(devices, SPDRP_CONFIGFLAGS, device, &text, &dwConfigFlags);
    // A missing property is not logged, unlike other failures, but both defer to the node status.
    if (hrFlags == HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) {
        consult = true;
    } else if (FAILED(hrFlags)) {
        GetLog()->Write(Verbose, fn, L"failed to retrieve SPDRP_CONFIGFLAGS. dwConfigFlags: %d, hr: 0x%08lX",
                        dwConfigFlags, hrFlags);
        consult = true;
    } else if (dwConfigFlags & CONFIGFLAG_DISABLED) {
        *pbDisabled = TRUE;
        GetLog()->Write(
            Verbose, fn,
            L"0 != (dwConfigFlags & CONFIGFLAG_DISABLED) is TRUE, bDisabled = TRUE, dwConfigFlags:  0x%08lX",
            dwConfigFlags);
    } else if (dwConfigFlags & CONFIGFLAG_REMOVED) {
        *pbDisabled = TRUE;
        GetLog()->Write(
            Verbose, fn,
            L"0 != (dwConfigFlags & CONFIGFLAG_REMOVED) is TRUE, bDisabled = TRUE, dwConfigFlags:  0x%08lX",
            dwConfigFlags);
    } else {
        *pbDisabled = FALSE;
        GetLog()->Write(Verbose, fn, L"else clause is TRUE, bDisabled = FALSE, dwConfigFlags:  0x%08lX",
                        dwConfigFlags);
        // Flags of 0 leave disabled FALSE but let the node status decide, so a node with flags 0
        // that is not started ends disabled.
        if (dwConfigFlags == 0) {
            GetLog()->Write(Verbose, fn, L"But we will also check with PnpApi value since dwConfigFlags=0");
            consult = true;
        }
    }

    ULONG ulStatus = 0, ulProblem = 0;
    // The status is read whatever the flags gave, and it can override them: a started node is
    // reported enabled even when CONFIGFLAG_DISABLED was set.
    CONFIGRET ret = CM_Get_DevNode_Status(&ulStatus, &ulProblem, devInstance, 0);
    // A node that does not exist returns ERROR_INVALID_DATA as an HRESULT. Disabled keeps the
    // flags' answer and hidden stays FALSE.
    if (ret == CR_NO_SUCH_DEVNODE) {
        hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    } else if (ret != CR_SUCCESS) {
        GetLog()->Write(Verbose, fn, L"CM_Get_DevNode_Status FAILED. ret: 0x%08lX. Last error: %d", ret,
                        GetLastError());
        // Without a status, hidden falls back on the setup class, and disabled keeps whatever the
        // flags gave.
        if (ClassIsNoDisplay(device->ClassGuid))
            *pbHidden = TRUE;
    } else {
        if (ulStatus & DN_STARTED) {
            *pbDisabled = FALSE;
            GetLog()->Write(Verbose, fn, L"DN_STARTED Is currently configured, ulStatus:  0x%08lX", ulStatus);
        } else {
            GetLog()->Write(Verbose, fn, L"DN_STARTED Is NOT currently configured, ulStatus:  0x%08lX",
                            ulStatus);
            // Not started counts as disabled only when the flags did not settle it. With nonzero
            // flags that lack the disabled and removed bits, a stopped node stays enabled.
            if (consult)
                *pbDisabled = TRUE;
        }
        // Here hidden follows the node's no-show bit alone, and the class is not consulted.
        if (ulStatus & DN_NO_SHOW_IN_DM) {
            *pbHidden = TRUE;
            GetLog()->Write(Verbose, fn,
                            L"DN_NO_SHOW_IN_DM: The device is hidden, devInstance: %d, ulStatus:  0x%08lX",
                            devInstance, ulStatus);
        } else {
            *pbHidden = FALSE;
            GetLog()->Write(
                Verbose, fn,
                L"DN_NO_SHOW_IN_DM: The device is NOT hidden, devInstance: %d, ulStatus:  0x%08lX",
                devInstance, ulStatus);
        }
    }
    return hr;
}

} // namespace QVVOSK::Common
