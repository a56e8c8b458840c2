// Contract of the registry functions as Windows programs use them. Every test works below a key of its
// own under HKEY_CURRENT_USER\Software and removes it again.
#include <windows.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

// Gives each test its own key, Software\QvRegistryContract\<test name> under HKEY_CURRENT_USER,
// held open in m_key for all access. SetUp deletes any tree left by an interrupted earlier run
// before creating the key. TearDown closes the handle before deleting the tree, then tries to
// remove the shared parent; RegDeleteKeyW succeeds there only once no test key remains below it.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest gives the test name as narrow text. Widening it byte by byte is enough because
        // test names are C++ identifiers.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_path = L"Software\\QvRegistryContract\\" + std::wstring(name.begin(), name.end());
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &m_key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(m_key);
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QvRegistryContract");
    }
    // Writes a value below the test's key. A failed ASSERT returns from this helper only; the
    // calling test records the failure and goes on.
    void Set(LPCWSTR name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    // Creates or opens a subkey below the test's key and returns its handle, or null on failure.
    // The raw result goes to rc and the created-or-opened disposition to disposition when those
    // are given. The caller must close the handle it gets.
    HKEY Create(LPCWSTR sub, DWORD options = 0, DWORD* disposition = nullptr, LONG* rc = nullptr) {
        HKEY key = nullptr;
        LONG result =
            RegCreateKeyExW(m_key, sub, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key, disposition);
        if (rc)
            *rc = result;
        return key;
    }
    // Walks subkeys by increasing index until ERROR_NO_MORE_ITEMS. size is reset to 256 before
    // each call because RegEnumKeyExW overwrites it with the name's length without terminator, and
    // that length builds the string. Any other error is recorded and ends the loop, so a failing
    // handle cannot loop forever.
    std::vector<std::wstring> SubkeyNames(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD size = 256;
            LONG rc = RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            EXPECT_EQ(rc, ERROR_SUCCESS);
            if (rc != ERROR_SUCCESS)
                break;
            names.emplace_back(name, size);
        }
        return names;
    }

    std::wstring m_path;
    HKEY m_key = nullptr;
};

// Copies size raw bytes, so that a value's expected contents can be compared byte for byte with
// what the registry returns.
std::vector<BYTE> Bytes(const void* data, size_t size) {
    auto p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

} // namespace

// HKEY_CLASSES_ROOT is the sign-extended 0x80000000, which is 0xFFFFFFFF80000000 in a 64-bit
// build, and HKEY_LOCAL_MACHINE lies two above it. The masks, type numbers and error codes are
// compared as plain numbers, so a header that defines them otherwise fails here.
TEST(RegistryConstants, HaveTheirWindowsValues) {
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT),
              static_cast<ULONG_PTR>(LONG_PTR{-0x80000000LL}));
    EXPECT_EQ(
        reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE) - reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT), 2u);
    EXPECT_EQ(KEY_READ, 0x20019);
    EXPECT_EQ(KEY_WRITE, 0x20006);
    EXPECT_EQ(KEY_ALL_ACCESS, 0xF003F);
    EXPECT_EQ(static_cast<DWORD>(REG_QWORD), 11u);
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), 7u);
    EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, 1021);
    EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, 1630);
}

// Creating Alpha\Beta makes both levels in one call. A second create spelled in another case opens
// the same key and reports REG_OPENED_EXISTING_KEY, and the enumeration shows that the stored name
// keeps the first spelling.
TEST_F(Registry, CreateTellsNewFromExistingAndOpenIgnoresCase) {
    DWORD disposition = 0;
    HKEY key = Create(L"Alpha\\Beta", 0, &disposition);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    key = Create(L"ALPHA\\beta", 0, &disposition);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);

    HKEY opened = nullptr;
    // Adding KEY_WOW64_64KEY to the access does not stop the open from finding the key.
    EXPECT_EQ(RegOpenKeyExW(m_key, L"alpha\\BETA", 0, KEY_READ | KEY_WOW64_64KEY, &opened), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(m_key), std::vector<std::wstring>{L"Alpha"});

    // The handle is preset to a non-null value to show that a failed open writes null into it
    // rather than leaving it untouched.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(m_key, L"Alpha\\Gamma", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
}

