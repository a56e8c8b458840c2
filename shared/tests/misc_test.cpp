// The scope guard and the registry reader.
#include "ScopeExit.h"
#include "qvlog.h"
#include "qvUniqueHandle.h"
#include "qvqReg.h"

#include "qv_test.h"

#include <sim/registry.h>

#include <stdexcept>

using Qv::Shared::CqvqReg;

// The guard runs its callable exactly once when the scope ends, swallows any exception that
// callable throws, and accepts a null callable.
TEST(ScopeExit, RunsOnceAndSwallowsExceptions) {
    int runs = 0;
    {
        CScopeExit guard([&runs] { ++runs; });
    }
    EXPECT_EQ(runs, 1);

    EXPECT_NO_THROW({ CScopeExit guard([] { throw std::runtime_error("clean-up failed"); }); });
    EXPECT_NO_THROW({ CScopeExit guard(nullptr); });

    // The scope's own exception goes on unchanged.
    try {
        // The guard's own throwing clean-up runs during unwinding, and because it swallows its
        // exception, the catch still receives the scope's logic_error unchanged.
        CScopeExit guard([] { throw 1; });
        throw std::logic_error("scope");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "scope");
    }
}

// The fixture writes a 128-byte binary value in which byte i holds i, so data[127] being 127
// confirms the whole value was read.
class RegistryReader : public SimTest {
protected:
    void SetUp() override {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Test", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        BYTE blob[128];
        for (int i = 0; i < 128; ++i)
            blob[i] = static_cast<BYTE>(i);
        RegSetValueExW(key, L"Blob", 0, REG_BINARY, blob, sizeof(blob));
        RegCloseKey(key);
    }
};

TEST_F(RegistryReader, AnswersWindowsErrorCodes) {
    CqvqReg reg;
    DWORD type = 0;
    BYTE data[256] = {};
    DWORD size = sizeof(data);
    // Reading succeeds with the 64-bit view flag and, below, with no flag; either way the size
    // comes back as 128.
    EXPECT_EQ(reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Test", L"Blob", &type, data, &size,
                                 KEY_WOW64_64KEY),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(data[127], 127);

    // A 16-byte buffer answers ERROR_MORE_DATA and reports the needed 128 bytes in size.
    size = 16;
    EXPECT_EQ(
        reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Test", L"Blob", &type, data, &size, 0),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, 128u);

    // Null data with a size asks only for the length and still answers success.
    size = 0;
    EXPECT_EQ(
        reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Test", L"Blob", &type, nullptr, &size, 0),
        ERROR_SUCCESS);
    EXPECT_EQ(size, 128u);

    // A null size pointer, a null root or a null subkey each answer ERROR_BAD_ARGUMENTS.
    EXPECT_EQ(
        reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Test", L"Blob", &type, data, nullptr, 0),
        ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(reg.qvqGetRegistry(nullptr, L"x", L"Blob", &type, data, &size, 0), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, nullptr, L"Blob", &type, data, &size, 0),
              ERROR_BAD_ARGUMENTS);

    // A missing key answers ERROR_FILE_NOT_FOUND and leaves no key open, which the count of open
    // keys shows.
    size_t keysBefore = sim::OpenRegistryKeyCount();
    size = sizeof(data);
    EXPECT_EQ(
        reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Missing", L"Blob", &type, data, &size, 0),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(sim::OpenRegistryKeyCount(), keysBefore);
}

// Only REG_SZ is read: 127 characters plus the terminator are accepted, while 128 or more, an
// empty text, REG_EXPAND_SZ and REG_BINARY are refused.
TEST_F(RegistryReader, PolicyTextsMustEndInsideTheirBuffer) {
    struct Case {
        size_t length;
        DWORD type;
        bool read;
    } cases[] = {{5, REG_SZ, true},  {127, REG_SZ, true},       {128, REG_SZ, false},  {400, REG_SZ, false},
                 {0, REG_SZ, false}, {5, REG_EXPAND_SZ, false}, {5, REG_BINARY, false}};
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Test", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    for (const auto& c : cases) {
        std::wstring value(c.length, L'x');
        // The stored size counts the terminator: (length + 1) * 2 bytes.
        RegSetValueExW(key, L"Text", 0, c.type, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
        std::wstring text = L"unchanged";
        EXPECT_EQ(Qv::Shared::ReadRegString(key, L"Text", text), c.read) << c.length << " " << c.type;
        if (c.read) {
            EXPECT_EQ(text, value);
        }
    }
    RegCloseKey(key);
}

// Handle owners close what they hold once, and COM is uninitialised only where it was initialised.
TEST_F(SimTest, UniqueHandleClosesOnceAfterAMove) {
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        Qv::Shared::CScopedHandle first(raw);
        // After the move the source holds nothing, so only the second owner closes the event.
        Qv::Shared::CScopedHandle second(std::move(first));
        EXPECT_FALSE(first.IsValid());
        EXPECT_EQ(second.Get(), raw);
        // INVALID_HANDLE_VALUE counts as holding nothing, so its destructor closes nothing.
        Qv::Shared::CScopedHandle failed(INVALID_HANDLE_VALUE);
        EXPECT_FALSE(failed) << "a failed open holds nothing";
    }
    SetLastError(0);
    // The close fails with ERROR_INVALID_HANDLE because the owner already closed the event when
    // its scope ended.
    EXPECT_FALSE(CloseHandle(raw)) << "the owner closed the event when it went";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(SimTest, ComInitializeKeepsAnotherApartmentModel) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        Qv::Shared::CComInitialize mta(COINIT_MULTITHREADED);
        // Asking for the other apartment model answers RPC_E_CHANGED_MODE.
        EXPECT_EQ(mta.Result(), RPC_E_CHANGED_MODE);
    }
    {
        Qv::Shared::CComInitialize sta(COINIT_APARTMENTTHREADED);
        // The same model answers S_FALSE.
        EXPECT_EQ(sta.Result(), S_FALSE);
    }
    // A later initialisation still answers S_FALSE, so the first apartment outlived both guards.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE)
        << "the first initialisation stands";
    // The two calls balance the test's own two successful initialisations, since S_FALSE also
    // needs a matching uninitialise.
    CoUninitialize();
    CoUninitialize();
}
