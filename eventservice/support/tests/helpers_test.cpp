// The event service's conversions, text helpers, exception filters, hex dump and lock.
#include "CriticalSectionLock.h"
#include "QvqExceptionFilters.h"
#include "QvqText.h"
#include "QvqVariantArrays.h"

#include <sim/captures.h>

#include "qv_test.h"

#include <vector>

using namespace QVVOSK::Common;

namespace {

class Helpers : public SimTest {};

TEST_F(Helpers, XtodwReadsHexDigitsWithinThirtyTwoBits) {
    struct Case {
        const wchar_t* text;
        HRESULT hr;
        DWORD value; // expected result; 0xDEADBEEF: left untouched
    };
    // Hex digits of either case are read. Leading zeros do not count toward the 32-bit limit, so
    // "0000000012" is 0x12 but nine significant digits fail. An empty text is 0, and a non-hex
    // character fails with the output untouched.
    const Case cases[] = {{L"1A2B", S_OK, 0x1A2B},
                          {L"1e1d", S_OK, 0x1E1D},
                          {L"", S_OK, 0},
                          {L"12z", E_INVALIDARG, 0xDEADBEEF},
                          {L"1z2", E_INVALIDARG, 0xDEADBEEF},
                          {L"100000000", E_INVALIDARG, 0xDEADBEEF},
                          {L"FFFFFFFF", S_OK, 0xFFFFFFFF},
                          {L"0000000012", S_OK, 0x12}};
    for (const auto& c : cases) {
        DWORD value = 0xDEADBEEF;
        // cchMax counts the terminator, so "1A2B" passes 5.
        EXPECT_EQ(xtodw(c.text, wcslen(c.text) + 1, &value), c.hr) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    DWORD value = 7;
    EXPECT_EQ(xtodw(nullptr, 4, &value), E_POINTER);
    EXPECT_EQ(xtodw(L"1", 2, nullptr), E_POINTER);
    // A cchMax of 0x80000000 is refused.
    EXPECT_EQ(xtodw(L"1", 0x80000000u, &value), E_INVALIDARG);
    // A text without its terminator within cchMax.
    EXPECT_EQ(xtodw(L"1234", 2, &value), E_INVALIDARG);
    EXPECT_EQ(value, 7u);
}

// A byte array VARIANT with the given element type, lower bound and contents.
VARIANT MakeArray(VARTYPE type, LONG lower, std::vector<BYTE> bytes, UINT dims = 1) {
    VARIANT v;
    VariantInit(&v);
    // bounds[0] is {count, lower}; the second bound {1, 0} is used only when dims is 2, making a
    // count-by-1 array.
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(bytes.size()), lower}, {1, 0}};
    v.vt = VT_ARRAY | type;
    v.parray = SafeArrayCreate(type, dims, bounds);
    // Only a one-dimensional VT_UI1 array is filled, since other shapes test only their type or
    // shape. SafeArrayPutElement takes indexes from the array's own lower bound, hence lower + i.
    for (LONG i = 0; type == VT_UI1 && dims == 1 && i < static_cast<LONG>(bytes.size()); ++i) {
        LONG index = lower + i;
        SafeArrayPutElement(v.parray, &index, &bytes[static_cast<size_t>(i)]);
    }
    return v;
}

TEST_F(Helpers, VariantArrayToVectorChecksTypeAndDimensions) {
    struct Case {
        const char* name;
        VARTYPE type;
        LONG lower;
        std::vector<BYTE> bytes;
        UINT dims;
        HRESULT hr;
    };
    // A lower bound of 1 still yields every element. An empty array gives S_FALSE, and a wrong
    // element type or two dimensions gives E_INVALIDARG. out starts as {9} to show that every
    // failing or empty case clears it.
    const Case cases[] = {{"lower bound 1", VT_UI1, 1, {1, 2, 3}, 1, S_OK},
                          {"empty", VT_UI1, 0, {}, 1, S_FALSE},
                          {"I4 elements", VT_I4, 0, {1, 2}, 1, E_INVALIDARG},
                          {"two dimensions", VT_UI1, 0, {1, 2}, 2, E_INVALIDARG}};
    for (const auto& c : cases) {
        VARIANT v = MakeArray(c.type, c.lower, c.bytes, c.dims);
        std::vector<BYTE> out{9};
        EXPECT_EQ(VariantArrayToVector(&v, out), c.hr) << c.name;
        EXPECT_EQ(out, c.hr == S_OK ? c.bytes : std::vector<BYTE>{}) << c.name;
        VariantClear(&v);
    }
    VARIANT empty;
    VariantInit(&empty);
    std::vector<BYTE> out;
    // A VT_EMPTY variant is no array and gives E_INVALIDARG.
    EXPECT_EQ(VariantArrayToVector(&empty, out), E_INVALIDARG);
}

