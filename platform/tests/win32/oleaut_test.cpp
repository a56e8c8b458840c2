// Automation: BSTR, VARIANT and SAFEARRAY as a Windows program uses them.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <string>

TEST(Bstr, LengthPrefixAndTerminator) {
    BSTR s = SysAllocString(L"abc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 3u * sizeof(OLECHAR));
    EXPECT_EQ(s[3], L'\0');
    // The test expects the four bytes just before the BSTR pointer to hold the byte length without
    // the terminator: "abc" gives 3 × sizeof(OLECHAR), so 6 with two-byte OLECHAR.
    EXPECT_EQ(*reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(s) - 4), 3u * sizeof(OLECHAR));
    SysFreeString(s);
}

TEST(Bstr, EmbeddedNullsAndByteLengths) {
    // The explicit length of 3 runs past the embedded null, so the string keeps all three
    // characters and s[2] is still 'b'.
    BSTR s = SysAllocStringLen(L"a\0b", 3);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[2], L'b');
    SysFreeString(s);
    // With a null source, SysAllocStringLen still reserves four characters and writes a terminator
    // at index 4. The contents of the first four characters are not checked.
    BSTR z = SysAllocStringLen(nullptr, 4); // room only, terminated
    EXPECT_EQ(SysStringLen(z), 4u);
    EXPECT_EQ(z[4], L'\0');
    SysFreeString(z);
    // SysAllocStringByteLen copies narrow bytes unchanged. Three bytes are an odd count, so the
    // character length rounds down: 3 / sizeof(OLECHAR) is 1 when OLECHAR is two bytes.
    BSTR b = SysAllocStringByteLen("xyz", 3);
    EXPECT_EQ(SysStringByteLen(b), 3u);
    EXPECT_EQ(SysStringLen(b), 3u / sizeof(OLECHAR));
    EXPECT_EQ(std::memcmp(b, "xyz", 3), 0);
    SysFreeString(b);
}

// A null BSTR is never returned for "" but is accepted wherever a length is asked for (it measures
// 0). SysFreeString also takes it without complaint.
TEST(Bstr, NullIsDistinctFromEmptyButCountsAsEmpty) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(empty);
    SysFreeString(nullptr);
}

TEST(Bstr, ReAllocReplacesAndMayUseItsOwnText) {
    BSTR s = SysAllocString(L"hello world");
    // The new text is a pointer into the string being replaced. s + 6 skips "hello ", and the test
    // expects "world" to come through intact.
    ASSERT_TRUE(SysReAllocString(&s, s + 6));
    EXPECT_STREQ(s, L"world");
    // Only the first two characters of the longer source are taken, and the new string is
    // terminated after them.
    ASSERT_TRUE(SysReAllocStringLen(&s, L"abcdef", 2));
    EXPECT_STREQ(s, L"ab");
    EXPECT_EQ(SysStringLen(s), 2u);
    // With no BSTR address to write to, reallocation reports failure rather than allocating.
    EXPECT_FALSE(SysReAllocString(nullptr, L"x"));
    SysFreeString(s);
}

