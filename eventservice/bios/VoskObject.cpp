// The base of Brenlow's command objects.
#include "VoskObject.h"

#include "BiosInterfaceGeneric.h"
#include "CriticalSectionLock.h"
#include "SignatureVerifier.h"
#include "VoskPolicy.h"

#include <BrenlowTrace.h>
#include <qvlog.h>

#include <new>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

// One verdict per program path, kept for the life of the process; the map is read and written only
// while lock is held.
struct SignatureDictionary {
    CriticalSectionLock lock;
    std::map<std::wstring, BOOL> verdicts QV_GUARDED_BY(lock);
};

SignatureDictionary& Dictionary() {
    // Created on first use and never deleted, so the dictionary stays usable from any thread until
    // the process ends, static destruction included.
    static SignatureDictionary* dictionary = new SignatureDictionary;
    return *dictionary;
}

} // namespace

// Each object owns three empty command tables, which derived objects fill and the destructor
// deletes.
VoskObject::VoskObject()
    : m_pGetTable(new VoskCommandTable), m_pSetTable(new VoskCommandTable),
      m_pExecuteTable(new VoskCommandTable) {}

VoskObject::~VoskObject() {
    // The BIOS interface exists only after the first qvqExecMethodEx; for an object that never
    // called the BIOS this deletes a null pointer, which does nothing.
    delete m_pBiosInterface;
    delete m_pGetTable;
    delete m_pSetTable;
    delete m_pExecuteTable;
}

// The answer for a command that no derived object handles: VoskCodeToHresult(0x1002) gives
// 0x80001002. Set and Execute answer the same.
HRESULT VoskObject::Get(DWORD command, VARIANT*) {
    static const char* const fn = "QVVOSK::Common::VoskObject::Get";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: %d", command);
    hr = VoskCodeToHresult(kVoskNotHandled);
    return hr;
}

HRESULT VoskObject::Set(DWORD command, VARIANT*) {
    static const char* const fn = "QVVOSK::Common::VoskObject::Set";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: %d", command);
    hr = VoskCodeToHresult(kVoskNotHandled);
    return hr;
}

HRESULT VoskObject::Execute(DWORD command, VARIANT*, VARIANT*) {
    static const char* const fn = "QVVOSK::Common::VoskObject::Execute";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: %d", command);
    hr = VoskCodeToHresult(kVoskNotHandled);
    return hr;
}

BOOL VoskObject::IsSignatureCheckRequired(DWORD commandKind, DWORD command) {
    static const char* const fn = "QVVOSK::Common::VoskObject::IsSignatureCheckRequired";
    BOOL bResult = FALSE;
    CBrenlowFunctionTrace trace(fn, nullptr, L"eCommandType: %d, dwCommand: %d", commandKind, command);
    trace.OnExit([&](const auto& out) { out(L"bResult: %d", bResult); });
    // The subtraction is unsigned and wraps. Kinds 1 to 3 give 0 to 2 and need no check. Kind 0
    // wraps to 0xFFFFFFFF, so it needs a check, as do kinds from 4 up. The command is not
    // consulted.
    bResult = commandKind - 1 > 2 ? TRUE : FALSE;
    return bResult;
}

bool VoskObject::CheckSignatureDictionary(const std::wstring& path, BOOL* verdict) {
    static const char* const fn = "QVVOSK::Common::VoskObject::CheckSignatureDictionary";
    SignatureDictionary& d = Dictionary();
    CriticalSectionLockHolder hold(d.lock);
    // *verdict is FALSE for a path not in the dictionary, so a caller that ignores the result sees
    // a refusal.
    if (verdict)
        *verdict = FALSE;
    auto found = d.verdicts.find(path);
    if (found == d.verdicts.end())
        return false;
    if (verdict)
        *verdict = found->second;
    GetLog()->Write(Verbose, fn, L"Found %s in dictionary; signed: %d", path.c_str(), found->second);
    return true;
}

