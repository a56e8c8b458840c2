// Brenlow's shared helpers: the text-to-boolean parser, the VARIANT comparison, the XML text reader and the
// registry-backed string sets.
#include "BrenlowHelpers.h"
#include "BrenlowStringSets.h"
#include <BrenlowRegistryKeys.h>

#include <sim/registry.h>

#include "qv_test.h"

#include <QvqVariantArrays.h>

#include <msxml2.h>

namespace {

// One row of the text-to-boolean table; PrintTo shows its label as the case name.
struct BoolCase {
    const char* label;
    const wchar_t* text;
    HRESULT hr;
    bool result; // the result after the call (it starts as the opposite of a true answer)
};

// gtest uses this overload to name a parameter in failure messages instead of dumping its bytes.
void PrintTo(const BoolCase& c, std::ostream* os) {
    *os << c.label;
}

class StringToBool : public ::testing::TestWithParam<BoolCase> {};

TEST_P(StringToBool, AcceptsTheKnownWordsInAnyCase) {
    const BoolCase& c = GetParam();
    // result starts true, so failing rows expecting true prove the parser leaves the output
    // untouched on error.
    bool result = true;
    EXPECT_EQ(Brenlow::StringToBool(c.text, &result), c.hr);
    EXPECT_EQ(result, c.result);
}

// Words match whole and without case, so "yup" and "NoPe" are accepted. A lone "y", an empty text
// or a trailing space give E_INVALIDARG, and a null text gives E_POINTER.
INSTANTIATE_TEST_SUITE_P(
    Table, StringToBool,
    ::testing::Values(BoolCase{"True", L"TRUE", S_OK, true}, BoolCase{"On", L"on", S_OK, true},
                      BoolCase{"Yes", L"Yes", S_OK, true}, BoolCase{"One", L"1", S_OK, true},
                      BoolCase{"YupLower", L"yup", S_OK, true}, BoolCase{"False", L"false", S_OK, false},
                      BoolCase{"Off", L"OFF", S_OK, false}, BoolCase{"No", L"no", S_OK, false},
                      BoolCase{"Zero", L"0", S_OK, false}, BoolCase{"NopeMixed", L"NoPe", S_OK, false},
                      BoolCase{"SingleY", L"y", E_INVALIDARG, true},
                      BoolCase{"Empty", L"", E_INVALIDARG, true},
                      BoolCase{"TrueWithSpace", L"true ", E_INVALIDARG, true},
                      BoolCase{"Null", nullptr, E_POINTER, true}));

TEST(StringToBoolOutput, ANullResultIsRefused) {
    EXPECT_EQ(Brenlow::StringToBool(L"TRUE", nullptr), E_POINTER);
}

// Wraps the bytes as a byte array variant; the HRESULT is not checked.
CComVariant Bytes(std::vector<BYTE> bytes) {
    CComVariant v;
    QVVOSK::Common::ByteArrayToVariant(bytes.data(), static_cast<ULONG>(bytes.size()), &v);
    return v;
}

struct CompareCase {
    const char* label;
    CComVariant a;
    CComVariant b;
    bool identical;
};

void PrintTo(const CompareCase& c, std::ostream* os) {
    *os << c.label;
}

class CompareVariants : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVariants, ComparesTextsWithoutCaseAndNeverArrays) {
    const CompareCase& c = GetParam();
    // identical starts as the opposite of the expected answer, so a call that writes nothing fails
    // the check.
    bool identical = !c.identical;
    EXPECT_EQ(Brenlow::CompareVariants(c.a, c.b, &identical), S_OK);
    EXPECT_EQ(identical, c.identical);
}

// Texts compare without case and numbers by value. Different types are unequal, two empty variants
// are equal, and arrays are unequal even with equal contents.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareVariants,
    ::testing::Values(CompareCase{"SameText", CComVariant(L"abc"), CComVariant(L"abc"), true},
                      CompareCase{"TextOtherCase", CComVariant(L"abc"), CComVariant(L"ABC"), true},
                      CompareCase{"OtherText", CComVariant(L"abc"), CComVariant(L"abd"), false},
                      CompareCase{"SameNumber", CComVariant(5), CComVariant(5), true},
                      CompareCase{"OtherNumber", CComVariant(5), CComVariant(6), false},
                      CompareCase{"OtherTypes", CComVariant(5), CComVariant(L"5"), false},
                      CompareCase{"EqualArrays", Bytes({1, 2}), Bytes({1, 2}), false},
                      CompareCase{"BothEmpty", CComVariant(), CComVariant(), true}));

TEST(CompareVariantsOutput, ANullOutputIsRefused) {
    EXPECT_EQ(Brenlow::CompareVariants(CComVariant(1), CComVariant(1), nullptr), E_POINTER);
}

class XmlText : public SimTest {
protected:
    // Each test gets its own COM apartment and MSXML 3.0 document; TearDown releases the document
    // before CoUninitialize so no interface outlives COM.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                   reinterpret_cast<void**>(&m_doc)),
                  S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The <Empty/> element has no text, so selecting it checks that an empty text is S_OK.
        ASSERT_EQ(
            m_doc->loadXML(CComBSTR(L"<Output xmlns=\"schemas-qv-com.vosk\"><Data><State>on</State><Empty/>"
                                    L"</Data></Output>"),
                           &ok),
            S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
    }
    void TearDown() override {
        m_doc.Release();
        CoUninitialize();
    }
    CComPtr<IXMLDOMDocument> m_doc;
};

