// The BIOS's WMI classes in root\wmi: the method class qvqBIntM (methods "qvqBIOSInt<output size>"), its
// input class qvqBDataIn and output class qvqBDataOut, and the SMBIOS tables MSSmBios_RawSMBiosTables. They
// are the WMI front end of the BIOS core (bios/bios_core.cpp).
#include "text/casing.h"
#include "wmi/wmi_store.h"

#include <sim/bios.h>

#include <oleauto.h>

#include <algorithm>
#include <cwchar>
#include <string>

namespace {

using qvp::wmi::Instance;
using qvp::wmi::MethodDef;
using qvp::wmi::Property;
using qvp::wmi::Value;

constexpr const wchar_t* kMethodClass = L"qvqBIntM";
constexpr const wchar_t* kInputClass = L"qvqBDataIn";
constexpr const wchar_t* kOutputClass = L"qvqBDataOut";
constexpr const wchar_t* kMethodPrefix = L"qvqBIOSInt";
constexpr const wchar_t* kInstanceName = L"ACPI\\PNP0C14\\0_0";

// Copies a byte SAFEARRAY element by element from its lower bound to its upper bound. Any other
// variant type, or a null array, gives no bytes. The starting bounds of 0 and -1 keep the loop
// from running if reading the bounds fails.
std::vector<BYTE> Bytes(const Value& v) {
    std::vector<BYTE> bytes;
    const VARIANT& var = v.get();
    if (var.vt != (VT_ARRAY | VT_UI1) || !var.parray)
        return bytes;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(var.parray, 1, &lower);
    SafeArrayGetUBound(var.parray, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
        BYTE b = 0;
        SafeArrayGetElement(var.parray, &i, &b);
        bytes.push_back(b);
    }
    return bytes;
}

// Accepts only VT_I4, VT_UI1 and VT_I2. Any other type, such as an empty value for a missing
// property, returns false and leaves *out unchanged.
bool Int(const Value& v, LONG* out) {
    const VARIANT& var = v.get();
    switch (var.vt) {
    case VT_I4:
        *out = var.lVal;
        return true;
    case VT_UI1:
        *out = var.bVal;
        return true;
    case VT_I2:
        *out = var.iVal;
        return true;
    default:
        return false;
    }
}

// These names are the ones RunMethod reads from the qvqBDataIn object. Every property starts
// empty.
std::vector<Property> InputSchema() {
    return {{L"Sign", CIM_UINT8 | CIM_FLAG_ARRAY, Value()},
            {L"Command", CIM_UINT32, Value()},
            {L"CommandType", CIM_UINT32, Value()},
            {L"Size", CIM_UINT32, Value()},
            {L"qvqBData", CIM_UINT8 | CIM_FLAG_ARRAY, Value()}};
}

// Matches the instance that RunMethod builds for OutData.
std::vector<Property> OutputSchema() {
    return {{L"rwReturnCode", CIM_UINT32, Value()}, {L"Data", CIM_UINT8 | CIM_FLAG_ARRAY, Value()}};
}

// Runs "qvqBIOSInt<size>": reads the qvqBDataIn in "InData", calls the BIOS, answers "OutData".
HRESULT RunMethod(std::uint32_t size, IWbemClassObject* in, std::vector<Property>& out) {
    // Without an input object there is no InData to read.
    if (!in)
        return WBEM_E_INVALID_METHOD_PARAMETERS;
    Value inData = qvp::wmi::PropertyValue(in, L"InData");
    // InData must hold an embedded object, as declared by CIM_OBJECT in Method.
    if (inData.get().vt != VT_UNKNOWN || !inData.get().punkVal)
        return WBEM_E_INVALID_METHOD_PARAMETERS;
    IWbemClassObject* data = nullptr;
    // QueryInterface adds a reference to data. It is released only after every property has been
    // read.
    if (FAILED(inData.get().punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&data))))
        return WBEM_E_INVALID_METHOD_PARAMETERS;
    LONG command = 0, function = 0, inputSize = 0;
    // Command, CommandType and Size are required, and the first missing one ends the check. Sign
    // and qvqBData are optional.
    bool complete = Int(qvp::wmi::PropertyValue(data, L"Command"), &command) &&
                    Int(qvp::wmi::PropertyValue(data, L"CommandType"), &function) &&
                    Int(qvp::wmi::PropertyValue(data, L"Size"), &inputSize);
    std::vector<BYTE> sign = Bytes(qvp::wmi::PropertyValue(data, L"Sign"));
    Value given = qvp::wmi::PropertyValue(data, L"qvqBData");
    // Both an absent qvqBData and an empty array give empty input. dataGiven tells the BIOS which
    // of the two it was.
    bool dataGiven = given.get().vt == (VT_ARRAY | VT_UI1);
    std::vector<BYTE> input = Bytes(given);
    data->Release();
    if (!complete || inputSize < 0)
        return WBEM_E_INVALID_METHOD_PARAMETERS;
    // The input is cut to Size but never padded. For example, 8 bytes with Size 4 keep their first
    // 4, while 2 bytes with Size 4 stay 2.
    input.resize(std::min<size_t>(input.size(), static_cast<size_t>(inputSize)));
    sim::detail::BiosAnswer answer =
        sim::detail::CallBios(sim::BiosFrontEnd::Wmi, static_cast<std::uint32_t>(command),
                              static_cast<std::uint32_t>(function), input, size, sign, dataGiven);
    std::vector<BYTE> bytes = answer.bytes;
    // The answer is zero-padded or cut to BiosWmiDataLength when that is set, else to the method's
    // size. For example, qvqBIOSInt32 with a 5-byte answer returns 32 bytes, the last 27 of them
    // zero.
    bytes.resize(sim::detail::BiosWmiDataLength().value_or(size), 0);
    Instance result{kOutputClass,
                    {{L"rwReturnCode", CIM_UINT32, Value::Int32(static_cast<LONG>(answer.returnCode))},
                     {L"Data", CIM_UINT8 | CIM_FLAG_ARRAY, Value::UInt8Array(bytes)}}};
    IWbemClassObject* outData = qvp::wmi::NewObject(std::move(result));
    // The first OutData property takes ownership of the object, and clearing outData stops it
    // being released. If no property matches, the object is released below.
    for (Property& p : out) {
        if (qvp::CompareNoCase(p.name, L"OutData") != 0)
            continue;
        VARIANT* v = p.value.put();
        v->vt = VT_UNKNOWN;
        v->punkVal = outData;
        outData = nullptr;
    }
    if (outData)
        outData->Release();
    return WBEM_S_NO_ERROR;
}