void VoskObject::SetSignatureDictionary(const std::wstring& path, BOOL verdict) {
    static const char* const fn = "QVVOSK::Common::VoskObject::SetSignatureDictionary";
    // An empty path is never stored. An exception thrown while inserting is logged and leaves the
    // path out of the dictionary, so the next check verifies it again.
    if (path.empty())
        return;
    SignatureDictionary& d = Dictionary();
    CriticalSectionLockHolder hold(d.lock);
    try {
        d.verdicts[path] = verdict;
        GetLog()->Write(Verbose, fn, L"Set %s signed = %d", path.c_str(), verdict);
    } catch (...) {
        GetLog()->Write(Verbose, fn, L"... exception caught!");
    }
}

void VoskObject::ResetSignatureDictionaryForTests() {
    SignatureDictionary& d = Dictionary();
    CriticalSectionLockHolder hold(d.lock);
    d.verdicts.clear();
}

BOOL VoskObject::IsValidSignature(DWORD commandKind, DWORD command) {
    static const char* const fn = "QVVOSK::Common::VoskObject::IsValidSignature";
    BOOL bValidSig = FALSE;
    CBrenlowFunctionTrace trace(fn, nullptr, L"eCommandType: %d, dwCommand: 0x%08X", commandKind, command);
    trace.OnExit([&](const auto& out) { out(L"bValidSig = %s", bValidSig ? L"TRUE" : L"FALSE"); });
    // The machine policy, or a command kind that needs no check, passes the gate without the
    // program being looked at.
    if (VoskPolicy::AllowUnsignedAssemblies() || !IsSignatureCheckRequired(commandKind, command)) {
        bValidSig = TRUE;
    } else {
        WCHAR szProcessFileName[kProgramPathChars] = {};
        // When the module name cannot be read, or fills the buffer, bValidSig stays FALSE.
        DWORD length = GetModuleFileNameW(nullptr, szProcessFileName, kProgramPathChars);
        // A path that fills the whole buffer was cut: it names no file that could be verified.
        if (length != 0 && length < kProgramPathChars) {
            GetLog()->Write(Verbose, fn, L"szProcessFileName: %s", szProcessFileName);
            std::wstring path(szProcessFileName);
            // The lock is released between this lookup and the store below. Two threads checking
            // one new path may therefore both verify it, and each stores its verdict for that
            // path.
            if (!CheckSignatureDictionary(path, &bValidSig)) {
                Qv::Shared::CSignatureVerifier verifier(path, kSignatureKeyContainer);
                bValidSig = verifier.Verify(false) ? TRUE : FALSE;
                SetSignatureDictionary(path, bValidSig);
            }
        }
    }
    return bValidSig;
}

HRESULT VoskObject::qvqExecMethodEx(DWORD command, DWORD commandType, std::vector<BYTE>& input,
                                    std::vector<BYTE>& output, DWORD* biosReturnCode) {
    static const char* const fn = "QVVOSK::Common::VoskObject::qvqExecMethodEx";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: 0x%x, dwCommandType: 0x%x", command, commandType);
    if (!biosReturnCode)
        return hr = E_POINTER;
    *biosReturnCode = Qv::Shared::kBiosReturnCodeNoAnswer;
    if (!m_pBiosInterface) {
        GetLog()->Write(Verbose, fn, L"Creating CBiosInterfaceGeneric");
        // Made on this object's first BIOS call and kept until the object is destroyed; nothrow
        // turns a failed allocation into E_OUTOFMEMORY rather than an exception.
        m_pBiosInterface = new (std::nothrow) Qv::Shared::CBiosInterfaceGeneric();
        if (!m_pBiosInterface) {
            GetLog()->Write(Verbose, fn, L"Returning E_OUTOFMEMORY!");
            return hr = E_OUTOFMEMORY;
        }
    }
    // The byte counts come from the vectors' sizes, so the caller sizes output to the answer it
    // expects; an empty vector is passed as a null pointer with a count of 0.
    hr = m_pBiosInterface->ExecMethod(
        command, commandType, static_cast<DWORD>(input.size()), static_cast<DWORD>(output.size()),
        biosReturnCode, input.empty() ? nullptr : input.data(), output.empty() ? nullptr : output.data());
    return hr;
}

} // namespace QVVOSK::Common