namespace {

// Returns a VT_BSTR variant that owns a freshly allocated copy of `s`. Each caller must
// VariantClear it to release that copy.
VARIANT Text(const wchar_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

// An integer (or VT_BOOL) VARIANT; the low bytes of `value` give the integer of the type's size.
VARIANT Int(VARTYPE vt, long long value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    // Writing the full eight-byte llVal sets every byte of the value union, so narrower members
    // read a defined low part. For VT_BOOL the next step overwrites boolVal with -1 or 0, so any
    // nonzero input becomes VARIANT_TRUE.
    v.llVal = value;
    if (vt == VT_BOOL)
        v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

} // namespace

TEST(Variant, ClearFreesAndResets) {
    VARIANT v = Text(L"x");
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    // VariantClear inspects vt before freeing anything, so a value outside the known types is
    // rejected with DISP_E_BADVARTYPE.
    v.vt = 0x7F; // not a type
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
}

TEST(Variant, CopyDuplicatesTextAndArrays) {
    VARIANT src = Text(L"abc"), dst;
    VariantInit(&dst);
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    // A distinct pointer shows the text was duplicated, not shared. That is why dst still reads
    // "abc" after src is cleared below.
    EXPECT_NE(dst.bstrVal, src.bstrVal);
    EXPECT_STREQ(dst.bstrVal, L"abc");
    VariantClear(&src);
    EXPECT_STREQ(dst.bstrVal, L"abc");

    VARIANT arr;
    VariantInit(&arr);
    arr.vt = VT_ARRAY | VT_UI1;
    arr.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
    // dst still holds the copied text at this point, and VariantCopy replaces it with the array
    // copy.
    ASSERT_EQ(VariantCopy(&dst, &arr), S_OK);
    EXPECT_EQ(dst.vt, VT_ARRAY | VT_UI1);
    EXPECT_NE(dst.parray, arr.parray);
    EXPECT_EQ(dst.parray->rgsabound[0].cElements, 2u);
    VariantClear(&arr);
    VariantClear(&dst);
}

// One row of the VariantChangeType table. `make` builds a fresh source each run, because a
// BSTR-holding VARIANT cannot be a shared constant. When `hr` is a success, `number` or `text` is
// checked depending on whether `to` is VT_BSTR.
struct ChangeCase {
    const char* what;
    VARIANT (*make)();
    VARTYPE to;
    USHORT flags;
    HRESULT hr;
    long long number;    // expected number (integer targets, VT_BOOL)
    const wchar_t* text; // expected text (VT_BSTR target)
};

// A case prints, and is named, by what it converts.
static void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.what;
}

// gtest names may contain only letters, digits and underscores, so every other character becomes
// '_'. For example, "I4 to I2" becomes "I4_to_I2". Two descriptions differing only in punctuation
// would collide.
static std::string ChangeCaseName(const ::testing::TestParamInfo<ChangeCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class VariantChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(VariantChange, Converts) {
    const ChangeCase& c = GetParam();
    // The source is built anew for every parameter, so clearing it at the end never touches
    // another case's data.
    VARIANT src = c.make(), dst;
    VariantInit(&dst);
    ASSERT_EQ(VariantChangeType(&dst, &src, c.flags, c.to), c.hr) << c.what;
    if (SUCCEEDED(c.hr)) {
        EXPECT_EQ(dst.vt, c.to) << c.what;
        // The union member read must match the size of the target type. VT_UI4 and VT_UINT go
        // through ulVal with the expectation cast to ULONG, so 0xFFFFFFFF stored in a long long
        // compares equal. VT_I4 and VT_INT fall to the default and read lVal.
        switch (c.to) {
        case VT_BSTR:
            EXPECT_STREQ(dst.bstrVal, c.text) << c.what;
            break;
        case VT_I1:
            // cVal is signed, so "UI1 above I1" reads 200 back as 200 - 256 = -56.
            EXPECT_EQ(dst.cVal, c.number) << c.what;
            break;
        case VT_UI1:
            EXPECT_EQ(dst.bVal, c.number) << c.what;
            break;
        case VT_I2:
            EXPECT_EQ(dst.iVal, c.number) << c.what;
            break;
        case VT_UI2:
            EXPECT_EQ(dst.uiVal, c.number) << c.what;
            break;
        case VT_UI4:
        case VT_UINT:
            EXPECT_EQ(dst.ulVal, static_cast<ULONG>(c.number)) << c.what;
            break;
        case VT_I8:
        case VT_UI8:
            EXPECT_EQ(dst.llVal, c.number) << c.what;
            break;
        case VT_BOOL:
            // VARIANT_TRUE is -1, which is why "I4 to bool" with 5 and "number text to bool" with
            // "2" both expect -1 here.
            EXPECT_EQ(dst.boolVal, c.number) << c.what;
            break;
        default:
            EXPECT_EQ(dst.lVal, c.number) << c.what;
        }
    } else {
        // A failed conversion is expected to leave the destination empty, not partly written.
        EXPECT_EQ(dst.vt, VT_EMPTY) << c.what;
    }
    VariantClear(&src);
    VariantClear(&dst);
}

// Range checks apply across sizes: 40000 exceeds I2's maximum of 32767, and -1 is below UI1's
// minimum. Same-size signed/unsigned pairs reinterpret the bits, so UI4 0x80000000 becomes I4
// -2147483648. Text parsing tolerates surrounding spaces but rejects "12z" and "". Booleans become
// -1 and 0, or "True"/"False" with VARIANT_ALPHABOOL. VT_EMPTY yields 0 or "", whereas VT_NULL is
// a type mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantChange,
    ::testing::Values(
        ChangeCase{"I4 to I2", [] { return Int(VT_I4, -1234); }, VT_I2, 0, S_OK, -1234, nullptr},
        ChangeCase{"I4 too big for I2", [] { return Int(VT_I4, 40000); }, VT_I2, 0, DISP_E_OVERFLOW, 0, nullptr},
        ChangeCase{"I4 to UI1", [] { return Int(VT_I4, 255); }, VT_UI1, 0, S_OK, 255, nullptr},
        ChangeCase{"negative to UI1", [] { return Int(VT_I4, -1); }, VT_UI1, 0, DISP_E_OVERFLOW, 0, nullptr},
        ChangeCase{"UI4 too big for I2", [] { return Int(VT_UI4, 0x8000); }, VT_I2, 0, DISP_E_OVERFLOW, 0, nullptr},
        // Between signed and unsigned of one size the bits carry over without an overflow check.
        ChangeCase{"UI4 above I4", [] { return Int(VT_UI4, 0x80000000u); }, VT_I4, 0, S_OK, -0x7FFFFFFFll - 1, nullptr},
        ChangeCase{"negative I4 to UI4", [] { return Int(VT_I4, -1); }, VT_UI4, 0, S_OK, 0xFFFFFFFFll, nullptr},
        ChangeCase{"negative INT to UINT", [] { return Int(VT_INT, -2); }, VT_UINT, 0, S_OK, 0xFFFFFFFEll, nullptr},
        ChangeCase{"UI1 above I1", [] { return Int(VT_UI1, 200); }, VT_I1, 0, S_OK, -56, nullptr},
        ChangeCase{"negative I1 to UI1", [] { return Int(VT_I1, -1); }, VT_UI1, 0, S_OK, 255, nullptr},
        ChangeCase{"UI2 above I2", [] { return Int(VT_UI2, 0x8000); }, VT_I2, 0, S_OK, -32768, nullptr},
        ChangeCase{"negative I2 to UI2", [] { return Int(VT_I2, -1); }, VT_UI2, 0, S_OK, 0xFFFF, nullptr},
        ChangeCase{"UI8 above I8", [] { return Int(VT_UI8, -1); }, VT_I8, 0, S_OK, -1, nullptr},
        ChangeCase{"I4 to text", [] { return Int(VT_I4, -42); }, VT_BSTR, 0, S_OK, 0, L"-42"},
        ChangeCase{"true to text", [] { return Int(VT_BOOL, 1); }, VT_BSTR, 0, S_OK, 0, L"-1"},
        ChangeCase{"false to text", [] { return Int(VT_BOOL, 0); }, VT_BSTR, 0, S_OK, 0, L"0"},
        ChangeCase{"true as word", [] { return Int(VT_BOOL, 1); }, VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, L"True"},
        ChangeCase{"false as word", [] { return Int(VT_BOOL, 0); }, VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, L"False"},
        ChangeCase{"text to I4", [] { return Text(L" 123 "); }, VT_I4, 0, S_OK, 123, nullptr},
        ChangeCase{"negative text to I4", [] { return Text(L"-7"); }, VT_I4, 0, S_OK, -7, nullptr},
        ChangeCase{"bad text", [] { return Text(L"12z"); }, VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        ChangeCase{"empty text", [] { return Text(L""); }, VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        ChangeCase{"text too big for UI1", [] { return Text(L"256"); }, VT_UI1, 0, DISP_E_OVERFLOW, 0, nullptr},
        ChangeCase{"text to UI4", [] { return Text(L"4294967295"); }, VT_UI4, 0, S_OK, 0xFFFFFFFFll, nullptr},
        ChangeCase{"True to bool", [] { return Text(L"True"); }, VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
        ChangeCase{"false to bool", [] { return Text(L"false"); }, VT_BOOL, 0, S_OK, VARIANT_FALSE, nullptr},
        ChangeCase{"number text to bool", [] { return Text(L"2"); }, VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
        ChangeCase{"word to bool", [] { return Text(L"on"); }, VT_BOOL, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        ChangeCase{"I4 to bool", [] { return Int(VT_I4, 5); }, VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
        ChangeCase{"bool to I4", [] { return Int(VT_BOOL, 1); }, VT_I4, 0, S_OK, -1, nullptr},
        ChangeCase{"empty to I4", [] { VARIANT v; VariantInit(&v); return v; }, VT_I4, 0, S_OK, 0, nullptr},
        ChangeCase{"empty to text", [] { VARIANT v; VariantInit(&v); return v; }, VT_BSTR, 0, S_OK, 0, L""},
        ChangeCase{"null to I4", [] { VARIANT v; VariantInit(&v); v.vt = VT_NULL; return v; }, VT_I4, 0,
                   DISP_E_TYPEMISMATCH, 0, nullptr},
        ChangeCase{"null to text", [] { VARIANT v; VariantInit(&v); v.vt = VT_NULL; return v; }, VT_BSTR, 0,
                   DISP_E_TYPEMISMATCH, 0, nullptr}),
    ChangeCaseName);

TEST(Variant, ChangeTypeInPlace) {
    VARIANT v = Text(L"17");
    // Source and destination may be the same variant. Afterwards it holds a plain integer, so no
    // VariantClear is needed.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 17);
}

// The array path treats the BSTR as raw bytes, not characters, which is why the odd length and the
// embedded null must both survive the round trip.
TEST(Variant, ChangeTypeOfArrays) {
    // A byte vector becomes a BSTR holding its bytes (an odd count included), and back.
    VARIANT arr, text, back;
    VariantInit(&arr);
    VariantInit(&text);
    VariantInit(&back);
    arr.vt = VT_ARRAY | VT_UI1;
    arr.parray = SafeArrayCreateVector(VT_UI1, 0, 5);
    std::memcpy(arr.parray->pvData, "ab\0cd", 5);
    ASSERT_EQ(VariantChangeType(&text, &arr, 0, VT_BSTR), S_OK);
    EXPECT_EQ(text.vt, VT_BSTR);
    // The byte length, not the character length, matches the five source bytes.
    EXPECT_EQ(SysStringByteLen(text.bstrVal), 5u);
    EXPECT_EQ(std::memcmp(text.bstrVal, "ab\0cd", 5), 0);
    // Converting back yields a one-dimensional, zero-based byte array with exactly the BSTR's byte
    // count.
    ASSERT_EQ(VariantChangeType(&back, &text, 0, VT_ARRAY | VT_UI1), S_OK);
    EXPECT_EQ(back.vt, VT_ARRAY | VT_UI1);
    ASSERT_EQ(SafeArrayGetDim(back.parray), 1u);
    EXPECT_EQ(back.parray->rgsabound[0].lLbound, 0);
    ASSERT_EQ(back.parray->rgsabound[0].cElements, 5u);
    EXPECT_EQ(std::memcmp(back.parray->pvData, "ab\0cd", 5), 0);
    VariantClear(&back);

    VARIANT wide = Text(L"AB");
    ASSERT_EQ(VariantChangeType(&back, &wide, 0, VT_ARRAY | VT_UI1), S_OK);
    // A two-character text gives 2 × sizeof(OLECHAR) bytes, so four elements holding the UTF-16
    // code units when OLECHAR is two bytes.
    ASSERT_EQ(back.parray->rgsabound[0].cElements, 2 * sizeof(OLECHAR));
    EXPECT_EQ(std::memcmp(back.parray->pvData, L"AB", 2 * sizeof(OLECHAR)), 0);
    VariantClear(&back);

    // Other arrays convert only to their own type.
    VARIANT shorts, dst;
    VariantInit(&shorts);
    VariantInit(&dst);
    shorts.vt = VT_ARRAY | VT_I2;
    shorts.parray = SafeArrayCreateVector(VT_I2, 0, 1);
    // Each of the next four pairs crosses between a non-byte array and text, or between arrays of
    // different element types, or from an array to a scalar. All are expected to fail with
    // DISP_E_TYPEMISMATCH.
    EXPECT_EQ(VariantChangeType(&dst, &shorts, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&dst, &wide, 0, VT_ARRAY | VT_I2), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&dst, &arr, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&dst, &arr, 0, VT_ARRAY | VT_I2), DISP_E_TYPEMISMATCH);
    // Converting to its own array type succeeds and produces a separate copy, not a shared
    // pointer.
    ASSERT_EQ(VariantChangeType(&dst, &shorts, 0, VT_ARRAY | VT_I2), S_OK);
    EXPECT_NE(dst.parray, shorts.parray);
    for (VARIANT* v : {&arr, &text, &wide, &shorts, &dst})
        VariantClear(v);
}

TEST(Variant, CompareTexts) {
    struct {
        const wchar_t* a;
        const wchar_t* b;
        ULONG flags;
        HRESULT expected;
    } cases[] = {
        {L"abc", L"abc", 0, VARCMP_EQ},
        {L"abc", L"ABC", NORM_IGNORECASE, VARCMP_EQ},
        {L"abc", L"abd", 0, VARCMP_LT},
        {L"b", L"a", 0, VARCMP_GT},
        {L"Wireless", L"wireless", NORM_IGNORECASE, VARCMP_EQ},
        {L"ab", L"abc", 0, VARCMP_LT},
    };
    for (const auto& c : cases) {
        VARIANT a = Text(c.a), b = Text(c.b);
        // On failure the case is identified by the address of its first string.
        EXPECT_EQ(VarCmp(&a, &b, LOCALE_SYSTEM_DEFAULT, c.flags), c.expected)
            << static_cast<const void*>(c.a);
        VariantClear(&a);
        VariantClear(&b);
    }
    VARIANT a = Text(L"x"), n;
    VariantInit(&n);
    n.vt = VT_NULL;
    // Comparing against VT_NULL is not an error. It returns the distinct VARCMP_NULL result.
    EXPECT_EQ(VarCmp(&a, &n, LOCALE_SYSTEM_DEFAULT, 0), VARCMP_NULL);
    VariantClear(&a);
    // Two null BSTRs compare equal, consistent with null counting as empty text.
    EXPECT_EQ(VarBstrCmp(nullptr, nullptr, LOCALE_SYSTEM_DEFAULT, 0), VARCMP_EQ);
}

TEST(Variant, CompareNumbers) {
    VARIANT a = Int(VT_I4, 5), b = Int(VT_I4, 7), c = Int(VT_I4, 5);
    EXPECT_EQ(VarCmp(&a, &b, LOCALE_SYSTEM_DEFAULT, 0), VARCMP_LT);
    EXPECT_EQ(VarCmp(&b, &a, LOCALE_SYSTEM_DEFAULT, 0), VARCMP_GT);
    EXPECT_EQ(VarCmp(&a, &c, LOCALE_SYSTEM_DEFAULT, 0), VARCMP_EQ);
}

TEST(Variant, CompareArraysFails) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_ARRAY | VT_UI1;
    a.parray = SafeArrayCreateVector(VT_UI1, 0, 1);
    // Only failure is required here, whatever HRESULT is returned, even when an array is compared
    // with itself.
    EXPECT_TRUE(FAILED(VarCmp(&a, &a, LOCALE_SYSTEM_DEFAULT, 0)));
    VariantClear(&a);
}

TEST(SafeArray, VectorOfBytes) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 4);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(sa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(sa), 1u);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);
    // Fills elements 0..3 with 0x10..0x13, so element 2 must read back 0x12 below.
    for (LONG i = 0; i < 4; ++i) {
        BYTE b = static_cast<BYTE>(0x10 + i);
        ASSERT_EQ(SafeArrayPutElement(sa, &i, &b), S_OK);
    }
    LONG lo = -1, hi = -1;
    // Dimensions are numbered from 1. A one-dimensional array therefore rejects both 2 and 0 with
    // DISP_E_BADINDEX.
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 3);
    EXPECT_EQ(SafeArrayGetLBound(sa, 2, &lo), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(sa, 0, &hi), DISP_E_BADINDEX);
    // With lower bound 0 and 4 elements the last index is 3, so 4 is one past the end and -1 is
    // one before the start.
    LONG bad = 4;
    BYTE b = 0;
    EXPECT_EQ(SafeArrayGetElement(sa, &bad, &b), DISP_E_BADINDEX);
    bad = -1;
    EXPECT_EQ(SafeArrayPutElement(sa, &bad, &b), DISP_E_BADINDEX);
    LONG two = 2;
    EXPECT_EQ(SafeArrayGetElement(sa, &two, &b), S_OK);
    EXPECT_EQ(b, 0x12);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST(SafeArray, LowerBoundOtherThanZero) {
    // The fields are {element count, lower bound}: 3 elements starting at 1 give indices 1..3.
    // Index 0 lies below the range, and the upper bound is 1 + 3 - 1 = 3.
    SAFEARRAYBOUND bound{3, 1};
    SAFEARRAY* sa = SafeArrayCreate(VT_I4, 1, &bound);
    ASSERT_NE(sa, nullptr);
    LONG idx = 0, value = 9;
    EXPECT_EQ(SafeArrayPutElement(sa, &idx, &value), DISP_E_BADINDEX);
    idx = 3;
    EXPECT_EQ(SafeArrayPutElement(sa, &idx, &value), S_OK);
    LONG hi = 0;
    SafeArrayGetUBound(sa, 1, &hi);
    EXPECT_EQ(hi, 3);
    SafeArrayDestroy(sa);
}

TEST(SafeArray, TwoDimensionsKeepTheirBounds) {
    // Dimension 1 is {2, 0}, giving indices 0..1. Dimension 2 is {5, 10}, giving indices 10..14,
    // so the upper bound is 10 + 5 - 1 = 14.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {5, 10}};
    SAFEARRAY* sa = SafeArrayCreate(VT_I2, 2, bounds);
    ASSERT_NE(sa, nullptr);
    LONG lo = 0, hi = 0;
    SafeArrayGetLBound(sa, 1, &lo);
    SafeArrayGetUBound(sa, 1, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1);
    SafeArrayGetLBound(sa, 2, &lo);
    SafeArrayGetUBound(sa, 2, &hi);
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 14);
    SafeArrayDestroy(sa);
}

TEST(SafeArray, TextElementsAreCopied) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 2);
    BSTR text = SysAllocString(L"Folio.Changed");
    LONG i = 0;
    // For BSTR elements the text itself is passed, not the address of a BSTR. The array stores a
    // copy.
    ASSERT_EQ(SafeArrayPutElement(sa, &i, text), S_OK);
    SysFreeString(text); // the array holds its own copy
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_STREQ(out, L"Folio.Changed");
    SysFreeString(out);
    i = 1;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    // An element never written reads back as a null BSTR.
    EXPECT_EQ(out, nullptr);
    VARTYPE vt;
    SafeArrayGetVartype(sa, &vt);
    EXPECT_EQ(vt, VT_BSTR);
    SAFEARRAY* copy = nullptr;
    // SafeArrayCopy duplicates the strings too, so the copy still reads the text after the
    // original array is destroyed.
    ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
    SafeArrayDestroy(sa);
    i = 0;
    ASSERT_EQ(SafeArrayGetElement(copy, &i, &out), S_OK);
    EXPECT_STREQ(out, L"Folio.Changed");
    SysFreeString(out);
    SafeArrayDestroy(copy);
}