// Writing LEVEL after Level replaces the data but keeps the name as first spelled, so the key
// holds one value, Level, with data 2.
TEST_F(Registry, ValueNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    DWORD one = 1, two = 2;
    Set(L"Level", REG_DWORD, &one, sizeof one);
    Set(L"LEVEL", REG_DWORD, &two, sizeof two);
    WCHAR name[32];
    DWORD nameSize = 32, type = 0, data = 0, dataSize = sizeof data;
    ASSERT_EQ(
        RegEnumValueW(m_key, 0, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(&data), &dataSize),
        ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, nameSize), L"Level");
    EXPECT_EQ(data, 2u);
    // nameSize is an in-out count that the first call overwrote, so it is reset. Index 1 finds
    // nothing because only one value exists.
    nameSize = 32;
    EXPECT_EQ(RegEnumValueW(m_key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

// A non-volatile key may not be created below a volatile one: that create fails with
// ERROR_CHILD_MUST_BE_VOLATILE and returns no handle, while a volatile child is accepted.
TEST_F(Registry, KeysBelowAVolatileKeyMustBeVolatile) {
    HKEY parent = Create(L"Volatile", REG_OPTION_VOLATILE);
    ASSERT_NE(parent, nullptr);
    LONG rc = 0;
    EXPECT_EQ(Create(L"Volatile\\Child", REG_OPTION_NON_VOLATILE, nullptr, &rc), nullptr);
    EXPECT_EQ(rc, ERROR_CHILD_MUST_BE_VOLATILE);
    HKEY child = Create(L"Volatile\\Child", REG_OPTION_VOLATILE, nullptr, &rc);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    RegCloseKey(child);
    RegCloseKey(parent);
}

// A value written as `data`, then read back into a buffer of `bufferSize` bytes.
struct QueryCase {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
    DWORD bufferSize;
    // Expected result of the buffered query. The reported size must equal data.size() whether or
    // not the buffer was large enough.
    LONG rc;
};

// For each case, writes the value through set and then queries it into a buffer one guard byte
// longer than bufferSize, filled with 0xEE. It checks the result, the type, and that the size is
// the data's full size. With ERROR_MORE_DATA the size still reports the bytes needed, and only the
// contents go unchecked. A second query with no buffer must succeed and report the same size.
void ExpectQueries(HKEY key, const std::function<void(const QueryCase&)>& set,
                   const std::vector<QueryCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        set(c);
        std::vector<BYTE> buffer(c.bufferSize + 1, 0xEE);
        // type starts at a sentinel so the check shows that the call wrote it.
        DWORD type = 0xFFFF, size = c.bufferSize;
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer.data(), &size), c.rc);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        if (c.rc == ERROR_SUCCESS) {
            EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + size), c.data);
        }

        DWORD sizeOnly = 0;
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, nullptr, nullptr, &sizeOnly), ERROR_SUCCESS);
        EXPECT_EQ(sizeOnly, c.data.size());
    }
}

