// DispCallFunc: a function address or a vtable slot called with arguments given as VARIANTs, as oleaut32
// carries late binding to code.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

namespace {

// Each argument becomes a decimal digit of the result, so a misplaced or truncated argument shows
// up: (4, 5, 6) gives 400 + 50 + 6 = 456.
LONG WINAPI Combine(LONG a, SHORT b, BYTE c) {
    return a * 100 + b * 10 + c;
}

double WINAPI Half(double value) {
    return value / 2;
}

// Count returns nothing, so its effect is visible only through this global, which the test resets
// before the call.
LONG g_calls = 0;
void WINAPI Count(LONG by) {
    g_calls += by;
}

// SysStringLen reads the BSTR's length prefix. The value comes out right only when DispCallFunc
// passes the BSTR pointer itself: "seven" gives 5.
UINT WINAPI Length(BSTR text) {
    return SysStringLen(text);
}

// Add is the first method after IUnknown's three, so it sits in vtable slot 3.
struct ICounter : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Add(LONG by, LONG* total) = 0;
};

// The object lives on the stack and is reached only through its vtable. AddRef and Release count
// nothing, and QueryInterface refuses every interface.
class Counter final : public ICounter {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // A negative amount is still added before E_INVALIDARG is answered, so the test sees both the
    // method's HRESULT and what it wrote through total.
    HRESULT STDMETHODCALLTYPE Add(LONG by, LONG* total) override {
        if (!total)
            return E_POINTER;
        m_total += by;
        *total = m_total;
        return by < 0 ? E_INVALIDARG : S_OK;
    }

private:
    LONG m_total = 0;
};

// VariantInit puts the VARIANT in a defined empty state before the type and value are set.
VARIANT Long(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

} // namespace

TEST(DispCallFunc, CallsAFunctionWithScalarArgumentsAndAnswersItsValue) {
    VARIANT a = Long(4), b, c, result;
    VariantInit(&b);
    b.vt = VT_I2;
    b.iVal = 5;
    VariantInit(&c);
    c.vt = VT_UI1;
    c.bVal = 6;
    // types lists each argument's VARTYPE in call order, and args points at the matching VARIANTs.
    // CC_STDCALL matches the WINAPI convention of Combine.
    VARTYPE types[] = {VT_I4, VT_I2, VT_UI1};
    VARIANTARG* args[] = {&a, &b, &c};
    // With the return type VT_I4, DispCallFunc stores the function's LONG in result.lVal and sets
    // result.vt.
    VariantInit(&result);
    ASSERT_EQ(DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Combine), CC_STDCALL, VT_I4, 3, types, args,
                           &result),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 456);
}

TEST(DispCallFunc, ADoubleGoesInAndComesBack) {
    VARIANT value, result;
    VariantInit(&value);
    value.vt = VT_R8;
    value.dblVal = 5.0;
    VARTYPE types[] = {VT_R8};
    VARIANTARG* args[] = {&value};
    VariantInit(&result);
    ASSERT_EQ(
        DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Half), CC_STDCALL, VT_R8, 1, types, args, &result),
        S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_DOUBLE_EQ(result.dblVal, 2.5);
}

TEST(DispCallFunc, AFunctionWithoutValueLeavesTheResultEmpty) {
    g_calls = 0;
    VARIANT by = Long(3), result;
    VARTYPE types[] = {VT_I4};
    VARIANTARG* args[] = {&by};
    // result starts as VT_I4, so the VT_EMPTY check proves DispCallFunc wrote the result even for
    // a function without a value.
    result.vt = VT_I4;
    ASSERT_EQ(DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Count), CC_STDCALL, VT_EMPTY, 1, types, args,
                           &result),
              S_OK);
    EXPECT_EQ(g_calls, 3);
    EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST(DispCallFunc, ATextIsPassedAsItsBstr) {
    VARIANT text, result;
    VariantInit(&text);
    text.vt = VT_BSTR;
    // The BSTR belongs to text, and VariantClear frees it at the end.
    text.bstrVal = SysAllocString(L"seven");
    VARTYPE types[] = {VT_BSTR};
    VARIANTARG* args[] = {&text};
    VariantInit(&result);
    ASSERT_EQ(DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Length), CC_STDCALL, VT_UI4, 1, types, args,
                           &result),
              S_OK);
    EXPECT_EQ(result.ulVal, 5u);
    VariantClear(&text);
}

TEST(DispCallFunc, CallsTheVtableSlotOfAnObjectWithByReferenceOutputs) {
    Counter counter;
    // The object pointer is DispCallFunc's first argument, and the vtable offset is given in
    // bytes.
    ICounter* object = &counter;
    LONG total = 0;
    VARIANT by = Long(2), out, result;
    VariantInit(&out);
    out.vt = VT_BYREF | VT_I4;
    // With VT_BYREF the pointer plVal itself is passed, so the method's write through total lands
    // in the local variable.
    out.plVal = &total;
    VARTYPE types[] = {VT_I4, VT_BYREF | VT_I4};
    VARIANTARG* args[] = {&by, &out};
    VariantInit(&result);
    // Slot 3: the first method after IUnknown's three. Its HRESULT comes back as an SCODE (VT_ERROR).
    ASSERT_EQ(DispCallFunc(object, 3 * sizeof(void*), CC_STDCALL, VT_ERROR, 2, types, args, &result), S_OK);
    EXPECT_EQ(result.vt, VT_ERROR);
    EXPECT_EQ(result.scode, S_OK);
    EXPECT_EQ(total, 2);
    by.lVal = -1;
    ASSERT_EQ(DispCallFunc(object, 3 * sizeof(void*), CC_STDCALL, VT_ERROR, 2, types, args, &result), S_OK);
    EXPECT_EQ(result.scode, E_INVALIDARG); // the method's own answer is the result, not DispCallFunc's
    EXPECT_EQ(total, 1);
}