TEST_F(Helpers, VariantToByteArrayNeedsRoomForEveryElement) {
    struct Case {
        const char* name;
        VARTYPE type;
        LONG lower;
        ULONG capacity;
        HRESULT hr;
        ULONG written;
    };
    // Every element must fit. A capacity one short or zero fails with nothing written and count
    // unchanged, and so does a non-byte array. A larger capacity succeeds and sets count to 3.
    const Case cases[] = {{"exact", VT_UI1, 0, 3, S_OK, 3},
                          {"lower bound 1", VT_UI1, 1, 8, S_OK, 3},
                          {"one short", VT_UI1, 0, 2, E_INVALIDARG, 2},
                          {"zero capacity", VT_UI1, 0, 0, E_INVALIDARG, 0},
                          {"I4 elements", VT_I4, 0, 8, E_INVALIDARG, 8}};
    for (const auto& c : cases) {
        VARIANT v = MakeArray(c.type, c.lower, {4, 5, 6});
        BYTE buffer[8] = {};
        ULONG count = c.capacity;
        EXPECT_EQ(VariantToByteArray(&v, buffer, &count), c.hr) << c.name;
        EXPECT_EQ(count, c.written) << c.name;
        if (c.hr == S_OK)
            EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 3), (std::vector<BYTE>{4, 5, 6})) << c.name;
        else
            EXPECT_EQ(buffer[0], 0) << c.name << ": nothing written";
        VariantClear(&v);
    }
}

