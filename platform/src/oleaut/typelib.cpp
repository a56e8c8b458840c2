// Type libraries: a module's TYPELIB resource 1 loaded as ITypeLib with an ITypeInfo per interface, late
// binding through them (ITypeInfo::Invoke over DispCallFunc), and the registration of a library under
// HKCR\TypeLib and HKCR\Interface.
#include "com/object_base.h"
#include "com/proxy.h"
#include "modules/modules.h"
#include "oleaut/type_owners.h"
#include "text/casing.h"
#include "text/guid_text.h"
#include "text/utf8.h"

#include <atlbase.h>
#include <libloaderapi.h>
#include <libloaderresources.h>
#include <oleauto.h>
#include <qvguid.h>
#include <winreg.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The platform's own access to what a loaded library describes.
struct QvTypeLibDescription : public IUnknown {
    // One row of a library's summary; dispatchOnly is true for a dispinterface and picks the
    // proxy/stub that RegisterTypeLib registers.
    struct Interface {
        GUID iid;
        std::wstring name;
        bool dispatchOnly;
    };
    // Answers the summary Parse builds, in library order; RegisterTypeLib reaches it through
    // QueryInterface and uses it to list the interfaces to register.
    virtual const std::vector<Interface>& Interfaces() = 0;
};
QV_UUID(QvTypeLibDescription, "6E1C2B8A-3F0D-4B5C-9E21-7A3D5C4B2F10");

namespace {

// IUnknown has three methods, and IDispatch adds four more, making seven; an interface's own
// functions take the slots after those of its base.
constexpr WORD kUnknownSlots = 3;
constexpr WORD kDispatchSlots = 7;

// ---- What a library describes
// ------------------------------------------------------------------------------

struct Function {
    // The member id given on the "method" line; ParseMethod rejects a second function with the
    // same id in one interface.
    MEMBERID id = 0;
    std::wstring name;
    std::wstring help;
    std::vector<std::wstring> paramNames;
    // ELEMDESCs whose VT_PTR entries point into Library::pointed; GetFuncDesc hands out this
    // vector's data directly.
    std::vector<ELEMDESC> params;
    ELEMDESC result{};
    WORD slot = 0; // in the vtable of the interface (IUnknown's three first)
};

// A plain "interface" is Dual unless marked "oleautomation", which makes it vtable-only; a
// "dispinterface" is Dispatch.
enum class Kind { Dual, OleAutomation, Dispatch };

struct Described {
    GUID iid{};
    std::wstring name;
    std::wstring help;
    Kind kind = Kind::Dual;
    std::wstring base;  // IUnknown, IDispatch or an interface of the library
    int baseIndex = -1; // that interface's index in the library
    // Number of vtable entries before this interface's first function: 3, 7, or the base
    // interface's slots plus its functions.
    WORD baseSlots = 0;
    std::vector<Function> functions;
};

struct Library {
    TLIBATTR attr{};
    std::wstring name;
    std::wstring help;
    std::vector<Described> interfaces;
    // A deque never moves its elements on push_back, so the lptdesc pointers taken by earlier
    // types stay valid as more types are parsed.
    std::deque<TYPEDESC> pointed; // what the types' VT_PTR entries point to (stable addresses)
    std::vector<QvTypeLibDescription::Interface> summary;
};

// Carriage returns are trimmed too, since getline splits only at line feeds and CRLF text leaves a
// trailing CR.
std::wstring Trim(const std::wstring& text) {
    const auto first = text.find_first_not_of(L" \t\r");
    if (first == std::wstring::npos)
        return {};
    return text.substr(first, text.find_last_not_of(L" \t\r") - first + 1);
}

// A trailing "quoted text" of `rest`, taken off it; empty when there is none.
std::wstring TakeQuoted(std::wstring& rest) {
    // Takes the last pair of quotes: from 0x1 LONG Get() "Reads it" it returns Reads it and leaves
    // 0x1 LONG Get(). When the only quote is at position 0, close - 1 wraps to npos, the search
    // finds that same quote, and the close == 0 test returns empty.
    const auto close = rest.rfind(L'"');
    if (close == std::wstring::npos)
        return {};
    const auto open = rest.rfind(L'"', close - 1);
    if (open == std::wstring::npos || close == 0)
        return {};
    std::wstring quoted = rest.substr(open + 1, close - open - 1);
    rest = Trim(rest.substr(0, open));
    return quoted;
}

// Names match exactly and with case, so "long" or "Bstr" is rejected.
bool BaseType(const std::wstring& name, VARTYPE& vt) {
    static const std::pair<const wchar_t*, VARTYPE> kTypes[] = {
        {L"BSTR", VT_BSTR},         {L"LONG", VT_I4},
        {L"ULONG", VT_UI4},         {L"SHORT", VT_I2},
        {L"USHORT", VT_UI2},        {L"BYTE", VT_UI1},
        {L"CHAR", VT_I1},           {L"INT", VT_INT},
        {L"UINT", VT_UINT},         {L"LONGLONG", VT_I8},
        {L"ULONGLONG", VT_UI8},     {L"FLOAT", VT_R4},
        {L"DOUBLE", VT_R8},         {L"DATE", VT_DATE},
        {L"CURRENCY", VT_CY},       {L"SCODE", VT_ERROR},
        {L"VARIANT_BOOL", VT_BOOL}, {L"VARIANT", VT_VARIANT},
        {L"IUnknown", VT_UNKNOWN},  {L"IDispatch", VT_DISPATCH},
        {L"HRESULT", VT_HRESULT},   {L"void", VT_VOID}};
    for (const auto& [text, type] : kTypes)
        if (name == text) {
            vt = type;
            return true;
        }
    return false;
}

// "LONG*" and the like into a type description (VT_PTR entries point into the library's storage).
bool ParseType(std::wstring text, Library& lib, TYPEDESC& out) {
    // Trailing stars and spaces are counted off. With "IDispatch **", stars is 2; the interface
    // uses one of them, leaving one VT_PTR level over VT_DISPATCH.
    text = Trim(text);
    int stars = 0;
    while (!text.empty() && (text.back() == L'*' || text.back() == L' ')) {
        stars += text.back() == L'*';
        text.pop_back();
    }
    VARTYPE vt;
    if (!BaseType(text, vt))
        return false;
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (stars == 0)
            return false; // an interface is passed by pointer
        --stars;
    }
    if (vt == VT_VOID && stars != 0)
        return false;
    TYPEDESC desc{};
    desc.vt = vt;
    // Each star wraps the current description: a copy goes into pointed, and a VT_PTR pointing at
    // that copy replaces it. "LONG**" becomes VT_PTR to VT_PTR to VT_I4.
    for (int i = 0; i < stars; ++i) {
        lib.pointed.push_back(desc);
        desc = TYPEDESC{};
        desc.lptdesc = &lib.pointed.back();
        desc.vt = VT_PTR;
    }
    out = desc;
    return true;
}

