// The type-library marshaller: the proxy of an automation interface (dual or oleautomation) between processes
// of the machine, made from the interface's registered type information. Each method's vtable slot is a
// libffi closure that takes copies of the [in] arguments into the callee's process, calls the object's slot
// there with DispCallFunc, and brings [out] and [in,out] values back from the callee's answer.
#include "com/proxy.h"

#include "com/runtime.h"
#include "oleaut/dispcall.h"
#include "oleaut/type_owners.h"
#include "text/guid_text.h"
#include "text/utf8.h"

#include <atlbase.h>
#include <oleauto.h>

#include <sim/machine.h>
#include <sim/registry.h>

#include <atomic>
#include <cstring>
#include <cxxabi.h>
#include <deque>
#include <map>
#include <mutex>
#include <typeinfo>

namespace qvp {
namespace {

// One parameter as the proxy carries it: the value's type (what a pointer points at) and its direction.
struct ParamPlan {
    VARTYPE vt = VT_EMPTY;
    bool pointer = false;
    USHORT flags = 0;
    bool Out() const { return pointer && (flags & PARAMFLAG_FOUT); }
};

struct Layout;

struct MethodPlan {
    Layout* layout = nullptr;
    std::string record; // "Interface::Method"
    MEMBERID id = 0;
    WORD slot = 0;
    std::vector<ParamPlan> params;
    std::vector<ffi_type*> types;
    ffi_cif cif{};
    ffi_closure* closure = nullptr;
};

// What every proxy of one interface shares: its vtable (after the two words that the C++ run time reads
// before a vtable: the offset to the object's top and its type information), the methods' closures and the
// type information.
struct Layout {
    IID iid{};
    bool dispatchSlots = false; // slots 3 to 6 are IDispatch's
    std::vector<void*> table;
    std::deque<MethodPlan> methods;
    // The registered library, read again for GetTypeInfo (the layout holds no object of it).
    GUID libid{};
    WORD major = 1, minor = 0;
    std::deque<std::string> typeNames;
    std::deque<std::unique_ptr<std::type_info>> types;

    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout() {
        for (MethodPlan& m : methods)
            if (m.closure)
                ffi_closure_free(m.closure);
    }
    void* const* Vtable() const { return table.data() + 2; }
};

// A proxy object: its vtable first, as a COM object's.
struct TypeLibProxy {
    void* const* vtable;
    std::atomic<ULONG> refs{1};
    std::shared_ptr<Layout> layout;
    IUnknown* target;
    std::shared_ptr<Channel> channel;

    TypeLibProxy(std::shared_ptr<Layout> layout_, IUnknown* target_, std::shared_ptr<Channel> channel_)
        : vtable(layout_->Vtable()), layout(std::move(layout_)), target(target_),
          channel(std::move(channel_)) {
        ComObjectCreated();
    }
    ~TypeLibProxy() {
        channel->ReleaseTarget(target);
        ComObjectDestroyed();
    }
    IDispatch* TargetDispatch() const { return reinterpret_cast<IDispatch*>(target); }
};

TypeLibProxy* Self(void* self) {
    return static_cast<TypeLibProxy*>(self);
}

// ---- IUnknown and IDispatch slots
// ------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE ProxyQueryInterface(void* self, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    TypeLibProxy* proxy = Self(self);
    if (riid == IID_IUnknown || riid == proxy->layout->iid ||
        (proxy->layout->dispatchSlots && riid == IID_IDispatch)) {
        ++proxy->refs;
        *ppv = self;
        return S_OK;
    }
    return RemoteQueryInterface(proxy->target, riid, proxy->channel, ppv);
}

ULONG STDMETHODCALLTYPE ProxyAddRef(void* self) {
    return ++Self(self)->refs;
}

ULONG STDMETHODCALLTYPE ProxyRelease(void* self) {
    TypeLibProxy* proxy = Self(self);
    const ULONG left = --proxy->refs;
    if (left == 0)
        delete proxy;
    return left;
}

HRESULT STDMETHODCALLTYPE ProxyGetTypeInfoCount(void* self, UINT* pctinfo) {
    return RemoteGetTypeInfoCount(*Self(self)->channel, Self(self)->TargetDispatch(), pctinfo);
}

// The interface's type information is the registered library's, read in the caller's process.
HRESULT STDMETHODCALLTYPE ProxyGetTypeInfo(void* self, UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
    if (!ppTInfo)
        return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0)
        return DISP_E_BADINDEX;
    const Layout& layout = *Self(self)->layout;
    CComPtr<ITypeLib> library;
    if (HRESULT hr = LoadRegTypeLib(layout.libid, layout.major, layout.minor, 0, &library); FAILED(hr))
        return hr;
    return library->GetTypeInfoOfGuid(layout.iid, ppTInfo);
}

