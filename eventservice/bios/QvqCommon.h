// Shared helpers of the event service: byte and BSTR conversions to and from SAFEARRAY VARIANTs, text and
// GUID helpers, exception filters, a hex dump, device-node and device-property readers, the command runner
// and the own-process-name test.
#pragma once

#include <windows.h>
#include <atlstr.h>
#include <oleauto.h>
#include <setupapi.h>

#include <mutex>
#include <string>
#include <vector>

namespace QVVOSK::Common {

// Conversions. A byte array VARIANT is VT_ARRAY|VT_UI1 with a one-dimensional SAFEARRAY.
HRESULT ByteArrayToVariant(const BYTE* bytes, ULONG count, VARIANT* out);
// *count: the buffer's capacity on entry, the number of bytes written on exit.
HRESULT VariantToByteArray(VARIANT* in, BYTE* buffer, ULONG* count);
HRESULT VariantArrayToVector(VARIANT* in, std::vector<BYTE>& out);
HRESULT VectorToVariantArray(const std::vector<BYTE>& in, VARIANT* out);
HRESULT BstrVectorToVariantArray(const std::vector<BSTR>& in, VARIANT* out);

// Text helpers.
HRESULT GuidToString(const GUID& guid, CStringW& text);
HRESULT GetGuidFromDevicePath(const CStringW& sClassGuid, const CStringW& sDevicePath, CStringW& sGuidData);
HRESULT xtodw(LPCWSTR szHex, size_t cchMax, DWORD* pResult);

// Waits for the threads of a list guarded by `lock`, taking each out of it and closing its handle, until
// `timeoutMs` has passed in all (threads added meanwhile are waited for too); true when every one ended.
bool WaitForThreadList(std::mutex& lock, std::vector<HANDLE>& threads, DWORD timeoutMs);

// Exception filters.
int qvqExceptionFilter();
int qvqExceptionFilterHr(DWORD code, HRESULT* phr);

// Hex dump of byte arrays to the standard output.
void LogByteArrayData(VARIANT* data);
void LogByteArrayData(const std::vector<BYTE>& data);

// Device helpers.
// A device's registry property as read: its registry type, its size in bytes and the bytes, followed by at
// least two terminating wide NULs so that a text or text list read from it always ends.
struct DeviceRegistryProperty {
    DWORD type = 0;
    DWORD size = 0;
    std::vector<BYTE> data;
    const wchar_t* Text() const { return reinterpret_cast<const wchar_t*>(data.data()); }
};
// The one reader of device registry properties: sizes the property, then reads it, growing the buffer while
// the property grows between the calls (a few rounds). False when nothing was read, with *error the Win32
// error, or ERROR_SUCCESS when the property has no data.
bool ReadDeviceRegistryProperty(HDEVINFO devices, SP_DEVINFO_DATA* device, DWORD property,
                                DeviceRegistryProperty& out, DWORD* error = nullptr);
HRESULT Check_CM_DevNode_Status(HDEVINFO devices, SP_DEVINFO_DATA* device, BOOL* pbDisabled, BOOL* pbHidden);
HRESULT GetRegistryNetworkInformation(HDEVINFO devices, DWORD property, SP_DEVINFO_DATA* device,
                                      CStringW* value, DWORD* pdwValue = nullptr);

// Process helpers.
// Runs "<system folder>\cmd.exe /C "<sAppName>" <sParams>" and waits a bounded time for it to end.
inline constexpr DWORD kCmdExecuteWaitMs = 30000;
bool QvqCmdExecute(const std::wstring& sAppName, const std::wstring& sParams);
// Whether this process's program file name (from its command line, read once per process) is sProcessName,
// without regard to case.
HRESULT IsProcess(const std::wstring& sProcessName, bool* pbIsProcess);
// For tests only, which play several programs one after another in one process: forgets the program name
// that IsProcess read, so that the next call reads the command line again, as a new process does.
void ResetProcessNameForTests();

} // namespace QVVOSK::Common