// Splits at commas outside brackets.
std::vector<std::wstring> SplitParameters(const std::wstring& text) {
    // depth counts square brackets, so the commas in "[in, out]" do not split a parameter. Empty
    // text gives no parts, but "a," gives a trailing empty part, which ParseMethod rejects.
    std::vector<std::wstring> parts;
    std::wstring part;
    int depth = 0;
    for (wchar_t c : text) {
        if (c == L'[')
            ++depth;
        else if (c == L']')
            --depth;
        if (c == L',' && depth == 0) {
            parts.push_back(Trim(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!Trim(part).empty() || !parts.empty())
        parts.push_back(Trim(part));
    return parts;
}

// "[in, out] VARIANT* name"
bool ParseParameter(const std::wstring& text, Library& lib, Function& f) {
    // Bracketed attributes are comma-separated, and any unknown one fails the parse. Without
    // brackets a parameter is input only.
    USHORT flags = 0;
    std::wstring rest = text;
    if (!rest.empty() && rest[0] == L'[') {
        const auto close = rest.find(L']');
        if (close == std::wstring::npos)
            return false;
        std::wistringstream attributes(rest.substr(1, close - 1));
        std::wstring attribute;
        while (std::getline(attributes, attribute, L',')) {
            attribute = Trim(attribute);
            if (attribute == L"in")
                flags |= PARAMFLAG_FIN;
            else if (attribute == L"out")
                flags |= PARAMFLAG_FOUT;
            else if (attribute == L"retval")
                flags |= PARAMFLAG_FRETVAL;
            else if (attribute == L"lcid")
                flags |= PARAMFLAG_FLCID;
            else if (attribute == L"optional")
                flags |= PARAMFLAG_FOPT;
            else
                return false;
        }
        rest = Trim(rest.substr(close + 1));
    } else {
        flags = PARAMFLAG_FIN;
    }
    // The name follows the last space or star, and the type keeps everything up to it, including
    // that star: "VARIANT* v" gives type "VARIANT*" and name "v".
    const auto space = rest.find_last_of(L" *");
    if (space == std::wstring::npos || space + 1 >= rest.size())
        return false;
    ELEMDESC elem{};
    if (!ParseType(rest.substr(0, space + 1), lib, elem.tdesc))
        return false;
    if ((flags & PARAMFLAG_FOUT) && elem.tdesc.vt != VT_PTR)
        return false; // an output is written through a pointer
    if ((flags & PARAMFLAG_FRETVAL) && !(flags & PARAMFLAG_FOUT))
        return false;
    elem.paramdesc.wParamFlags = flags;
    f.params.push_back(elem);
    f.paramNames.push_back(Trim(rest.substr(space + 1)));
    return true;
}

// "method <dispid> <ReturnType> <Name>(<parameters>) ["help"]"
bool ParseMethod(std::wistringstream& words, Library& lib, Described& itf) {
    // The help text is taken off first, so parentheses or quotes inside it do not disturb the
    // signature.
    std::wstring rest;
    std::getline(words, rest);
    rest = Trim(rest);
    Function f;
    f.help = TakeQuoted(rest);
    std::wistringstream head(rest);
    std::wstring id, result;
    if (!(head >> id >> result))
        return false;
    try {
        std::size_t used = 0;
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. used must cover the whole
        // word, so "12abc" fails, and an out-of-range value throws and fails too.
        f.id = static_cast<MEMBERID>(std::stol(id, &used, 0));
        if (used != id.size())
            return false;
    } catch (...) {
        return false;
    }
    std::wstring signature;
    std::getline(head, signature);
    signature = Trim(signature);
    const auto open = signature.find(L'(');
    if (open == std::wstring::npos || signature.back() != L')')
        return false;
    f.name = Trim(signature.substr(0, open));
    if (f.name.empty() || !ParseType(result, lib, f.result.tdesc))
        return false;
    // The text between the parentheses; "()" gives an empty string and so no parameters.
    for (const std::wstring& param : SplitParameters(signature.substr(open + 1, signature.size() - open - 2)))
        if (param.empty() || !ParseParameter(param, lib, f))
            return false;
    // Only the interface's own functions are checked for a clash; an id repeated from a base is
    // accepted.
    for (const Function& other : itf.functions)
        if (other.id == f.id)
            return false;
    itf.functions.push_back(std::move(f));
    return true;
}

// Reads the library's text; false when it is not well formed.
bool Parse(const std::wstring& text, Library& lib) {
    // Line by line: blank lines and lines starting with # are skipped, "method" lines attach to
    // the last interface read, and every other line is "<kind> <guid> ...". The library line may
    // appear anywhere but must appear.
    std::wistringstream lines(text);
    std::wstring line;
    bool haveLibrary = false;
    while (std::getline(lines, line)) {
        std::wistringstream words(line);
        std::wstring kind;
        if (!(words >> kind) || kind[0] == L'#')
            continue;
        if (kind == L"method") {
            if (lib.interfaces.empty() || !ParseMethod(words, lib, lib.interfaces.back()))
                return false;
            continue;
        }
        std::wstring guid;
        if (!(words >> guid))
            return false;
        GUID id{};
        // The GUID text must parse with CLSIDFromString, which takes the braced form.
        if (FAILED(CLSIDFromString(guid.c_str(), &id)))
            return false;
        std::wstring rest;
        std::getline(words, rest);
        rest = Trim(rest);
        const std::wstring help = TakeQuoted(rest);
        std::wistringstream more(rest);
        if (kind == L"library") {
            std::wstring version;
            // A library line needs a "major.minor" version in decimal and a quoted help string;
            // each number is cut to a WORD.
            if (!(more >> version) || !help.size())
                return false;
            const size_t dot = version.find(L'.');
            if (dot == std::wstring::npos)
                return false;
            try {
                lib.attr.wMajorVerNum = static_cast<WORD>(std::stoul(version.substr(0, dot)));
                lib.attr.wMinorVerNum = static_cast<WORD>(std::stoul(version.substr(dot + 1)));
            } catch (...) {
                return false;
            }
            lib.attr.guid = id;
            lib.attr.lcid = 0;
            lib.attr.syskind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
            lib.attr.wLibFlags = 0;
            lib.help = help;
            haveLibrary = true;
        } else if (kind == L"interface" || kind == L"dispinterface") {
            Described itf;
            itf.iid = id;
            itf.help = help;
            if (!(more >> itf.name))
                return false;
            // A dispinterface takes no modifiers; for an interface, "dual", "oleautomation" and ":
            // Base" may follow its name, and the last kind word given wins.
            itf.kind = kind == L"dispinterface" ? Kind::Dispatch : Kind::Dual;
            std::wstring word;
            while (more >> word) {
                if (kind == L"interface" && word == L"dual")
                    itf.kind = Kind::Dual;
                else if (kind == L"interface" && word == L"oleautomation")
                    itf.kind = Kind::OleAutomation;
                else if (kind == L"interface" && word == L":" && (more >> itf.base))
                    continue;
                else
                    return false;
            }
            lib.interfaces.push_back(std::move(itf));
        } else {
            return false;
        }
    }
    if (!haveLibrary)
        return false;
    // Bases and vtable slots.
    for (size_t i = 0; i < lib.interfaces.size(); ++i) {
        // Interfaces are resolved in order, so each base already has its baseSlots set when a
        // derived interface reads it.
        Described& itf = lib.interfaces[i];
        // The default base is IUnknown for oleautomation and IDispatch otherwise; a dispinterface
        // always gets IDispatch, whatever was written.
        if (itf.base.empty())
            itf.base = itf.kind == Kind::OleAutomation ? L"IUnknown" : L"IDispatch";
        if (itf.kind == Kind::Dispatch)
            itf.base = L"IDispatch";
        if (itf.base == L"IUnknown") {
            itf.baseSlots = kUnknownSlots;
        } else if (itf.base == L"IDispatch") {
            itf.baseSlots = kDispatchSlots;
        } else {
            // Only earlier interfaces are searched, which also rules out an interface naming
            // itself or a cycle as its base. A dispinterface cannot serve as a base.
            auto found = std::find_if(lib.interfaces.begin(), lib.interfaces.begin() + i,
                                      [&](const Described& other) { return other.name == itf.base; });
            if (found == lib.interfaces.begin() + i || found->kind == Kind::Dispatch)
                return false; // a base comes before the interfaces derived from it
            itf.baseIndex = static_cast<int>(found - lib.interfaces.begin());
            // A base interface with 7 inherited slots and 2 functions gives 9, so the derived
            // interface's first function sits in slot 9.
            itf.baseSlots = static_cast<WORD>(found->baseSlots + found->functions.size());
            if (itf.kind == Kind::Dual && found->kind != Kind::Dual)
                return false;
        }
        // An oleautomation chain rooted at IUnknown has fewer than 7 slots, so a dual interface
        // cannot derive from it.
        if (itf.kind == Kind::Dual && itf.baseSlots < kDispatchSlots)
            return false; // a dual interface derives from IDispatch
        for (size_t f = 0; f < itf.functions.size(); ++f)
            itf.functions[f].slot = static_cast<WORD>(itf.baseSlots + f);
        lib.summary.push_back({itf.iid, itf.name, itf.kind == Kind::Dispatch});
    }
    return true;
}

// ---- ITypeLib and ITypeInfo
// ----------------------------------------------------------------------------------

// The two views of an interface: its vtable (TKIND_INTERFACE) and its dispatch side (TKIND_DISPATCH, the
// one a dual interface's GUID names).
enum View : DWORD { kVtable = 0, kDispatch = 1 };

// The href is the interface index times two plus the view; interface 3's dispatch view is 7.
// GetRefTypeInfo decodes it with >> 1 and & 1.
HREFTYPE RefOf(size_t index, View view) {
    return static_cast<HREFTYPE>((index << 1) | view);
}

class TypeLib;

// ReleaseFuncDesc casts the FUNCDESC pointer back to the block, which needs desc to sit at offset
// zero. keep holds the Library alive, because lprgelemdescParam points into its data.
struct FuncDescBlock {
    FUNCDESC desc; // first: the block is handed out as its FUNCDESC
    std::shared_ptr<const Library> keep;
};

HRESULT InvokeFunction(const Function& f, void* instance, WORD wFlags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* argErr);

// One view of one interface of a TypeLib; it holds a reference to that TypeLib and shares its
// parsed Library.
class TypeInfo final : public qvp::ComObjectBase<ITypeInfo> {
public:
    TypeInfo(TypeLib* lib, std::shared_ptr<const Library> data, size_t index, View view);
    ~TypeInfo() override;

    // The TYPEATTR is allocated here and deleted by ReleaseTypeAttr.
    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) override {
        if (!ppTypeAttr)
            return E_INVALIDARG;
        auto* attr = new TYPEATTR{};
        attr->guid = Itf().iid;
        attr->lcid = 0;
        attr->memidConstructor = MEMBERID_NIL;
        attr->memidDestructor = MEMBERID_NIL;
        attr->cbSizeInstance = sizeof(void*);
        attr->typekind = m_view == kVtable ? TKIND_INTERFACE : TKIND_DISPATCH;
        // Only the interface's own functions are counted; base members are reached through
        // GetRefTypeOfImplType and GetRefTypeInfo.
        attr->cFuncs = static_cast<WORD>(Itf().functions.size());
        attr->cImplTypes = 1;
        // The vtable view spans every slot, for example 9 slots times 8 bytes gives 72 on 64-bit;
        // the dispatch view has only IDispatch's 7.
        attr->cbSizeVft = static_cast<WORD>(
            (m_view == kVtable ? Itf().baseSlots + Itf().functions.size() : kDispatchSlots) * sizeof(void*));
        attr->cbAlignment = alignof(void*);
        switch (Itf().kind) {
        case Kind::Dual:
            attr->wTypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
            break;
        case Kind::OleAutomation:
            attr->wTypeFlags = TYPEFLAG_FOLEAUTOMATION;
            break;
        case Kind::Dispatch:
            attr->wTypeFlags = TYPEFLAG_FDISPATCHABLE;
            break;
        }
        attr->wMajorVerNum = m_data->attr.wMajorVerNum;
        attr->wMinorVerNum = m_data->attr.wMinorVerNum;
        *ppTypeAttr = attr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp)
            *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override {
        if (!ppFuncDesc)
            return E_INVALIDARG;
        *ppFuncDesc = nullptr;
        if (index >= Itf().functions.size())
            return TYPE_E_ELEMENTNOTFOUND;
        const Function& f = Itf().functions[index];
        auto* block = new FuncDescBlock{};
        block->keep = m_data;
        FUNCDESC& d = block->desc;
        d.memid = f.id;
        // The parameter descriptions are not copied; they stay valid because the block keeps the
        // Library alive.
        d.lprgelemdescParam = f.params.empty() ? nullptr : const_cast<ELEMDESC*>(f.params.data());
        d.funckind = m_view == kVtable ? FUNC_PUREVIRTUAL : FUNC_DISPATCH;
        d.invkind = INVOKE_FUNC;
        d.callconv = CC_STDCALL;
        d.cParams = static_cast<SHORT>(f.params.size());
        d.cParamsOpt = 0;
        // Byte offset of the function's vtable slot. A dual interface has one in both views; a
        // dispinterface's dispatch view reports 0.
        d.oVft =
            static_cast<SHORT>(m_view == kVtable || Itf().kind == Kind::Dual ? f.slot * sizeof(void*) : 0);
        d.elemdescFunc = f.result;
        *ppFuncDesc = &block->desc;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, struct tagVARDESC** ppVarDesc) override {
        if (ppVarDesc)
            *ppVarDesc = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // Names come out as the member name followed by its parameter names, up to cMaxNames of them.
    // Which members can be found depends on the view, through Find.
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames,
                                       UINT* pcNames) override {
        if (!pcNames || (cMaxNames && !rgBstrNames))
            return E_INVALIDARG;
        *pcNames = 0;
        const Function* f = Find(memid);
        if (!f)
            return TYPE_E_ELEMENTNOTFOUND;
        std::vector<const std::wstring*> names{&f->name};
        for (const std::wstring& p : f->paramNames)
            names.push_back(&p);
        UINT n = 0;
        for (; n < cMaxNames && n < names.size(); ++n)
            rgBstrNames[n] = SysAllocString(names[n]->c_str());
        *pcNames = n;
        return S_OK;
    }
    // Index -1 leads from a dual interface's dispatch view to its vtable view; index 0 is the
    // base. The dispatch view's base is always IDispatch, and the vtable view's is an interface of
    // the library or one of the two outside hrefs.
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override {
        if (!pRefType)
            return E_INVALIDARG;
        // -1: the vtable side of a dual interface's dispatch view.
        if (index == static_cast<UINT>(-1)) {
            if (m_view != kDispatch || Itf().kind != Kind::Dual)
                return TYPE_E_ELEMENTNOTFOUND;
            *pRefType = RefOf(m_index, kVtable);
            return S_OK;
        }
        if (index != 0)
            return TYPE_E_ELEMENTNOTFOUND;
        if (m_view == kDispatch)
            *pRefType = kDispatchRef;
        else if (Itf().baseIndex >= 0)
            *pRefType = RefOf(static_cast<size_t>(Itf().baseIndex), kVtable);
        else
            *pRefType = Itf().baseSlots == kUnknownSlots ? kUnknownRef : kDispatchRef;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override {
        if (!pImplTypeFlags)
            return E_INVALIDARG;
        if (index != 0)
            return TYPE_E_ELEMENTNOTFOUND;
        *pImplTypeFlags = 0;
        return S_OK;
    }
    // The member name is looked up without case through the whole base chain; the other names map
    // to parameter positions. An unknown parameter name keeps MEMBERID_NIL, the rest are still
    // filled in, and DISP_E_UNKNOWNNAME is returned.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override {
        if (!rgszNames || !pMemId || cNames == 0)
            return E_INVALIDARG;
        for (UINT i = 0; i < cNames; ++i)
            pMemId[i] = MEMBERID_NIL;
        const Function* f = FindByName(rgszNames[0]);
        if (!f)
            return DISP_E_UNKNOWNNAME;
        pMemId[0] = f->id;
        HRESULT hr = S_OK;
        for (UINT i = 1; i < cNames; ++i) {
            auto it = std::find_if(f->paramNames.begin(), f->paramNames.end(), [&](const std::wstring& p) {
                return rgszNames[i] && qvp::CompareNoCase(p, rgszNames[i]) == 0;
            });
            if (it == f->paramNames.end())
                hr = DISP_E_UNKNOWNNAME;
            else
                pMemId[i] = static_cast<MEMBERID>(it - f->paramNames.begin());
        }
        return hr;
    }
    // Only DISPATCH_METHOD and DISPATCH_PROPERTYGET reach a vtable call; a call carrying neither
    // flag is answered DISP_E_MEMBERNOTFOUND.
    HRESULT STDMETHODCALLTYPE Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        if (!pvInstance || !pDispParams)
            return E_INVALIDARG;
        if (Itf().kind == Kind::Dispatch) {
            // A dispinterface has no vtable of its own: the object's IDispatch carries the call.
            return static_cast<IDispatch*>(pvInstance)
                ->Invoke(memid, GUID_NULL, 0, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
        }
        const Function* f = Find(memid);
        if (!f)
            return DISP_E_MEMBERNOTFOUND;
        if (!(wFlags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)))
            return DISP_E_MEMBERNOTFOUND;
        return InvokeFunction(*f, pvInstance, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    }
    // MEMBERID_NIL asks about the interface itself; an empty help string comes back as a null
    // BSTR.
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
        const std::wstring* name = &Itf().name;
        const std::wstring* help = &Itf().help;
        if (memid != MEMBERID_NIL) {
            const Function* f = Find(memid);
            if (!f)
                return TYPE_E_ELEMENTNOTFOUND;
            name = &f->name;
            help = &f->help;
        }
        if (pBstrName)
            *pBstrName = SysAllocString(name->c_str());
        if (pBstrDocString)
            *pBstrDocString = help->empty() ? nullptr : SysAllocString(help->c_str());
        if (pdwHelpContext)
            *pdwHelpContext = 0;
        if (pBstrHelpFile)
            *pBstrHelpFile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override {
        return TYPE_E_BADMODULEKIND;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) override {
        if (ppv)
            *ppv = nullptr;
        return TYPE_E_BADMODULEKIND;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID* ppvObj) override {
        if (ppvObj)
            *ppvObj = nullptr;
        return TYPE_E_BADMODULEKIND;
    }
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* pBstrMops) override {
        if (!pBstrMops)
            return E_INVALIDARG;
        *pBstrMops = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
    // Each Release method frees what the matching Get method allocated with new.
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) override {
        delete reinterpret_cast<FuncDescBlock*>(pFuncDesc);
    }
    void STDMETHODCALLTYPE ReleaseVarDesc(struct tagVARDESC*) override {}

    // Hrefs of the bases outside the library.
    static constexpr HREFTYPE kUnknownRef = 0xFFFFFFF0;
    // GetRefTypeInfo tests for these two values before decoding an href made by RefOf.
    static constexpr HREFTYPE kDispatchRef = 0xFFFFFFF1;

private:
    const Described& Itf() const { return m_data->interfaces[m_index]; }
    // A member of the interface or of its bases in the library.
    const Function* Find(MEMBERID memid) const {
        // Walks from this interface up the baseIndex chain until it reaches -1. In the dispatch
        // view only the interface's own functions match; base members are found only in the vtable
        // view.
        for (int i = static_cast<int>(m_index); i >= 0; i = m_data->interfaces[i].baseIndex)
            for (const Function& f : m_data->interfaces[i].functions)
                if (f.id == memid && (i == static_cast<int>(m_index) || m_view == kVtable))
                    return &f;
        return nullptr;
    }
    const Function* FindByName(LPCOLESTR name) const {
        if (!name)
            return nullptr;
        // Unlike Find, this search covers the whole base chain in either view and ignores case.
        for (int i = static_cast<int>(m_index); i >= 0; i = m_data->interfaces[i].baseIndex)
            for (const Function& f : m_data->interfaces[i].functions)
                if (qvp::CompareNoCase(f.name, name) == 0)
                    return &f;
        return nullptr;
    }

    // Keeps the TypeLib alive as long as any TypeInfo from it exists; GetRefTypeInfo and
    // GetContainingTypeLib go through it.
    CComPtr<TypeLib> m_lib;
    std::shared_ptr<const Library> m_data;
    size_t m_index;
    View m_view;
};

class TypeLib final : public qvp::ComObjectBase<ITypeLib, QvTypeLibDescription> {
public:
    explicit TypeLib(std::shared_ptr<const Library> data) : m_data(std::move(data)) {}

    UINT STDMETHODCALLTYPE GetTypeInfoCount() override {
        return static_cast<UINT>(m_data->interfaces.size());
    }
    // An oleautomation interface opens in its vtable view; dual interfaces and dispinterfaces open
    // in the dispatch view, matching what GetTypeInfoType reports.
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
        if (!ppTInfo)
            return E_INVALIDARG;
        *ppTInfo = nullptr;
        if (index >= m_data->interfaces.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *ppTInfo = Info(index, m_data->interfaces[index].kind == Kind::OleAutomation ? kVtable : kDispatch);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
        if (!pTKind)
            return E_INVALIDARG;
        if (index >= m_data->interfaces.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *pTKind = m_data->interfaces[index].kind == Kind::OleAutomation ? TKIND_INTERFACE : TKIND_DISPATCH;
        return S_OK;
    }
    // The first interface with that IID is opened through GetTypeInfo, so a dual interface's GUID
    // gives its dispatch view.
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
        if (!ppTinfo)
            return E_INVALIDARG;
        *ppTinfo = nullptr;
        for (UINT i = 0; i < m_data->interfaces.size(); ++i)
            if (m_data->interfaces[i].iid == guid)
                return GetTypeInfo(i, ppTinfo);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
        if (!ppTLibAttr)
            return E_INVALIDARG;
        *ppTLibAttr = new TLIBATTR(m_data->attr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp)
            *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
        // -1 means the library itself, whose name LoadTypeLib took from the file name.
        if (index < -1 || index >= static_cast<INT>(m_data->interfaces.size()))
            return TYPE_E_ELEMENTNOTFOUND;
        const std::wstring& name = index == -1 ? m_data->name : m_data->interfaces[index].name;
        const std::wstring& help = index == -1 ? m_data->help : m_data->interfaces[index].help;
        if (pBstrName)
            *pBstrName = SysAllocString(name.c_str());
        if (pBstrDocString)
            *pBstrDocString = help.empty() ? nullptr : SysAllocString(help.c_str());
        if (pdwHelpContext)
            *pdwHelpContext = 0;
        if (pBstrHelpFile)
            *pBstrHelpFile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
        if (!szNameBuf || !pfName)
            return E_INVALIDARG;
        *pfName = FALSE;
        for (const Described& itf : m_data->interfaces) {
            // Interface names and function names are compared without case; szNameBuf is not
            // rewritten to the stored casing.
            bool found = qvp::CompareNoCase(itf.name, szNameBuf) == 0;
            for (const Function& f : itf.functions)
                found = found || qvp::CompareNoCase(f.name, szNameBuf) == 0;
            if (found) {
                *pfName = TRUE;
                break;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT* pcFound) override {
        if (pcFound)
            *pcFound = 0;
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }
    const std::vector<QvTypeLibDescription::Interface>& Interfaces() override { return m_data->summary; }

    // Each call makes a new TypeInfo that shares this library's parsed data.
    ITypeInfo* Info(size_t index, View view) { return new TypeInfo(this, m_data, index, view); }

private:
    std::shared_ptr<const Library> m_data;
};

TypeInfo::TypeInfo(TypeLib* lib, std::shared_ptr<const Library> data, size_t index, View view)
    : m_lib(lib), m_data(std::move(data)), m_index(index), m_view(view) {}

TypeInfo::~TypeInfo() = default;

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
    if (!ppTInfo)
        return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (hRefType == kUnknownRef || hRefType == kDispatchRef)
        return TYPE_E_CANTLOADLIBRARY; // the standard OLE library's types are not carried
    // The low bit selects the view. A dispinterface has no vtable view, so asking for one is
    // refused.
    const size_t index = hRefType >> 1;
    if (index >= m_data->interfaces.size() ||
        ((hRefType & 1) == kVtable && m_data->interfaces[index].kind == Kind::Dispatch))
        return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = m_lib->Info(index, static_cast<View>(hRefType & 1));
    return S_OK;
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
    if (ppTLib) {
        *ppTLib = m_lib;
        (*ppTLib)->AddRef();
    }
    if (pIndex)
        *pIndex = static_cast<UINT>(m_index);
    return S_OK;
}

// ---- Late binding
// -------------------------------------------------------------------------------------------

// The arguments of one late-bound call: what each parameter gets, and the temporary values behind them.
struct CallFrame {
    // temps own the coerced values and are cleared by the destructor. actuals are shallow copies
    // or byref wrappers and are never cleared, so nothing is freed twice.
    std::vector<VARIANT> temps;   // coerced inputs and outputs made here (cleared at the end)
    std::vector<VARIANT> actuals; // what DispCallFunc passes
    std::vector<VARTYPE> types;
    std::vector<VARIANTARG*> pointers;
    // The vectors are sized once and never grow, so the addresses in pointers stay valid for the
    // whole call.
    explicit CallFrame(size_t n) : temps(n), actuals(n), types(n), pointers(n) {
        for (size_t i = 0; i < n; ++i) {
            VariantInit(&temps[i]);
            VariantInit(&actuals[i]);
            pointers[i] = &actuals[i];
        }
    }
    ~CallFrame() {
        for (VARIANT& t : temps)
            VariantClear(&t);
    }
};

// Lets a byref argument of the same width pass straight through, for example VT_BYREF|VT_UI4 to a
// LONG* parameter. VT_ERROR counts as four bytes.
bool SameSizeInteger(VARTYPE a, VARTYPE b) {
    auto size = [](VARTYPE vt) -> int {
        switch (vt) {
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return 4;
        case VT_I2:
        case VT_UI2:
            return 2;
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I8:
        case VT_UI8:
            return 8;
        default:
            return 0;
        }
    };
    return a == b || (size(a) != 0 && size(a) == size(b));
}

HRESULT InvokeFunction(const Function& f, void* instance, WORD wFlags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* argErr) {
    (void)wFlags;
    if ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    const size_t n = f.params.size();
    // Which argument each parameter takes: named ones by their position's id, the others from the end of
    // rgvarg (the arguments are written in reverse).
    std::vector<int> source(n, -1);
    size_t expected = 0;
    int retval = -1;
    // The retval and lcid parameters never come from the caller. For (LONG a, lcid, [out, retval]
    // VARIANT* r), expected is 1.
    for (size_t i = 0; i < n; ++i) {
        const USHORT flags = f.params[i].paramdesc.wParamFlags;
        if (flags & PARAMFLAG_FRETVAL)
            retval = static_cast<int>(i);
        else if (!(flags & PARAMFLAG_FLCID))
            ++expected;
    }
    // The count must match exactly, since optional parameters get no defaults.
    if (params->cArgs != expected)
        return DISP_E_BADPARAMCOUNT;
    // A named argument's id is the parameter position that GetIDsOfNames hands out; an id out of
    // range or named twice is refused.
    for (UINT k = 0; k < params->cNamedArgs; ++k) {
        const DISPID id = params->rgdispidNamedArgs[k];
        if (id < 0 || static_cast<size_t>(id) >= n || source[id] != -1)
            return DISP_E_PARAMNOTFOUND;
        source[id] = static_cast<int>(k);
    }
    // Unfilled parameters take arguments left to right from the end of rgvarg: with two positional
    // arguments, parameter 0 gets rgvarg[1] and parameter 1 gets rgvarg[0]. Reaching the named
    // entries means too few positional ones.
    UINT positional = params->cArgs;
    for (size_t i = 0; i < n; ++i) {
        const USHORT flags = f.params[i].paramdesc.wParamFlags;
        if (source[i] != -1 || (flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID)))
            continue;
        if (positional == params->cNamedArgs)
            return DISP_E_PARAMNOTFOUND;
        source[i] = static_cast<int>(--positional);
    }
    CallFrame frame(n);
    // Receives the callee's [out, retval] value, which is later detached into the caller's result.
    CComVariant retvalValue;
    retvalValue.llVal = 0; // an output the callee leaves unwritten frees nothing
    for (size_t i = 0; i < n; ++i) {
        const TYPEDESC& type = f.params[i].tdesc;
        const USHORT flags = f.params[i].paramdesc.wParamFlags;
        VARIANT& actual = frame.actuals[i];
        // The lcid parameter is always passed as 0.
        if (flags & PARAMFLAG_FLCID) {
            frame.types[i] = VT_I4;
            actual.vt = VT_I4;
            actual.lVal = 0;
            continue;
        }
        if (static_cast<int>(i) == retval) {
            // The return value's place: a VARIANT, or the value part of one.
            const VARTYPE pointed = type.lptdesc->vt;
            frame.types[i] = VT_BYREF | pointed;
            actual.vt = VT_BYREF | pointed;
            if (pointed == VT_VARIANT) {
                actual.pvarVal = &retvalValue;
            } else {
                retvalValue.vt = pointed;
                actual.byref = &retvalValue.llVal;
            }
            continue;
        }
        VARIANT& arg = params->rgvarg[source[i]];
        const UINT argIndex = static_cast<UINT>(source[i]);
        // Reports the failing argument by its index in rgvarg, through puArgErr when the caller
        // gave one.
        auto mismatch = [&](HRESULT hr) {
            if (argErr)
                *argErr = argIndex;
            return hr;
        };
        if (type.vt != VT_PTR) {
            frame.types[i] = type.vt;
            if (type.vt == VT_VARIANT) {
                // A VARIANT by value: its contents as given (the callee must not change them).
                if (HRESULT hr = VariantCopyInd(&frame.temps[i], &arg); FAILED(hr))
                    return mismatch(hr);
                actual = frame.temps[i];
                continue;
            }
            // Coercion uses locale 0. An overflow is reported as such; any other failure becomes
            // DISP_E_TYPEMISMATCH.
            HRESULT hr = VariantChangeType(&frame.temps[i], &arg, 0, type.vt);
            if (FAILED(hr))
                return mismatch(hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH);
            actual = frame.temps[i];
            continue;
        }
        const VARTYPE pointed = type.lptdesc->vt;
        frame.types[i] = VT_BYREF | pointed;
        actual.vt = VT_BYREF | pointed;
        // A caller's VT_BYREF|VT_VARIANT is passed through, so the callee's writes reach the
        // caller; an output needs exactly that. An input-only VARIANT* gets a private copy.
        if (pointed == VT_VARIANT) {
            if (arg.vt == (VT_BYREF | VT_VARIANT)) {
                actual.pvarVal = arg.pvarVal;
            } else if (flags & PARAMFLAG_FOUT) {
                return mismatch(DISP_E_TYPEMISMATCH); // an output needs the caller's VARIANT
            } else {
                if (HRESULT hr = VariantCopy(&frame.temps[i], &arg); FAILED(hr))
                    return mismatch(hr);
                actual.pvarVal = &frame.temps[i];
            }
            continue;
        }
        // A same-width integer passed by reference goes straight to the callee; arrays never take
        // this path.
        if ((arg.vt & VT_BYREF) && SameSizeInteger(arg.vt & ~VT_BYREF, pointed) && !(arg.vt & VT_ARRAY)) {
            actual.byref = arg.byref;
            continue;
        }
        // An output of any other type must come as a matching byref, since a converted temporary
        // would not reach the caller.
        if (flags & PARAMFLAG_FOUT)
            return mismatch(DISP_E_TYPEMISMATCH);
        HRESULT hr = VariantChangeType(&frame.temps[i], &arg, 0, pointed);
        if (FAILED(hr))
            return mismatch(DISP_E_TYPEMISMATCH);
        // The temporary's union starts at llVal, so its address serves as a pointer to any of the
        // value types.
        actual.byref = &frame.temps[i].llVal;
    }
    CComVariant returned;
    const VARTYPE resultType = f.result.tdesc.vt;
    // The call goes through the vtable entry at slot * sizeof(void*) bytes, with every parameter,
    // including lcid and retval.
    if (HRESULT hr = DispCallFunc(instance, f.slot * sizeof(void*), CC_STDCALL, resultType,
                                  static_cast<UINT>(n), frame.types.data(), frame.pointers.data(), &returned);
        FAILED(hr))
        return hr;
    // A failing HRESULT becomes DISP_E_EXCEPTION, with the code in scode and the retval value
    // discarded.
    if (resultType == VT_HRESULT && FAILED(returned.lVal)) {
        if (excep) {
            *excep = EXCEPINFO{};
            excep->scode = returned.lVal;
        }
        return DISP_E_EXCEPTION;
    }
    if (!result)
        return S_OK;
    VariantInit(result);
    // A retval parameter takes precedence; otherwise only a return type other than HRESULT or void
    // is handed back.
    if (retval >= 0)
        return retvalValue.Detach(result);
    if (resultType != VT_HRESULT && resultType != VT_VOID)
        return returned.Detach(result);
    return S_OK;
}

// ---- Registration
// ---------------------------------------------------------------------------------------------

std::wstring VersionText(WORD major, WORD minor) {
    // Both numbers are written in hexadecimal, for example 1.10 as "1.a", which is what
    // LoadRegTypeLib's base-16 parsing expects.
    WCHAR text[16] = {};
    swprintf(text, 16, L"%x.%x", major, minor);
    return text;
}

// Creates the key if needed and writes a REG_SZ value, the default one when valueName is null; the
// length includes the terminating null.
LSTATUS SetDefault(HKEY parent, const std::wstring& subkey, const std::wstring& value,
                   const wchar_t* valueName = nullptr) {
    CRegKey key;
    if (LSTATUS status = key.Create(parent, subkey.c_str(), nullptr, 0, KEY_WRITE); status != ERROR_SUCCESS)
        return status;
    return RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Empty when the value is missing, is not REG_SZ, or does not fit the buffer.
std::wstring ReadDefault(HKEY parent, const std::wstring& subkey) {
    WCHAR value[1024] = {};
    DWORD size = sizeof(value);
    if (RegGetValueW(parent, subkey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return {};
    return value;
}

} // namespace

extern "C" {

HRESULT WINAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
    if (!szFile || !pptlib)
        return E_INVALIDARG;
    *pptlib = nullptr;
    // The library text is resource 1 of type TYPELIB in the module for szFile, read as UTF-8.
    HMODULE module = qvp::ModuleForResources(szFile);
    HRSRC found = module ? FindResourceW(module, MAKEINTRESOURCEW(1), L"TYPELIB") : nullptr;
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (!bytes)
        return TYPE_E_CANTLOADLIBRARY;
    auto data = std::make_shared<Library>();
    std::wstring path = szFile;
    size_t slash = path.find_last_of(L"\\/");
    std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // The name is the file name without its last extension, for example "dir\Foo.dll" gives "Foo";
    // with no dot the whole file name is kept.
    data->name = base.substr(0, base.rfind(L'.'));
    if (!Parse(qvp::utf8::ToWide(std::string_view(bytes, SizeofResource(module, found))), *data))
        return TYPE_E_CANTLOADLIBRARY;
    *pptlib = new TypeLib(std::move(data)); // one reference, the caller's
    return S_OK;
}

HRESULT WINAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID, ITypeLib** pptlib) {
    if (!pptlib)
        return E_INVALIDARG;
    *pptlib = nullptr;
    const std::wstring root = L"TypeLib\\" + qvp::GuidText(rguid);
    CRegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, root.c_str(), KEY_READ) != ERROR_SUCCESS)
        return TYPE_E_LIBNOTREGISTERED;
    // The version asked for, else the highest minor version of that major version.
    std::wstring version;
    int bestMinor = -1;
    // Subkeys are "major.minor" in hexadecimal. An exact match wins even if found later; otherwise
    // the highest minor above the requested one, within the same major, is used. Asking for 1.0
    // with 1.2 and 1.5 registered gives 1.5, and lower minors are never chosen.
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        DWORD length = 64;
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        WCHAR* dot = nullptr;
        const unsigned long major = std::wcstoul(name, &dot, 16);
        // wcstoul leaves dot at the first character it could not parse, which must be the dot.
        if (!dot || *dot != L'.' || major != wVerMajor)
            continue;
        const int minor = static_cast<int>(std::wcstoul(dot + 1, nullptr, 16));
        if (minor == wVerMinor) {
            version = name;
            break;
        }
        if (minor > bestMinor && minor > wVerMinor) {
            bestMinor = minor;
            version = name;
        }
    }
    if (version.empty())
        return TYPE_E_LIBNOTREGISTERED;
    // The path is read from the locale-0 win32 entry, whatever LCID was asked for.
    const std::wstring path = ReadDefault(HKEY_CLASSES_ROOT, root + L"\\" + version + L"\\0\\win32");
    if (path.empty())
        return TYPE_E_LIBNOTREGISTERED;
    return LoadTypeLib(path.c_str(), pptlib);
}

