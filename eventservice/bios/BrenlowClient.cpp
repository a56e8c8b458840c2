// The client side of Brenlow's BIOS-call COM class.
#include "BrenlowClient.h"

#include "QvSharedFolder.h"
#include "qvqWmiBiosInterface.h"
#include "IqvqCallBiosEx.h"
#include "QvqVariantArrays.h"
#include "qvqFileVersion.h"

#include <BrenlowTrace.h>
#include <atlbase.h>
#include <atlregkey.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>
#include <shlwapi.h>
#include <strsafe.h>
#include <winsvc.h>

#include <cstring>
#include <string>

using Qv::Shared::Verbose;

namespace Qv::Shared {

namespace {

// Registry key of the brenlow service under HKEY_LOCAL_MACHINE; GetRegImagePath reads its
// ImagePath value.
constexpr const wchar_t* kServiceKey = L"SYSTEM\\CurrentControlSet\\services\\brenlow";
// The image path buffer of the installation check, in characters.
constexpr DWORD kImagePathChars = 261;

// Returns the system's message text for a Win32 error code, in at most 512 characters; language 0
// lets FormatMessageW pick the language in its usual fallback order.
std::wstring SystemMessage(DWORD error) {
    WCHAR text[512] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 512,
                   nullptr);
    return text;
}

} // namespace

// Each step runs only while the previous one succeeded: the program path (shared folder plus
// program name), then the file version, then the installation check. The first failing HRESULT is
// kept for GetConstructionResult.
CBrenlowClient::CBrenlowClient() : m_hrConstruction(S_OK) {
    static const char* const fn = "Qv::Shared::CBrenlowClient::CBrenlowClient";
    // Zero-filled buffers leave the path and version empty when a step fails before filling them.
    std::memset(m_szProgramPath, 0, sizeof(m_szProgramPath));
    std::memset(m_szFileVersion, 0, sizeof(m_szFileVersion));
    std::wstring folder;
    HRESULT hr = qvqGetQvSharedDir(folder);
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"qvqGetQvSharedDir Failed: 0x%08lX", hr);
    } else {
        // The folder text is joined directly to the program name, so the separator must already
        // end it; a result over kClientPathChars fails here.
        hr = StringCchCopyW(m_szProgramPath, kClientPathChars, folder.c_str());
        if (SUCCEEDED(hr))
            hr = StringCchCatW(m_szProgramPath, kClientPathChars, kBrenlowProgramName);
        if (FAILED(hr))
            GetLog()->Write(Verbose, fn, L"StringCchCat Failed: 0x%08lX", hr);
    }
    if (SUCCEEDED(hr)) {
        std::wstring version;
        // A version that cannot be read also skips the installation check, since hr then stays
        // failed.
        hr = qvqGetFileVersionEx(m_szProgramPath, version);
        if (FAILED(hr))
            GetLog()->Write(Verbose, fn, L"qvqGetFileVersionEx Failed: 0x%08lX", hr);
        else
            StringCchCopyW(m_szFileVersion, kClientPathChars, version.c_str());
    }
    // This must come after the path is built, because IsInstalled compares the service's
    // registered image path with m_szProgramPath.
    if (SUCCEEDED(hr) && !IsInstalled(kBrenlowServiceName)) {
        hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        GetLog()->Write(Verbose, fn, L"BRENLOW_SERVICE_NAME Not Installed");
    }
    m_hrConstruction = hr;
}

CBrenlowClient::~CBrenlowClient() {
    GetLog()->Write(Verbose, "Qv::Shared::CBrenlowClient::~CBrenlowClient", L"Destructor");
}

// Answers true when the service opens for a configuration query and its registered image path
// either cannot be read or matches the program path, without regard to case.
bool CBrenlowClient::IsInstalled(LPCWSTR serviceName) {
    static const char* const fn = "Qv::Shared::CBrenlowClient::IsInstalled";
    if (!serviceName) {
        GetLog()->Write(Verbose, fn, L"Invalid argument lpServiceName is a nullptr.");
        return false;
    }
    if (!*serviceName) {
        GetLog()->Write(Verbose, fn, L"Invalid argument lpServiceName is an empty string.");
        return false;
    }
    bool installed = false;
    // Without the service control manager nothing is known of the service: not installed. The exit line is
    // written either way.
    CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
    // Without the service control manager the answer stays false, and the exit line is still
    // written.
    if (manager) {
        CServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_CONFIG));
        if (!service) {
            DWORD error = GetLastError();
            GetLog()->Write(Verbose, fn, L"OpenService failed for WMI Service %s. dwError = 0x%08lx '%s'.",
                            serviceName, error, SystemMessage(error).c_str());
        } else {
            installed = true;
            WCHAR imagePath[kImagePathChars] = {};
            // Only a readable path that differs clears the flag. The buffer passed is 261
            // characters, which is 522 bytes.
            if (GetRegImagePath(kImagePathChars * sizeof(WCHAR), imagePath) &&
                StrCmpNIW(imagePath, m_szProgramPath, kClientPathChars) != 0)
                installed = false;
        }
    }
    GetLog()->Write(Verbose, fn, L"WMI Service %s is %s", serviceName,
                    installed ? L"Installed" : L"NOT Installed");
    return installed;
}