// The method name is the prefix, matched without regard to case, plus a decimal size. For example,
// "QVQBIOSINT128" runs with size 128 if BiosMethodSizes lists 128. The bare prefix has no digits
// and is rejected.
std::optional<MethodDef> Method(const std::wstring& name) {
    size_t prefix = std::wcslen(kMethodPrefix);
    if (name.size() <= prefix || qvp::CompareNoCase(name.substr(0, prefix), kMethodPrefix) != 0)
        return std::nullopt;
    std::wstring digits = name.substr(prefix);
    // At most 9 digits keeps stoul below 1,000,000,000, which fits in 32 bits.
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
        return std::nullopt;
    auto size = static_cast<std::uint32_t>(std::stoul(digits));
    auto sizes = sim::detail::BiosMethodSizes();
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end())
        return std::nullopt;
    MethodDef def;
    def.in = {{L"InData", CIM_OBJECT, Value()}};
    def.out = {{L"OutData", CIM_OBJECT, Value()}};
    // The captured size becomes the default output length in RunMethod.
    def.run = [size](IWbemClassObject* in, std::vector<Property>& out) { return RunMethod(size, in, out); };
    return def;
}

HRESULT MethodInstances(std::vector<Instance>& out) {
    // When the BIOS reports no method instance, enumeration still succeeds, with no instances.
    if (sim::detail::BiosMethodInstancePresent())
        out.push_back(Instance{kMethodClass,
                               {{L"InstanceName", CIM_STRING, Value::String(kInstanceName)},
                                {L"Active", CIM_BOOLEAN, Value::Bool(true)}}});
    return WBEM_S_NO_ERROR;
}

HRESULT SmBiosInstances(std::vector<Instance>& out) {
    // The tables are read again on every enumeration.
    sim::detail::SmBiosTables t = sim::detail::SmBios();
    out.push_back(Instance{L"MSSmBios_RawSMBiosTables",
                           {{L"InstanceName", CIM_STRING, Value::String(L"SMBiosData")},
                            {L"Active", CIM_BOOLEAN, Value::Bool(true)},
                            {L"Used20CallingMethod", CIM_BOOLEAN, Value::Bool(false)},
                            {L"SmbiosMajorVersion", CIM_UINT8, Value::UInt8(t.major)},
                            {L"SmbiosMinorVersion", CIM_UINT8, Value::UInt8(t.minor)},
                            {L"DmiRevision", CIM_UINT8, Value::UInt8(0)},
                            {L"Size", CIM_UINT32, Value::Int32(static_cast<LONG>(t.size))},
                            {L"SMBiosData", CIM_UINT8 | CIM_FLAG_ARRAY, Value::UInt8Array(t.bytes)}}});
    return WBEM_S_NO_ERROR;
}

// Runs during static initialization and registers four classes in root\wmi. Only qvqBIntM and
// MSSmBios_RawSMBiosTables get instance providers. qvqBDataIn and qvqBDataOut are schemas only.
const bool g_registered = [] {
    qvp::wmi::ClassDef methods{kMethodClass, MethodInstances};
    methods.schema = {{L"InstanceName", CIM_STRING, Value()}, {L"Active", CIM_BOOLEAN, Value()}};
    methods.key = L"InstanceName";
    methods.method = Method;
    qvp::wmi::RegisterClass(L"root\\wmi", std::move(methods));
    qvp::wmi::ClassDef input{kInputClass};
    input.schema = InputSchema();
    qvp::wmi::RegisterClass(L"root\\wmi", std::move(input));
    qvp::wmi::ClassDef output{kOutputClass};
    output.schema = OutputSchema();
    qvp::wmi::RegisterClass(L"root\\wmi", std::move(output));
    qvp::wmi::ClassDef smbios{L"MSSmBios_RawSMBiosTables", SmBiosInstances};
    smbios.key = L"InstanceName";
    qvp::wmi::RegisterClass(L"root\\wmi", std::move(smbios));
    return true;
}();

} // namespace