// Only libraries that answer QvTypeLibDescription are accepted, since the interface list comes
// from its summary.
HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    if (!ptlib || !szFullPath)
        return E_INVALIDARG;
    CComPtr<QvTypeLibDescription> description;
    if (FAILED(ptlib->QueryInterface(__uuidof(QvTypeLibDescription), reinterpret_cast<void**>(&description))))
        return E_INVALIDARG;
    // The attributes go back through ReleaseTLibAttr when attr leaves scope, on every return path.
    qvp::LibAttrOwner attr(ptlib);
    if (HRESULT hr = ptlib->GetLibAttr(attr.Put()); FAILED(hr))
        return hr;
    CComBSTR helpString;
    if (HRESULT hr = ptlib->GetDocumentation(-1, nullptr, &helpString, nullptr, nullptr); FAILED(hr))
        return hr;
    const std::wstring libid = qvp::GuidText(attr->guid);
    const std::wstring version = VersionText(attr->wMajorVerNum, attr->wMinorVerNum);
    const std::wstring libKey = L"TypeLib\\" + libid + L"\\" + version;
    // Without szHelpDir, the help directory is the folder of szFullPath, or empty when the path
    // has no backslash.
    std::wstring helpDir = szHelpDir ? szHelpDir : L"";
    if (!szHelpDir) {
        std::wstring path = szFullPath;
        size_t slash = path.find_last_of(L'\\');
        helpDir = slash == std::wstring::npos ? L"" : path.substr(0, slash);
    }
    // The library's keys, then each interface's; the first refusal ends the registration.
    struct Entry {
        std::wstring key;
        std::wstring value;
        const wchar_t* valueName = nullptr;
    };
    std::vector<Entry> entries = {
        {libKey, helpString ? helpString.m_str : L""},
        {libKey + L"\\0\\win32", szFullPath},
        {libKey + L"\\FLAGS", std::to_wstring(attr->wLibFlags)},
        {libKey + L"\\HELPDIR", helpDir},
    };
    for (const auto& itf : description->Interfaces()) {
        const std::wstring key = L"Interface\\" + qvp::GuidText(itf.iid);
        entries.push_back({key, itf.name});
        // A dispinterface gets the dispatch proxy/stub, every other interface the automation one.
        entries.push_back({key + L"\\ProxyStubClsid32",
                           itf.dispatchOnly ? qvp::kDispatchProxyStub : qvp::kAutomationProxyStub});
        entries.push_back({key + L"\\TypeLib", libid});
        // A second value, named Version, under the same TypeLib key that holds the library id.
        entries.push_back({key + L"\\TypeLib", version, L"Version"});
    }
    // Entries are written in order; when one fails, those already written stay.
    for (const Entry& entry : entries)
        if (LSTATUS status = SetDefault(HKEY_CLASSES_ROOT, entry.key, entry.value, entry.valueName);
            status != ERROR_SUCCESS)
            return FromStatus(status);
    return S_OK;
}