// String sizes are in bytes and include terminators. L"abc" is 4 characters or 8 bytes, so a
// 7-byte buffer gives ERROR_MORE_DATA. The REG_MULTI_SZ data holds a and bc, each terminated, plus
// the final empty string: 6 characters, 12 bytes. The REG_EXPAND_SZ value comes back unexpanded,
// 19 characters with terminator. A zero-byte buffer that is not null still gives ERROR_MORE_DATA,
// and an empty REG_NONE value reports size 0.
TEST_F(Registry, QueryValueAnswersDataSizeAndMoreData) {
    const WCHAR text[] = L"abc";
    const WCHAR multi[] = L"a\0bc\0";
    DWORD dword = 0x12345678;
    ULONGLONG qword = 0x1122334455667788ull;
    std::vector<BYTE> binary(128);
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<BYTE>(i);
    const DWORD textSize = sizeof text;
    ExpectQueries(m_key,
                  [&](const QueryCase& c) { Set(c.name, c.type, c.data.data(), DWORD(c.data.size())); },
                  {
                      {L"dword", REG_DWORD, Bytes(&dword, 4), 4, ERROR_SUCCESS},
                      {L"dword small", REG_DWORD, Bytes(&dword, 4), 3, ERROR_MORE_DATA},
                      {L"qword", REG_QWORD, Bytes(&qword, 8), 16, ERROR_SUCCESS},
                      {L"qword small", REG_QWORD, Bytes(&qword, 8), 4, ERROR_MORE_DATA},
                      {L"sz exact", REG_SZ, Bytes(text, textSize), textSize, ERROR_SUCCESS},
                      {L"sz one short", REG_SZ, Bytes(text, textSize), textSize - 1, ERROR_MORE_DATA},
                      {L"expand sz", REG_EXPAND_SZ, Bytes(L"%NoSuchQvVariable%", 19 * sizeof(WCHAR)), 256,
                       ERROR_SUCCESS},
                      {L"multi sz", REG_MULTI_SZ, Bytes(multi, sizeof multi), sizeof multi, ERROR_SUCCESS},
                      {L"binary 128 in 256", REG_BINARY, binary, 256, ERROR_SUCCESS},
                      {L"binary 128 in 127", REG_BINARY, binary, 127, ERROR_MORE_DATA},
                      {L"none empty", REG_NONE, {}, 8, ERROR_SUCCESS},
                      {L"empty buffer", REG_BINARY, binary, 0, ERROR_MORE_DATA},
                  });
}

// A REG_SZ written without terminator, 6 bytes for abc, reads back as those same 6 bytes, because
// RegQueryValueExW adds no terminator.
TEST_F(Registry, QueryValueAnswersStringAsWrittenWithoutTerminator) {
    QV_SKIP_UNDER_WINE("its RegSetValueExW adds a terminator to a REG_SZ written without one");
    const WCHAR text[] = L"abc";
    ExpectQueries(m_key,
                  [&](const QueryCase& c) { Set(c.name, c.type, c.data.data(), DWORD(c.data.size())); },
                  {{L"sz no terminator", REG_SZ, Bytes(text, 3 * sizeof(WCHAR)), 64, ERROR_SUCCESS}});
}