// byteCount is the buffer size in bytes. On success the text is always terminated and stripped of
// surrounding quotes; on a failed read it is emptied.
bool CBrenlowClient::GetRegImagePath(ULONG byteCount, LPWSTR imagePath) {
    static const char* const fn = "Qv::Shared::CBrenlowClient::GetRegImagePath";
    if (byteCount == 0) {
        GetLog()->Write(Verbose, fn, L"Invalid parameter: ulBytes is zero.");
        return false;
    }
    if (!imagePath) {
        GetLog()->Write(Verbose, fn, L"Invalid parameter: pszImagePath is nullptr.");
        return false;
    }
    // A byteCount of 1 gives 0 characters, leaving no room even for a terminator.
    const ULONG chars = byteCount / sizeof(WCHAR);
    if (chars == 0)
        return false;
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ) != ERROR_SUCCESS)
        return false;
    // One character is kept for the terminator, which a stored value need not have.
    DWORD size = (chars - 1) * sizeof(WCHAR);
    DWORD type = 0;
    LONG result =
        RegQueryValueExW(key, L"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(imagePath), &size);
    if (result != ERROR_SUCCESS) {
        imagePath[0] = L'\0';
        GetLog()->Write(Verbose, fn, L"Error reading ImagePath value: 0x%08lx.", result);
        return false;
    }
    // A 10-character value stored with its terminator reports 22 bytes, so index 11 is set; min
    // keeps a value without a terminator inside the buffer.
    imagePath[std::min<DWORD>(size / sizeof(WCHAR), chars - 1)] = L'\0';
    // Quotes are removed from both ends, so a quoted registered path such as "C:\Dir\brenlow.exe"
    // compares equal to the unquoted program path.
    StrTrimW(imagePath, L"\"");
    return true;
}

// Each call creates a new qvqCallBiosEx instance. Creation and call failures are raised as
// _com_error and caught, so hr carries them; output is unpacked only after a successful call.
HRESULT CBrenlowClient::qvqExecMethodEx(DWORD command, DWORD commandType, DWORD inputSize, DWORD outputSize,
                                        DWORD* biosReturnCode, BYTE* input, BYTE* output) {
    static const char* const fn = "Qv::Shared::CBrenlowClient::qvqExecMethodEx";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(
        fn, &hr, L"dwCmd:0x%x, dwType:0x%x, dwSizeIn: %ld, lpDataIn: %p, dwSizeOut: %ld, lpDataOut: %p",
        command, commandType, inputSize, input, outputSize, output);
    // A zero size allows a null buffer, but biosReturnCode is always required.
    if ((inputSize > 0 && !input) || (outputSize > 0 && !output) || !biosReturnCode) {
        GetLog()->Write(Verbose, fn, L"Returning E_POINTER");
        // Assigning hr lets the trace, which holds &hr, report this result.
        return hr = E_POINTER;
    }
    // This is registered only after the pointer check, because the exit line dereferences
    // biosReturnCode.
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX, BIOS RetCode: 0x%x", hr, *biosReturnCode); });
    CComVariant vIn, vOut;
    hr = PrepareBiosCallVariants(input, inputSize, outputSize, &vIn, &vOut);
    if (SUCCEEDED(hr)) {
        IqvqCallBiosExPtr bios;
        try {
            HRESULT created = bios.CreateInstance(__uuidof(qvqCallBiosEx), nullptr, CLSCTX_ALL);
            if (FAILED(created))
                _com_issue_error(created);
        } catch (const _com_error& e) {
            hr = e.Error();
            GetLog()->Write(Verbose, fn, L"IqvqCallBiosPtr Exception. ErrorMessage: %s", e.ErrorMessage());
        }
        if (SUCCEEDED(hr) && !bios) {
            GetLog()->Write(Verbose, fn, L"Failed to get a Smart Pointer");
            hr = E_FAIL;
        }
        if (SUCCEEDED(hr)) {
            try {
                HRESULT call = bios->qvqExecMethodEx(command, commandType, inputSize, outputSize,
                                                     biosReturnCode, &vIn, &vOut);
                if (FAILED(call))
                    _com_issue_error(call);
                // count starts as the output capacity in bytes.
                if (outputSize > 0) {
                    GetLog()->Write(Verbose, fn, L"qvqCallBios->qvqExecMethodEx Passed");
                    ULONG count = outputSize;
                    hr = QVVOSK::Common::VariantToByteArray(&vOut, output, &count);
                }
            } catch (const _com_error& e) {
                hr = e.Error();
                GetLog()->Write(Verbose, fn,
                                L"qvqCallBios->qvqExecMethodEx Exception. Error: 0x%08lX, ErrorMessage: %s",
                                hr, e.ErrorMessage());
            }
        }
    }
    return hr;
}

} // namespace Qv::Shared
