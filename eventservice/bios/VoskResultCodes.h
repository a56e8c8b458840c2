// The result codes of Brenlow's command objects. A code leaves an object as an HRESULT as 0x80000000 | code.
#pragma once

#include <windows.h>

namespace QVVOSK::Common {

inline constexpr DWORD kVoskRecordIncomplete = 0x1001; // a record lacks a required item
inline constexpr DWORD kVoskNotHandled = 0x1002;       // the command is not handled by this object
inline constexpr DWORD kVoskValueNotAllowed = 0x1003;  // a value in the input is not allowed
inline constexpr DWORD kVoskSignatureRefused = 0x1005; // the signature gate refused the caller
inline constexpr DWORD kVoskBadArgument = 0x1006;      // an argument has the wrong type, size or range
inline constexpr DWORD kVoskInputPartMissing = 0x1007; // a required part of an input document is missing
inline constexpr DWORD kVoskDataMissing = 0x100B;      // an argument or the needed data is missing
inline constexpr DWORD kVoskBiosCallFailed = 0x1012;   // the BIOS call failed, or nothing was found
inline constexpr DWORD kVoskNotOffered = 0x1013;       // the command is known but not offered
inline constexpr DWORD kVoskAllocationFailed = 0x1014; // an allocation failed
inline constexpr DWORD kVoskBaseBiosCallFailed =
    0x10FF; // a BIOS call through the base failed, or empty input

// The BIOS's own return code for a function it does not have.
inline constexpr DWORD kBiosFunctionNotSupported = 4;

// The HRESULT of a code: a positive code c becomes 0x80000000 | c.
constexpr HRESULT VoskCodeToHresult(DWORD code) {
    return static_cast<LONG>(code) > 0 ? static_cast<HRESULT>(0x80000000u | code)
                                       : static_cast<HRESULT>(code);
}

} // namespace QVVOSK::Common