HRESULT STDMETHODCALLTYPE ProxyGetIDsOfNames(void* self, REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                             LCID lcid, DISPID* rgDispId) {
    return RemoteGetIDsOfNames(*Self(self)->channel, Self(self)->TargetDispatch(), riid, rgszNames, cNames,
                               lcid, rgDispId);
}

HRESULT STDMETHODCALLTYPE ProxyInvoke(void* self, DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                      DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                      UINT* puArgErr) {
    return RemoteInvoke(*Self(self)->channel, Self(self)->TargetDispatch(), dispIdMember, riid, lcid, wFlags,
                        pDispParams, pVarResult, pExcepInfo, puArgErr);
}

template <class F> void* Slot(F* function) {
    return reinterpret_cast<void*>(function);
}

// ---- Method slots
// ---------------------------------------------------------------------------------------------

ULONG ValueSize(VARTYPE vt) {
    ffi_type* type = FfiTypeOf(vt);
    return type && type != &ffi_type_void ? static_cast<ULONG>(type->size) : 0;
}

// Whether a VARIANT holds only data: interface pointers (and records) do not cross in a VARIANT here.
bool CarriesOnlyData(const VARIANT& value) {
    const VARTYPE base = value.vt & VT_TYPEMASK;
    if (base == VT_UNKNOWN || base == VT_DISPATCH || base == VT_RECORD)
        return false;
    if (value.vt == (VT_BYREF | VT_VARIANT))
        return value.pvarVal && CarriesOnlyData(*value.pvarVal);
    if ((value.vt & VT_ARRAY) && base == VT_VARIANT) {
        const SAFEARRAY* array =
            (value.vt & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
        if (!array)
            return true;
        ULONG count = 1;
        for (USHORT d = 0; d < array->cDims; ++d)
            count *= array->rgsabound[d].cElements;
        const auto* items = static_cast<const VARIANT*>(array->pvData);
        for (ULONG i = 0; i < count; ++i)
            if (!CarriesOnlyData(items[i]))
                return false;
    }
    return true;
}

// What a call takes into the callee's process: one VARIANT per parameter holding the value (its own copy),
// and whether the caller gave a pointer at all.
struct CallState {
    std::vector<VARIANT> stores;
    std::vector<bool> given;
    std::mutex lock;
    bool answered = false; // the callee answered and no longer touches the stores
    HRESULT answer = S_OK;

    explicit CallState(size_t n) : stores(n), given(n, true) {
        for (VARIANT& v : stores)
            std::memset(&v, 0, sizeof v); // VT_EMPTY, and no value an output left unwritten would free
    }
    ~CallState() {
        for (VARIANT& v : stores)
            VariantClear(&v);
    }
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;
};

// Copies a value of type `vt` at `from` into `store` (deep: texts, arrays and VARIANTs are the store's own).
HRESULT CopyIn(VARTYPE vt, const void* from, VARIANT& store) {
    if (vt == VT_VARIANT) {
        const auto* value = static_cast<const VARIANT*>(from);
        if (!CarriesOnlyData(*value))
            return DISP_E_BADVARTYPE;
        return VariantCopyInd(&store, value);
    }
    if (vt == VT_BSTR) {
        BSTR text = *static_cast<const BSTR*>(from);
        store.vt = VT_BSTR;
        store.bstrVal = text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
        return text && !store.bstrVal ? E_OUTOFMEMORY : S_OK;
    }
    const ULONG size = ValueSize(vt);
    if (!size || vt == VT_UNKNOWN || vt == VT_DISPATCH)
        return DISP_E_BADVARTYPE; // interface pointers do not cross here
    store.vt = vt;
    std::memcpy(&store.llVal, from, size);
    return S_OK;
}

// In the callee's process: the object's slot called with the stores, and what goes back made data only.
HRESULT CallInCallee(CallState& state, IUnknown* target, const MethodPlan& plan) {
    const size_t count = plan.params.size();
    std::vector<VARIANT> actuals(count);
    std::vector<VARTYPE> types(count);
    std::vector<VARIANTARG*> pointers(count);
    for (size_t i = 0; i < count; ++i) {
        const ParamPlan& p = plan.params[i];
        VARIANT& store = state.stores[i];
        pointers[i] = &actuals[i];
        if (!p.pointer) {
            types[i] = p.vt;
            actuals[i] = store; // the value itself (a VARIANT by value is the whole store)
        } else {
            types[i] = VT_BYREF | p.vt;
            actuals[i].vt = types[i];
            actuals[i].byref = !state.given[i]      ? nullptr
                               : p.vt == VT_VARIANT ? static_cast<void*>(&store)
                                                    : static_cast<void*>(&store.llVal);
        }
    }
    VARIANT returned;
    VariantInit(&returned);
    HRESULT result = DispCallFunc(target, plan.slot * sizeof(void*), CC_STDCALL, VT_HRESULT,
                                  static_cast<UINT>(count), types.data(), pointers.data(), &returned);
    if (SUCCEEDED(result))
        result = returned.lVal;
    // What goes back holds only data: an interface pointer put into an output stays here.
    for (size_t i = 0; i < count; ++i)
        if (plan.params[i].Out() && plan.params[i].vt == VT_VARIANT && !CarriesOnlyData(state.stores[i])) {
            VariantClear(&state.stores[i]);
            if (SUCCEEDED(result))
                result = DISP_E_BADVARTYPE;
        }
    std::lock_guard guard(state.lock);
    state.answered = true;
    state.answer = result;
    return result;
}

// Takes copies of the [in] and [in, out] values into the call's state and records them; refuses a value that
// cannot cross. Whether the caller gave each pointer is known before (CallState::given).
HRESULT TakeArguments(const MethodPlan& method, void** args, CallState& state, sim::ProxyCall& record) {
    for (size_t i = 0; i < method.params.size(); ++i) {
        const ParamPlan& p = method.params[i];
        const void* from = p.pointer ? *static_cast<void* const*>(args[i]) : args[i];
        if (!from)
            continue;
        if (p.pointer && !(p.flags & PARAMFLAG_FIN) && (p.flags & PARAMFLAG_FOUT)) {
            if (p.vt != VT_VARIANT) {
                if (!ValueSize(p.vt) || p.vt == VT_UNKNOWN || p.vt == VT_DISPATCH)
                    return DISP_E_BADVARTYPE;
                state.stores[i].vt = p.vt;
            }
            continue;
        }
        if (HRESULT hr = CopyIn(p.vt, from, state.stores[i]); FAILED(hr))
            return hr;
        record.arguments.push_back(RecordedArgument(state.stores[i]));
    }
    return S_OK;
}

HRESULT CallMethod(TypeLibProxy* proxy, const MethodPlan& method, void** args) {
    const size_t n = method.params.size();
    auto state = std::make_shared<CallState>(n);
    for (size_t i = 0; i < n; ++i)
        if (method.params[i].pointer)
            state->given[i] = *static_cast<void* const*>(args[i]) != nullptr;
    sim::ProxyCall record;
    record.method = method.record;
    record.dispid = method.id;
    // A call whose arguments cannot cross is refused before it goes; its outputs are emptied below as those
    // of any call without an answer.
    HRESULT hr = TakeArguments(method, args, *state, record);
    if (SUCCEEDED(hr)) {
        IUnknown* target = proxy->target;
        const MethodPlan* plan = &method; // lives while its layout does
        hr = proxy->channel->Call(std::move(record), [state, target, layout = proxy->layout, plan] {
            return CallInCallee(*state, target, *plan);
        });
    }
    bool answered;
    {
        std::lock_guard guard(state->lock);
        answered = state->answered && state->answer == hr;
    }
    for (size_t i = 0; i < n; ++i) {
        const ParamPlan& p = method.params[i];
        if (!p.Out() || !state->given[i])
            continue;
        void* to = *static_cast<void* const*>(args[i]);
        VARIANT& store = state->stores[i];
        const bool inOut = (p.flags & PARAMFLAG_FIN) != 0;
        if (!answered) {
            // An output without an answer is empty; an [in,out] value stays as the caller had it.
            if (inOut)
                continue;
            if (p.vt == VT_VARIANT)
                VariantInit(static_cast<VARIANT*>(to));
            else
                std::memset(to, 0, ValueSize(p.vt));
            continue;
        }
        if (p.vt == VT_VARIANT) {
            auto* out = static_cast<VARIANT*>(to);
            if (inOut)
                VariantClear(out);
            *out = store;
            VariantInit(&store);
        } else if (p.vt == VT_BSTR) {
            auto* out = static_cast<BSTR*>(to);
            if (inOut)
                SysFreeString(*out);
            *out = store.bstrVal;
            store.bstrVal = nullptr;
            store.vt = VT_EMPTY;
        } else {
            std::memcpy(to, &store.llVal, ValueSize(p.vt));
        }
    }
    return hr;
}

void MethodSlot(ffi_cif*, void* ret, void** args, void* user) {
    const auto* method = static_cast<const MethodPlan*>(user);
    auto* proxy = *static_cast<TypeLibProxy**>(args[0]);
    const HRESULT hr = CallMethod(proxy, *method, args + 1);
    *static_cast<ffi_arg*>(ret) = static_cast<ffi_arg>(static_cast<ffi_sarg>(hr));
}

// ---- Building a layout from the type information
// ---------------------------------------------------------------

// A plan of a function's parameters; false when one cannot cross.
bool PlanParameters(const FUNCDESC& desc, MethodPlan& method) {
    if (desc.elemdescFunc.tdesc.vt != VT_HRESULT)
        return false; // an automation method answers an HRESULT
    for (SHORT i = 0; i < desc.cParams; ++i) {
        const ELEMDESC& elem = desc.lprgelemdescParam[i];
        ParamPlan p;
        p.flags = elem.paramdesc.wParamFlags;
        if (elem.tdesc.vt == VT_PTR) {
            if (!elem.tdesc.lptdesc || elem.tdesc.lptdesc->vt == VT_PTR)
                return false;
            p.pointer = true;
            p.vt = elem.tdesc.lptdesc->vt;
        } else {
            p.vt = elem.tdesc.vt;
        }
        if (p.vt != VT_VARIANT && !ValueSize(p.vt))
            return false;
        method.params.push_back(p);
        method.types.push_back(FfiTypeOf(p.pointer ? static_cast<VARTYPE>(VT_BYREF) : p.vt));
    }
    return true;
}

// The C++ type information of the interface and its bases, so that the run time's checks of an object's
// type accept a proxy as an object of the interface's type.
const std::type_info* TypeOf(Layout& layout, ITypeInfo* info, int depth) {
    CComBSTR name;
    if (depth > 16 || FAILED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)))
        return nullptr;
    const std::string text = utf8::FromWide(name ? name.m_str : L"");
    const std::type_info* base = nullptr;
    HREFTYPE ref = 0;
    CComPtr<ITypeInfo> baseInfo;
    if (SUCCEEDED(info->GetRefTypeOfImplType(0, &ref)) && SUCCEEDED(info->GetRefTypeInfo(ref, &baseInfo)))
        base = TypeOf(layout, baseInfo, depth + 1);
    if (!base)
        base = layout.dispatchSlots ? &typeid(IDispatch) : &typeid(IUnknown);
    layout.typeNames.push_back(std::to_string(text.size()) + text);
    layout.types.push_back(std::make_unique<__cxxabiv1::__si_class_type_info>(
        layout.typeNames.back().c_str(), static_cast<const __cxxabiv1::__class_type_info*>(base)));
    return layout.types.back().get();
}

