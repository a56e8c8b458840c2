// The base of Brenlow's command objects: default answers, the name tables of the commands, the signature gate
// and the one road to the BIOS.
#pragma once

#include "VoskResultCodes.h"

#include <oaidl.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace Qv::Shared {
class CBiosInterfaceGeneric;
}

namespace QVVOSK::Common {

struct VoskCommandEntry {
    DWORD dwCommand;
    VARTYPE vtResult;
    VARTYPE vtInput; // VT_NULL: the command takes no input
};
using VoskCommandTable = std::map<std::wstring, VoskCommandEntry>;

// The key container of the signature check.
inline constexpr const wchar_t* kSignatureKeyContainer = L"QVVOSK_05062014";
// The program path buffer of the gate, in characters.
inline constexpr DWORD kProgramPathChars = 520;

class VoskObject {
public:
    VoskObject();
    virtual ~VoskObject() = 0;
    VoskObject(const VoskObject&) = delete;
    VoskObject& operator=(const VoskObject&) = delete;

    virtual HRESULT Get(DWORD command, VARIANT* out);
    virtual HRESULT Set(DWORD command, VARIANT* value);
    virtual HRESULT Execute(DWORD command, VARIANT* input, VARIANT* out);
    virtual BOOL IsSignatureCheckRequired(DWORD commandKind, DWORD command);

    BOOL IsValidSignature(DWORD commandKind, DWORD command);
    // The verdicts of the signature checks, one per program path, are guarded by the dictionary lock (a
    // process-wide CriticalSectionLock). It is the only lock of this class, is held only while the table is
    // read or written, and never while the program is verified or the BIOS is called.
    static bool CheckSignatureDictionary(const std::wstring& path, BOOL* verdict);
    static void SetSignatureDictionary(const std::wstring& path, BOOL verdict);
    // For tests only, which run one machine after another in one process: forgets every verdict, so that the
    // next check verifies the program again, as a new process does. The product never calls it: a process of
    // Brenlow verifies each program once.
    static void ResetSignatureDictionaryForTests();

    // The BIOS call of every command object; output is sized by the caller to the bytes it expects.
    HRESULT qvqExecMethodEx(DWORD command, DWORD commandType, std::vector<BYTE>& input,
                            std::vector<BYTE>& output, DWORD* biosReturnCode);

protected:
    VoskCommandTable* m_pGetTable;
    VoskCommandTable* m_pSetTable;
    VoskCommandTable* m_pExecuteTable;

private:
    Qv::Shared::CBiosInterfaceGeneric* m_pBiosInterface = nullptr;
};

} // namespace QVVOSK::Common