// A null name and an empty name both address the key's default value. Before that value is set, a
// query fails with ERROR_FILE_NOT_FOUND; after Set(nullptr, ...), the empty name finds it. A data
// buffer without a size pointer is ERROR_INVALID_PARAMETER.
TEST_F(Registry, QueryValueErrors) {
    DWORD size = 4, data = 0;
    EXPECT_EQ(RegQueryValueExW(m_key, L"missing", nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(m_key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    const WCHAR text[] = L"default";
    Set(nullptr, REG_SZ, text, sizeof text);
    size = 0;
    EXPECT_EQ(RegQueryValueExW(m_key, L"", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(RegQueryValueExW(m_key, L"", nullptr, nullptr, reinterpret_cast<BYTE*>(&data), nullptr),
              ERROR_INVALID_PARAMETER);
    // Deleting the default value through null succeeds, after which the empty name finds nothing
    // to delete.
    EXPECT_EQ(RegDeleteValueW(m_key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(m_key, L""), ERROR_FILE_NOT_FOUND);
}

// Each handle carries the access it was opened with. Setting a value needs KEY_SET_VALUE, which
// KEY_WRITE includes and KEY_READ lacks. Querying needs KEY_QUERY_VALUE, which of the two only
// KEY_READ includes.
TEST_F(Registry, AccessOfTheHandleIsChecked) {
    HKEY reader = nullptr, writer = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, KEY_READ, &reader), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, KEY_WRITE, &writer), ERROR_SUCCESS);
    DWORD value = 7, size = sizeof value;
    EXPECT_EQ(RegSetValueExW(reader, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(writer, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(writer, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(reader, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    RegCloseKey(reader);
    RegCloseKey(writer);
}

// Creating a subkey is checked against the key's security, not against the access the handle was opened
// with: a handle opened for reading creates below it where the caller may.
TEST_F(Registry, CreateBelowAHandleOpenedForReading) {
    HKEY reader = nullptr, created = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, KEY_READ, &reader), ERROR_SUCCESS);
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExW(reader, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(created);
    RegCloseKey(reader);
    // The new key shows up through the fixture's own handle, so it was created below the test key.
    EXPECT_EQ(SubkeyNames(m_key), std::vector<std::wstring>{L"Sub"});
}

// RegDeleteKeyW removes only a key without subkeys and answers ERROR_ACCESS_DENIED otherwise,
// while RegDeleteTreeW removes a whole subtree in one call. A second delete of either kind answers
// ERROR_FILE_NOT_FOUND.
TEST_F(Registry, DeleteKeyRefusesKeysWithSubkeysAndDeleteTreeDoesNot) {
    // The handle is closed at once, and the created key stays.
    RegCloseKey(Create(L"Parent\\Child"));
    EXPECT_EQ(RegDeleteKeyW(m_key, L"Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(m_key, L"Parent\\Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(m_key, L"Parent\\Child"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(m_key, L"Parent"), ERROR_SUCCESS);

    RegCloseKey(Create(L"Tree\\A\\B"));
    RegCloseKey(Create(L"Tree\\C"));
    EXPECT_EQ(RegDeleteTreeW(m_key, L"Tree"), ERROR_SUCCESS);
    EXPECT_TRUE(SubkeyNames(m_key).empty());
    EXPECT_EQ(RegDeleteTreeW(m_key, L"Tree"), ERROR_FILE_NOT_FOUND);
}

// With a null subkey name, RegDeleteTreeW removes everything below the key, both subkeys and
// values, but keeps the key itself, which stays open. The counters start at 9 so that a call that
// did not write them fails the checks.
TEST_F(Registry, DeleteTreeWithoutSubkeyEmptiesTheKey) {
    RegCloseKey(Create(L"Sub\\Deeper"));
    DWORD one = 1;
    Set(L"value", REG_DWORD, &one, sizeof one);
    EXPECT_EQ(RegDeleteTreeW(m_key, nullptr), ERROR_SUCCESS);
    DWORD subkeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);
}

// A handle outlives the deletion of its key. Writes through it answer ERROR_KEY_DELETED, and it
// must still be closed, which succeeds.
TEST_F(Registry, HandleOfADeletedKeyAnswersKeyDeleted) {
    HKEY doomed = Create(L"Doomed");
    ASSERT_EQ(RegDeleteKeyW(m_key, L"Doomed"), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(doomed, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
}

// Subkeys are listed alphabetically without regard to case, so C follows b whatever the creation
// order. LongerName then sits at index 3. A 4-character buffer, which must also hold the
// terminator, cannot take it and answers ERROR_MORE_DATA.
TEST_F(Registry, EnumKeysInAlphabeticalOrderIgnoringCase) {
    for (const wchar_t* name : {L"b", L"C", L"a"})
        RegCloseKey(Create(name));
    EXPECT_EQ(SubkeyNames(m_key), (std::vector<std::wstring>{L"a", L"b", L"C"}));

    RegCloseKey(Create(L"LongerName"));
    WCHAR name[4];
    DWORD size = 4;
    EXPECT_EQ(RegEnumKeyExW(m_key, 3, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
}

// Values are enumerated in the order they were written, so z is index 0 and a is index 1. A 2-byte
// data buffer cannot hold z's 10 bytes, text plus terminator, and the call reports that size. A
// name buffer of one character cannot hold a, since the count must leave room for the terminator.
TEST_F(Registry, EnumValuesInOrderOfCreationWithTheirData) {
    QV_SKIP_UNDER_WINE("its registry enumerates values sorted by name, not in order of creation");
    const WCHAR text[] = L"text";
    DWORD number = 5;
    Set(L"z", REG_SZ, text, sizeof text);
    Set(L"a", REG_DWORD, &number, sizeof number);
    WCHAR name[8];
    DWORD nameSize = 8, type = 0, size = 2;
    BYTE data[16];
    EXPECT_EQ(RegEnumValueW(m_key, 0, name, &nameSize, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    nameSize = 8;
    size = sizeof data;
    ASSERT_EQ(RegEnumValueW(m_key, 1, name, &nameSize, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"a");
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(size, 4u);
    nameSize = 1;
    EXPECT_EQ(RegEnumValueW(m_key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
}

// RegGetValueW checks the stored type against the RRF_RT_ mask and answers ERROR_UNSUPPORTED_TYPE
// on a mismatch. A REG_SZ stored without terminator comes back terminated, growing from 6 to 8
// bytes, so 6 bytes of buffer is ERROR_MORE_DATA. RRF_RT_DWORD accepts a 4-byte REG_BINARY, while
// RRF_RT_REG_DWORD does not. REG_EXPAND_SZ is expanded and reported as REG_SZ unless RRF_NOEXPAND
// is given; then only the RRF_RT_REG_EXPAND_SZ mask accepts it.
TEST_F(Registry, GetValueFiltersTypesAndTerminatesStrings) {
    const WCHAR text[] = L"abc";
    DWORD dword = 42;
    BYTE four[4] = {1, 2, 3, 4};
    const WCHAR expand[] = L"%NoSuchQvVariable%\\x";
    Set(L"sz unterminated", REG_SZ, text, 3 * sizeof(WCHAR));
    Set(L"dword", REG_DWORD, &dword, sizeof dword);
    Set(L"binary4", REG_BINARY, four, sizeof four);
    Set(L"expand", REG_EXPAND_SZ, expand, sizeof expand);
    RegCloseKey(Create(L"Sub"));
    // This Create opens the key made by the line above.
    HKEY sub = Create(L"Sub");
    ASSERT_EQ(RegSetValueExW(sub, L"inner", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dword), 4), ERROR_SUCCESS);
    RegCloseKey(sub);

    // type and size are compared only when the call answers success or ERROR_MORE_DATA, so their
    // values in the failing rows go unchecked.
    struct Case {
        const wchar_t* subKey;
        const wchar_t* name;
        DWORD flags;
        DWORD bufferSize;
        LONG rc;
        DWORD type;
        DWORD size;
    };
    // abc plus the terminator RegGetValueW appends: 4 characters, 8 bytes.
    const DWORD s4 = 4 * sizeof(WCHAR);
    const Case cases[] = {
        {nullptr, L"sz unterminated", RRF_RT_REG_SZ, 64, ERROR_SUCCESS, REG_SZ, s4},
        {nullptr, L"sz unterminated", RRF_RT_REG_SZ, 3 * sizeof(WCHAR), ERROR_MORE_DATA, REG_SZ, s4},
        {nullptr, L"sz unterminated", RRF_RT_ANY, 0, ERROR_SUCCESS, REG_SZ, s4}, // size only
        {nullptr, L"sz unterminated", RRF_RT_REG_DWORD, 64, ERROR_UNSUPPORTED_TYPE, 0, 64},
        {nullptr, L"dword", RRF_RT_DWORD, 4, ERROR_SUCCESS, REG_DWORD, 4},
        {nullptr, L"dword", RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ, 64, ERROR_UNSUPPORTED_TYPE, 0, 64},
        {nullptr, L"binary4", RRF_RT_DWORD, 4, ERROR_SUCCESS, REG_BINARY, 4},
        {nullptr, L"binary4", RRF_RT_REG_DWORD, 4, ERROR_UNSUPPORTED_TYPE, 0, 4},
        {nullptr, L"expand", RRF_RT_REG_SZ, 256, ERROR_SUCCESS, REG_SZ, sizeof expand},
        {nullptr, L"expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, 256, ERROR_SUCCESS, REG_EXPAND_SZ,
         sizeof expand},
        {nullptr, L"expand", RRF_RT_REG_SZ | RRF_NOEXPAND, 256, ERROR_UNSUPPORTED_TYPE, 0, 256},
        {nullptr, L"missing", RRF_RT_ANY, 64, ERROR_FILE_NOT_FOUND, 0, 64},
        {L"Sub", L"inner", RRF_RT_REG_DWORD, 4, ERROR_SUCCESS, REG_DWORD, 4},
        {L"NoSuchSub", L"inner", RRF_RT_REG_DWORD, 4, ERROR_FILE_NOT_FOUND, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)) + " flags " + std::to_string(c.flags));
        // The buffer has one spare character beyond bufferSize. A zero bufferSize passes no buffer
        // at all, which asks only for the size.
        std::vector<BYTE> buffer(c.bufferSize + sizeof(WCHAR), 0xEE);
        DWORD type = 0, size = c.bufferSize;
        LONG rc = RegGetValueW(m_key, c.subKey, c.name, c.flags, &type,
                               c.bufferSize ? buffer.data() : nullptr, &size);
        EXPECT_EQ(rc, c.rc);
        if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(size, c.size);
        }
        // After a successful string read, the last character within the reported size must be a
        // terminator, including for the value stored without one.
        if (rc == ERROR_SUCCESS && c.type == REG_SZ && c.bufferSize) {
            std::wstring got(reinterpret_cast<const WCHAR*>(buffer.data()), size / sizeof(WCHAR));
            EXPECT_EQ(got.back(), L'\0');
        }
    }
}

// Expansion leaves the reference to an undefined variable as written, so the result equals the
// stored text.
TEST_F(Registry, GetValueKeepsUndefinedVariablesAsWritten) {
    const WCHAR expand[] = L"%NoSuchQvVariable%\\x";
    Set(L"expand", REG_EXPAND_SZ, expand, sizeof expand);
    WCHAR out[64];
    DWORD size = sizeof out;
    ASSERT_EQ(RegGetValueW(m_key, nullptr, L"expand", RRF_RT_REG_SZ, nullptr, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(out), expand);
}

// Name lengths are counted in characters without terminator, so LongestName gives 11 and abcd
// gives 4. The largest data is the 10-byte value, even though abcd was written after it with 3
// bytes.
TEST_F(Registry, QueryInfoCountsSubkeysAndValues) {
    RegCloseKey(Create(L"Short"));
    RegCloseKey(Create(L"LongestName"));
    BYTE data[10] = {};
    Set(L"ab", REG_BINARY, data, 10);
    Set(L"abcd", REG_BINARY, data, 3);
    DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values,
                               &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(maxSub, 11u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 4u);
    EXPECT_EQ(maxData, 10u);
}

// The test expects a made-up handle value to be rejected with ERROR_INVALID_HANDLE by both close
// and open. It also expects a null data pointer with a nonzero size to be refused with
// ERROR_NOACCESS.
TEST_F(Registry, BadHandlesAndArguments) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x12345670))), ERROR_INVALID_HANDLE);
    EXPECT_EQ(
        RegOpenKeyExW(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x12345670)), L"x", 0, KEY_READ, &key),
        ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExW(m_key, L"v", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

// Who writes the machine's keys: a process whose token is elevated (an elevated administrator, LocalSystem)
// creates keys under HKEY_LOCAL_MACHINE and opens its keys for writing; any other process is refused with
// ERROR_ACCESS_DENIED and nothing is created. Every process reads them and writes its own user's hive. (A
// 64-bit process gets no registry virtualisation, which would redirect a refused write.)
TEST(RegistryAccess, OnlyAnElevatedProcessWritesTheMachinesKeys) {
    const bool elevated = QvProcessIsElevated();
    // Every write to the machine's keys expects the result that follows from the token: success
    // when elevated, ERROR_ACCESS_DENIED otherwise.
    const LONG write = elevated ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    const wchar_t* const path = L"SOFTWARE\\QvRegistryAccessContract";

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // Opening for KEY_SET_VALUE is itself the write check. The handle is closed only when the open
    // gave one.
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_SET_VALUE, &key);
    EXPECT_EQ(rc, write);
    if (rc == ERROR_SUCCESS)
        RegCloseKey(key);

    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    EXPECT_EQ(rc, write);
    // A created key is removed again, and a refused create left nothing behind, so in both cases
    // the read-only open below must find nothing.
    if (rc == ERROR_SUCCESS) {
        RegCloseKey(key);
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

    // The user's own hive is writable without elevation, so this part asserts success for every
    // process.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\QvRegistryAccessContract", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QvRegistryAccessContract"), ERROR_SUCCESS);
}