// The vtable side of the interface's type information (a dual interface's GUID names its dispatch side).
HRESULT VtableInfo(ITypeInfo* info, ITypeInfo** vtable, bool& dual) {
    TypeAttrOwner attr(info);
    HRESULT hr = info->GetTypeAttr(attr.Put());
    if (FAILED(hr))
        return hr;
    const TYPEKIND kind = attr->typekind;
    dual = (attr->wTypeFlags & TYPEFLAG_FDUAL) != 0;
    if (kind == TKIND_INTERFACE) {
        info->AddRef();
        *vtable = info;
        return S_OK;
    }
    if (kind != TKIND_DISPATCH || !dual)
        return E_NOINTERFACE;
    HREFTYPE ref = 0;
    hr = info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref);
    return SUCCEEDED(hr) ? info->GetRefTypeInfo(ref, vtable) : hr;
}

// Adds the methods of `info` and its bases in the library to the layout.
bool AddMethods(Layout& layout, ITypeInfo* info, const std::wstring& interfaceName, int depth) {
    if (depth > 16)
        return false;
    HREFTYPE ref = 0;
    CComPtr<ITypeInfo> base;
    if (SUCCEEDED(info->GetRefTypeOfImplType(0, &ref)) && SUCCEEDED(info->GetRefTypeInfo(ref, &base))) {
        CComBSTR baseName;
        base->GetDocumentation(MEMBERID_NIL, &baseName, nullptr, nullptr, nullptr);
        if (!AddMethods(layout, base, baseName ? baseName.m_str : L"", depth + 1))
            return false;
    }
    TypeAttrOwner attr(info);
    if (FAILED(info->GetTypeAttr(attr.Put())))
        return false;
    for (WORD f = 0; f < attr->cFuncs; ++f) {
        FuncDescOwner desc(info);
        if (FAILED(info->GetFuncDesc(f, desc.Put())))
            return false;
        MethodPlan method;
        method.layout = &layout;
        method.id = desc->memid;
        method.slot = static_cast<WORD>(desc->oVft / sizeof(void*));
        CComBSTR name;
        UINT names = 0;
        info->GetNames(desc->memid, &name, 1, &names);
        method.record = utf8::FromWide(interfaceName) + "::" + utf8::FromWide(name ? name.m_str : L"");
        if (!PlanParameters(*desc, method))
            return false;
        layout.methods.push_back(std::move(method));
    }
    return true;
}