TEST_F(Helpers, BytesAndBstrsBecomeArrayVariants) {
    const BYTE bytes[] = {0xAB, 0xCD};
    VARIANT v;
    ASSERT_EQ(ByteArrayToVariant(bytes, 2, &v), S_OK);
    std::vector<BYTE> back;
    EXPECT_EQ(VariantArrayToVector(&v, back), S_OK);
    EXPECT_EQ(back, (std::vector<BYTE>{0xAB, 0xCD}));
    VariantClear(&v);
    // A null buffer or a zero count gives E_INVALIDARG.
    EXPECT_EQ(ByteArrayToVariant(nullptr, 2, &v), E_INVALIDARG);
    EXPECT_EQ(ByteArrayToVariant(bytes, 0, &v), E_INVALIDARG);

    VARIANT w;
    VariantInit(&w);
    // An empty vector or a null output gives E_INVALIDARG.
    EXPECT_EQ(VectorToVariantArray({}, &w), E_INVALIDARG);
    EXPECT_EQ(VectorToVariantArray({1}, nullptr), E_INVALIDARG);
    ASSERT_EQ(VectorToVariantArray({7, 8, 9}, &w), S_OK);
    EXPECT_EQ(w.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(VariantArrayToVector(&w, back), S_OK);
    EXPECT_EQ(back, (std::vector<BYTE>{7, 8, 9}));
    VariantClear(&w);

    BSTR names[] = {SysAllocString(L"Folio.Changed"), SysAllocString(L"PMC.Data")};
    ASSERT_EQ(BstrVectorToVariantArray({names[0], names[1]}, &w), S_OK);
    EXPECT_EQ(w.vt, VT_ARRAY | VT_BSTR);
    LONG index = 1;
    BSTR second = nullptr;
    // SafeArrayGetElement hands back its own copy of the BSTR, which the test frees separately
    // from the array and the originals.
    ASSERT_EQ(SafeArrayGetElement(w.parray, &index, &second), S_OK);
    EXPECT_STREQ(second, L"PMC.Data");
    EXPECT_NE(second, names[1]);
    SysFreeString(second);
    VariantClear(&w);
    for (BSTR b : names)
        SysFreeString(b);
    EXPECT_EQ(BstrVectorToVariantArray({}, &w), E_INVALIDARG);
}

TEST_F(Helpers, GuidTextsAndDevicePaths) {
    CStringW text;
    const GUID guid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    // The GUID is written in upper case inside braces.
    EXPECT_EQ(GuidToString(guid, text), S_OK);
    EXPECT_STREQ(text.GetString(), L"{4D36E972-E325-11CE-BFC1-08002BE10318}");

    const CStringW cls = L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const CStringW inner = L"{4D36E972-E325-11CE-BFC1-08002BE10318}";
    CStringW out = L"old";
    // The GUID after the class GUID and its '#' is returned. A path without the class GUID gives
    // ERROR_NOT_FOUND and clears the output, and an empty path gives E_INVALIDARG. A cut-off GUID
    // after the class gives CO_E_CLASSSTRING.
    EXPECT_EQ(GetGuidFromDevicePath(cls, L"\\\\?\\USB#{A5DCBF10-6530-11D2-901F-00C04FB951ED}#" + inner, out),
              S_OK);
    EXPECT_STREQ(out.GetString(), inner.GetString());
    EXPECT_EQ(GetGuidFromDevicePath(cls, L"\\\\?\\USB#VID_1", out), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(GetGuidFromDevicePath(cls, L"", out), E_INVALIDARG);
    EXPECT_EQ(GetGuidFromDevicePath(cls, L"#{A5DCBF10-6530-11D2-901F-00C04FB951ED}#{4D36", out),
              CO_E_CLASSSTRING);
    EXPECT_TRUE(out.IsEmpty());
}

// Interface paths as Windows reports them write the class GUID in lower case (a network adapter's path adds
// the adapter's own GUID after it); the class text may come in either case.
TEST_F(Helpers, TheClassGuidIsFoundInAPathOfEitherCase) {
    const CStringW adapter = L"{1a2b3c4d-1111-2222-3333-444455556666}";
    struct Row {
        const wchar_t* classText;
        const wchar_t* path;
    };
    for (const Row& row :
         {Row{L"{AD498944-762F-11D0-8DCB-00C04FC3358C}",
              L"\\\\?\\pci#ven_8086&dev_4229#4&1a2b#{ad498944-762f-11d0-8dcb-00c04fc3358c}\\"},
          Row{L"{ad498944-762f-11d0-8dcb-00c04fc3358c}",
              L"\\\\?\\pci#ven_8086&dev_4229#4&1a2b#{ad498944-762f-11d0-8dcb-00c04fc3358c}\\"},
          Row{L"{ad498944-762f-11d0-8dcb-00c04fc3358c}",
              L"\\\\?\\PCI#VEN_8086&DEV_4229#4&1A2B#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\"},
          Row{L"{AD498944-762F-11D0-8DCB-00C04FC3358C}",
              L"\\\\?\\PCI#VEN_8086#4&1A2B#{Ad498944-762f-11D0-8dcb-00C04FC3358C}\\"}}) {
        SCOPED_TRACE(row.path);
        CStringW out;
        // The adapter GUID follows the class GUID's trailing backslash, and it is what comes back.
        EXPECT_EQ(GetGuidFromDevicePath(row.classText, CStringW(row.path) + adapter, out), S_OK);
        EXPECT_STREQ(out.GetString(), adapter.GetString());
    }
}

TEST_F(Helpers, ExceptionFiltersExecuteTheHandler) {
    EXPECT_EQ(qvqExceptionFilter(), EXCEPTION_EXECUTE_HANDLER);
    struct Case {
        DWORD code;
        HRESULT hr;
    };
    // Positive codes go through HRESULT_FROM_WIN32: 5 becomes 0x80070005, and 0x12345 keeps its
    // low 16 bits as 0x80072345. 0xC0000005 is negative as an HRESULT and passes through
    // unchanged. A null output is allowed.
    for (auto c : {Case{5, static_cast<HRESULT>(0x80070005)}, Case{0x12345, static_cast<HRESULT>(0x80072345)},
                   Case{0xC0000005, static_cast<HRESULT>(0xC0000005)}}) {
        HRESULT hr = S_OK;
        EXPECT_EQ(qvqExceptionFilterHr(c.code, &hr), EXCEPTION_EXECUTE_HANDLER);
        EXPECT_EQ(hr, c.hr);
    }
    EXPECT_EQ(qvqExceptionFilterHr(5, nullptr), EXCEPTION_EXECUTE_HANDLER);
}

TEST_F(Helpers, ByteDumpPrintsLinesOfThirtyTwoBytes) {
    // With 33 bytes, 32 fill the first line, and byte 32 is 32 * 7 = 224 = 0xE0, alone on the
    // second line.
    std::vector<BYTE> bytes(33);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<BYTE>(i * 7);
    LogByteArrayData(bytes);
    std::wstring first;
    for (size_t i = 0; i < 32; ++i) {
        WCHAR hex[3];
        swprintf_s(hex, 3, L"%02X", bytes[i]);
        first += hex;
    }
    // Two upper-case hex digits per byte with no separators, one line per 32 bytes.
    EXPECT_EQ(sim::ConsoleOutput(), first + L"\n" + L"E0\n");
    // An empty vector and a non-array VARIANT print nothing.
    LogByteArrayData(std::vector<BYTE>{});
    VARIANT wrong;
    VariantInit(&wrong);
    LogByteArrayData(&wrong);
    EXPECT_EQ(sim::ConsoleOutput(), first + L"\n" + L"E0\n");
}

TEST_F(Helpers, LockIsReentrantAndRefusesWhenNotInitialised) {
    CriticalSectionLock lock;
    EXPECT_FALSE(lock.IsOwnedByCurrentThread());
    EXPECT_EQ(lock.Lock(), S_OK);
    // The second Lock on the same thread succeeds, and ownership ends only after the matching
    // second Unlock.
    EXPECT_EQ(lock.Lock(), S_OK);
    EXPECT_TRUE(lock.IsOwnedByCurrentThread());
    EXPECT_EQ(lock.Unlock(), S_OK);
    EXPECT_EQ(lock.Unlock(), S_OK);
    EXPECT_FALSE(lock.IsOwnedByCurrentThread());

    // A spin count may be given.
    CriticalSectionLock spinning(4000);
    EXPECT_EQ(spinning.Lock(), S_OK);
    EXPECT_EQ(spinning.Unlock(), S_OK);

    // If initialising fails, Lock and Unlock both return E_FAIL and the lock reports no owner.
    sim::FailCall("InitializeCriticalSectionAndSpinCount", 1, ERROR_NOT_ENOUGH_MEMORY);
    CriticalSectionLock failed(4000);
    EXPECT_EQ(failed.Lock(), E_FAIL);
    EXPECT_EQ(failed.Unlock(), E_FAIL);
    EXPECT_FALSE(failed.IsOwnedByCurrentThread());
}

} // namespace