TEST_F(XmlText, ReadsTheTextOfTheSelectedNode) {
    std::wstring text = L"old";
    EXPECT_EQ(Brenlow::GetTextFromXmlNode(m_doc, CComBSTR(L"//Data/State"), &text), S_OK);
    EXPECT_EQ(text, L"on");
    EXPECT_EQ(Brenlow::GetTextFromXmlNode(m_doc, CComBSTR(L"//Data/Empty"), &text), S_OK);
    EXPECT_EQ(text, L"");
}

// A path matching nothing and an empty path each give E_INVALIDARG and clear the output; a null
// document also gives E_INVALIDARG.
TEST_F(XmlText, APathThatSelectsNothingLeavesTheOutputEmpty) {
    std::wstring text = L"old";
    EXPECT_EQ(Brenlow::GetTextFromXmlNode(m_doc, CComBSTR(L"//Data/Missing"), &text), E_INVALIDARG);
    EXPECT_EQ(text, L"");
    text = L"old";
    EXPECT_EQ(Brenlow::GetTextFromXmlNode(m_doc, CComBSTR(L""), &text), E_INVALIDARG);
    EXPECT_EQ(text, L"");
    EXPECT_EQ(Brenlow::GetTextFromXmlNode(nullptr, CComBSTR(L"//Data"), &text), E_INVALIDARG);
}

// Full path of the string-set parent key in the simulated registry, prefixed with HKLM.
const std::wstring kSets = std::wstring(L"HKLM\\") + Brenlow::kStringSetKeyPath;

TEST_F(SimTest, StringSetsKeepEachMemberOnceInOrder) {
    // The duplicate third add still returns S_OK.
    for (const wchar_t* member : {L"pci\\ven_1", L"usb\\vid_2", L"pci\\ven_1"})
        ASSERT_EQ(Brenlow::AddCachedRegistryEntry(L"Remembered", REG_OPTION_VOLATILE, member), S_OK);
    // REG_OPTION_VOLATILE given on the add makes the set's own key volatile.
    EXPECT_TRUE(sim::IsRegistryKeyVolatile(kSets + L"\\Remembered"));
    CRegKey key;
    ASSERT_EQ(Brenlow::OpenCachedRegistryKey(&key, REG_OPTION_VOLATILE, L"Remembered"), S_OK);
    std::set<std::wstring> members;
    ASSERT_EQ(Brenlow::CopyRegToSetI(key, members), S_OK);
    key.Close();
    // "pci\ven_1" is a key path: its member sits one level down, and is found there.
    EXPECT_EQ(members, (std::set<std::wstring>{L"pci\\ven_1", L"usb\\vid_2"}));

    // Clearing removes the set key, and clearing a missing set is still S_OK; an empty name is
    // E_INVALIDARG.
    EXPECT_EQ(Brenlow::ClearCachedRegistryKey(L"Remembered"), S_OK);
    EXPECT_FALSE(sim::RegistryKeyExists(kSets + L"\\Remembered"));
    EXPECT_EQ(Brenlow::ClearCachedRegistryKey(L"Remembered"), S_OK);
    EXPECT_EQ(Brenlow::ClearCachedRegistryKey(L""), E_INVALIDARG);
}

// On a machine without the policy key the first string set must not make the keys above it volatile: the
// non-volatile caches beside the sets are still created after it.
TEST_F(SimTest, VolatileStringSetsLeaveThePolicyKeyNonVolatile) {
    const std::wstring policy = std::wstring(L"HKLM\\") + Brenlow::kPolicyKeyPath;
    ASSERT_FALSE(sim::RegistryKeyExists(policy));
    EXPECT_EQ(Brenlow::ClearCachedRegistryKey(L"Remembered"), S_OK);
    ASSERT_EQ(Brenlow::AddCachedRegistryEntry(L"Remembered", REG_OPTION_VOLATILE, L"usb\\vid_2"), S_OK);
    // The sets root and the member key are volatile, while the policy key above them is not.
    EXPECT_FALSE(sim::IsRegistryKeyVolatile(policy));
    EXPECT_TRUE(sim::IsRegistryKeyVolatile(kSets));
    EXPECT_TRUE(sim::IsRegistryKeyVolatile(kSets + L"\\Remembered\\usb\\vid_2"));
    CRegKey cache;
    // Windows refuses a non-volatile key under a volatile parent, so this create succeeds only if
    // the policy key stayed non-volatile.
    EXPECT_EQ(cache.Create(HKEY_LOCAL_MACHINE, Brenlow::kRadioCacheKeyPath, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    EXPECT_FALSE(sim::IsRegistryKeyVolatile(std::wstring(L"HKLM\\") + Brenlow::kRadioCacheKeyPath));
}

// A null set name or a null key pointer gives E_POINTER; an empty name or member gives
// E_INVALIDARG.
TEST_F(SimTest, StringSetArgumentsAreChecked) {
    EXPECT_EQ(Brenlow::AddCachedRegistryEntry(nullptr, 0, L"m"), E_POINTER);
    EXPECT_EQ(Brenlow::AddCachedRegistryEntry(L"", 0, L"m"), E_INVALIDARG);
    EXPECT_EQ(Brenlow::AddCachedRegistryEntry(L"Set", 0, L""), E_INVALIDARG);
    EXPECT_EQ(Brenlow::OpenCachedRegistryKey(nullptr, 0, L"Set"), E_POINTER);
}

} // namespace