std::shared_ptr<Layout> BuildLayout(REFIID iid) {
    const std::wstring key = L"HKCR\\Interface\\" + GuidText(iid) + L"\\TypeLib";
    auto libid = sim::GetRegistryString(key, L"");
    auto version = sim::GetRegistryString(key, L"Version");
    GUID lib{};
    if (!libid || FAILED(CLSIDFromString(libid->c_str(), &lib)))
        return nullptr;
    WORD major = 1, minor = 0;
    if (version) {
        wchar_t* dot = nullptr;
        major = static_cast<WORD>(std::wcstoul(version->c_str(), &dot, 16));
        minor = dot && *dot == L'.' ? static_cast<WORD>(std::wcstoul(dot + 1, nullptr, 16)) : 0;
    }
    CComPtr<ITypeLib> library;
    if (FAILED(LoadRegTypeLib(lib, major, minor, 0, &library)))
        return nullptr;
    CComPtr<ITypeInfo> info;
    if (FAILED(library->GetTypeInfoOfGuid(iid, &info)))
        return nullptr;
    auto layout = std::make_shared<Layout>();
    layout->iid = iid;
    layout->libid = lib;
    layout->major = major;
    layout->minor = minor;
    CComPtr<ITypeInfo> vtable;
    bool dual = false;
    if (FAILED(VtableInfo(info, &vtable, dual)))
        return nullptr;
    CComBSTR name;
    vtable->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    const std::wstring interfaceName = name ? name.m_str : L"";
    WORD slots = 0;
    if (TypeAttrOwner attr(vtable); SUCCEEDED(vtable->GetTypeAttr(attr.Put())))
        slots = static_cast<WORD>(attr->cbSizeVft / sizeof(void*));
    if (slots < 3 || !AddMethods(*layout, vtable, interfaceName, 0))
        return nullptr;
    WORD firstMethod = slots;
    for (const MethodPlan& m : layout->methods) {
        if (m.slot < 3 || m.slot >= slots)
            return nullptr;
        firstMethod = std::min(firstMethod, m.slot);
    }
    layout->dispatchSlots = dual || firstMethod >= 7;
    const std::type_info* type = TypeOf(*layout, vtable, 0);
    if (!type)
        return nullptr;
    // The vtable: the offset to the top and the type information, then the slots.
    layout->table.assign(slots + 2u, nullptr);
    layout->table[1] = const_cast<std::type_info*>(type);
    void** table = layout->table.data() + 2;
    table[0] = Slot(&ProxyQueryInterface);
    table[1] = Slot(&ProxyAddRef);
    table[2] = Slot(&ProxyRelease);
    if (layout->dispatchSlots) {
        table[3] = Slot(&ProxyGetTypeInfoCount);
        table[4] = Slot(&ProxyGetTypeInfo);
        table[5] = Slot(&ProxyGetIDsOfNames);
        table[6] = Slot(&ProxyInvoke);
    }
    ffi_abi abi;
    FfiAbiOf(CC_STDCALL, abi);
    for (MethodPlan& m : layout->methods) {
        m.types.insert(m.types.begin(), &ffi_type_pointer); // the object
        void* code = nullptr;
        m.closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
        if (!m.closure ||
            ffi_prep_cif(&m.cif, abi, static_cast<unsigned>(m.types.size()), &ffi_type_sint32,
                         m.types.data()) != FFI_OK ||
            ffi_prep_closure_loc(m.closure, &m.cif, MethodSlot, &m, code) != FFI_OK)
            return nullptr;
        table[m.slot] = code;
    }
    for (WORD s = 0; s < slots; ++s)
        if (!table[s])
            return nullptr; // a slot no method describes
    return layout;
}