TEST(SafeArray, VariantElements) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT v = Text(L"x"), out;
    LONG i = 0;
    // The array stores its own copy of the variant and its string, so clearing `v` immediately
    // afterwards leaves the element intact.
    ASSERT_EQ(SafeArrayPutElement(sa, &i, &v), S_OK);
    VariantClear(&v);
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_STREQ(out.bstrVal, L"x");
    VariantClear(&out);
    SafeArrayDestroy(sa);
}

TEST(SafeArray, LockedArrayIsNotDestroyed) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 3);
    void* data = nullptr;
    // Access locks the array. While locked, Destroy refuses with DISP_E_ARRAYISLOCKED, and the
    // array stays usable.
    ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    ASSERT_NE(data, nullptr);
    static_cast<BYTE*>(data)[1] = 0xAB;
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
    // Each access is balanced by exactly one unaccess. A second unaccess without a matching lock
    // gives E_UNEXPECTED.
    EXPECT_EQ(SafeArrayUnaccessData(sa), E_UNEXPECTED);
    LONG i = 1;
    BYTE b = 0;
    // The byte written through the raw data pointer is the same element that GetElement reads at
    // index 1.
    SafeArrayGetElement(sa, &i, &b);
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

// Most calls reject a null array with E_INVALIDARG. Destroy instead treats it as nothing to do,
// GetDim reports zero dimensions, and Create with no bounds returns null.
TEST(SafeArray, NullArguments) {
    LONG i = 0, v = 0;
    VARTYPE vt;
    EXPECT_EQ(SafeArrayGetElement(nullptr, &i, &v), E_INVALIDARG);
    EXPECT_EQ(SafeArrayPutElement(nullptr, &i, &v), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &v), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetVartype(nullptr, &vt), E_INVALIDARG);
    EXPECT_EQ(SafeArrayAccessData(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
    EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, nullptr), nullptr);
}