// The given version's key must exist. Interfaces naming this library under any version are deleted
// first, then the version key, then the library's key once no version is left.
HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID, SYSKIND) {
    const std::wstring libid = qvp::GuidText(libID);
    const std::wstring libRoot = L"TypeLib\\" + libid;
    const std::wstring libKey = libRoot + L"\\" + VersionText(wVerMajor, wVerMinor);
    if (CRegKey probe; probe.Open(HKEY_CLASSES_ROOT, libKey.c_str(), KEY_READ) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    // The interfaces that name this library.
    if (CRegKey interfaces; interfaces.Open(HKEY_CLASSES_ROOT, L"Interface", KEY_READ) == ERROR_SUCCESS) {
        // Names are gathered first and deleted after the enumeration, because deleting during it
        // would shift the indices.
        std::vector<std::wstring> owned;
        for (DWORD index = 0;; ++index) {
            WCHAR name[256];
            DWORD length = 256;
            if (RegEnumKeyExW(interfaces, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            WCHAR value[64] = {};
            DWORD size = sizeof(value);
            std::wstring typeLibKey = std::wstring(name) + L"\\TypeLib";
            if (RegGetValueW(interfaces, typeLibKey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) ==
                    ERROR_SUCCESS &&
                qvp::CompareNoCase(value, libid) == 0)
                owned.push_back(name);
        }
        for (const std::wstring& name : owned)
            RegDeleteTreeW(interfaces, name.c_str());
    }
    // The deletion of the version key decides the result; removing the interfaces and the empty
    // root does not affect it.
    LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, libKey.c_str());
    // The library's key goes with its last version.
    CRegKey root;
    if (root.Open(HKEY_CLASSES_ROOT, libRoot.c_str(), KEY_READ) != ERROR_SUCCESS)
        return FromStatus(status);
    DWORD subkeys = 0;
    RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr);
    root.Close();
    // The root key is removed only when no version subkey remains.
    if (subkeys == 0)
        RegDeleteKeyW(HKEY_CLASSES_ROOT, libRoot.c_str());
    return FromStatus(status);
}

// Forwards to the type information's own lookup; it fails only on a null ptinfo before forwarding.
HRESULT WINAPI DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
    if (!ptinfo)
        return E_INVALIDARG;
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

// Forwards to ITypeInfo::Invoke, so it follows the same rules as TypeInfo::Invoke when ptinfo
// comes from this library.
HRESULT WINAPI DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                          DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
    if (!ptinfo)
        return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}

} // extern "C"