struct Layouts {
    std::mutex lock;
    std::map<IID, std::shared_ptr<Layout>> byIid;
};

Layouts& TheLayouts() {
    static Layouts* layouts = [] {
        auto* made = new Layouts;
        sim::detail::OnMachineReset([made] {
            std::map<IID, std::shared_ptr<Layout>> old;
            {
                std::lock_guard guard(made->lock);
                old.swap(made->byIid);
            }
        });
        return made;
    }();
    return *layouts;
}

const bool g_layoutsReady = (TheLayouts(), true);

} // namespace

ProxyMaker TypeLibraryProxyMaker(REFIID iid) {
    Layouts& layouts = TheLayouts();
    std::shared_ptr<Layout> layout;
    {
        std::lock_guard guard(layouts.lock);
        if (auto it = layouts.byIid.find(iid); it != layouts.byIid.end())
            layout = it->second;
    }
    if (!layout) {
        layout = BuildLayout(iid);
        if (!layout)
            return nullptr;
        std::lock_guard guard(layouts.lock);
        layout = layouts.byIid.emplace(iid, layout).first->second;
    }
    return [layout](IUnknown* target, std::shared_ptr<Channel> channel) {
        return reinterpret_cast<IUnknown*>(new TypeLibProxy(layout, target, std::move(channel)));
    };
}

} // namespace qvp
