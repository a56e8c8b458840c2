// The SMBIOS reader: one load per process, the split into structures and the BIOS characteristics, with
// tables that the BIOS may get wrong. The table is cached once per process: each test starts without it.
#include "qvqWmiSmBios.h"
#include "brenlow_process.h"

#include <sim/bios.h>
#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/wmi.h>

#include "qv_test.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

using Qv::Shared::CqvqWmiSmBios;

namespace {

using Bytes = std::vector<BYTE>;

// A structure: type, formatted area of `length` bytes (type and length included), then its strings.
Bytes Structure(BYTE type, BYTE length, const std::vector<std::string>& strings = {}) {
    // A structure of length 4 without strings becomes {type, 4, 0, 0, 0, 0}: the formatted area,
    // then two zeros closing an empty string set. With strings, each one ends in 0 and one more 0
    // closes the set, so Structure(2, 6, {"Board", "X"}) is 6 + 6 + 2 + 1 = 15 bytes.
    Bytes b(length, 0);
    b[0] = type;
    b[1] = length;
    for (const std::string& s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    if (strings.empty())
        b.push_back(0);
    b.push_back(0);
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The table is read once per process: each test starts from a process that has not read it.
class SmBios : public brenlow_test::BrenlowTest {
protected:
    SmBios() : BrenlowTest(false) {}
};

} // namespace

struct CharacteristicsCase {
    const char* name;
    std::uint64_t characteristics;
    bool wireless4;
};
void PrintTo(const CharacteristicsCase& c, std::ostream* os) {
    *os << c.name;
}
class SmBiosCharacteristics : public SmBios, public ::testing::WithParamInterface<CharacteristicsCase> {};

TEST_P(SmBiosCharacteristics, Bit32GivesWireless4) {
    // For example, 1ull << 32 splits into low 0 and high 1.
    sim::SetSmBiosTables(sim::SmBiosTableWithCharacteristics(GetParam().characteristics));
    CqvqWmiSmBios smbios;
    EXPECT_EQ(smbios.IsWireless4Supported(), GetParam().wireless4);
    DWORD low = 1, high = 1;
    EXPECT_EQ(smbios.GetBiosCharacteristics(&low, &high), 0);
    EXPECT_EQ(low, static_cast<DWORD>(GetParam().characteristics));
    EXPECT_EQ(high, static_cast<DWORD>(GetParam().characteristics >> 32));
}

// Clear sets bits 7 and 33 but not 32. LowHalfOnly sets all of bits 0 to 31 and none above them.
INSTANTIATE_TEST_SUITE_P(Bits, SmBiosCharacteristics,
                         ::testing::Values(CharacteristicsCase{"Set", 1ull << 32, true},
                                           CharacteristicsCase{"Clear", 0x0000000200000080ull, false},
                                           CharacteristicsCase{"LowHalfOnly", 0xFFFFFFFFull, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmBios, DefaultMachineIsWireless4AndALegacyOneIsNot) {
    EXPECT_TRUE(CqvqWmiSmBios().IsWireless4Supported());
}

TEST_F(SmBios, LegacyMachineIsNotWireless4) {
    sim::BiosSetup bios;
    bios.kind = sim::BiosKind::Legacy;
    sim::SetBios(bios);
    EXPECT_FALSE(CqvqWmiSmBios().IsWireless4Supported());
}

TEST_F(SmBios, StructureWithoutStringsIsFollowedByTheNext) {
    // An empty string set ends in two zeros, and the split must step past both to find the type-2
    // structure, whose second byte is its length 6.
    sim::SetSmBiosTables(Join({Structure(1, 8), Structure(2, 6, {"Board", "X"}), Structure(127, 4)}));
    CqvqWmiSmBios smbios;
    auto first = smbios.FindStructuresByType(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].strings.empty());
    auto second = smbios.FindStructuresByType(2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].pData[1], 6);
    EXPECT_EQ(smbios.FindStructuresByType(127).size(), 1u);
    EXPECT_TRUE(smbios.FindStructuresByType(3).empty());
}

TEST_F(SmBios, StringsAreCutAt127Characters) {
    // The 200-character string comes back as its first 127 characters, and the split still finds
    // the next string, b.
    sim::SetSmBiosTables(Structure(1, 4, {std::string(200, 'a'), "b"}));
    auto found = CqvqWmiSmBios().FindStructuresByType(1);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].strings.size(), 2u);
    EXPECT_EQ(found[0].strings[0], std::wstring(127, L'a'));
    EXPECT_EQ(found[0].strings[1], L"b");
}

TEST_F(SmBios, TwoBiosInformationStructuresLeaveTheOutputsAlone) {
    // With two BIOS information structures, the call answers 0 but writes neither output,
    // Wireless4 is false, and a null low output answers -1.
    Bytes info = sim::SmBiosTableWithCharacteristics(1ull << 32);
    sim::SetSmBiosTables(Join({info, info}));
    CqvqWmiSmBios smbios;
    DWORD low = 7, high = 7;
    EXPECT_EQ(smbios.GetBiosCharacteristics(&low, &high), 0);
    EXPECT_EQ(low, 7u);
    EXPECT_EQ(high, 7u);
    EXPECT_FALSE(smbios.IsWireless4Supported());
    EXPECT_EQ(smbios.GetBiosCharacteristics(nullptr, &high), -1);
}

TEST_F(SmBios, ShortBiosInformationHasNoCharacteristics) {
    // Length 0x11 is one byte short, so even with a bit set in the area, high keeps 7 and
    // Wireless4 is false.
    Bytes info = Structure(0, 0x11, {"V"});
    info[14] = 1; // inside the short area, but the characteristics need 0x12 bytes
    sim::SetSmBiosTables(info);
    CqvqWmiSmBios smbios;
    DWORD low = 7, high = 7;
    EXPECT_EQ(smbios.GetBiosCharacteristics(&low, &high), 0);
    EXPECT_EQ(high, 7u);
    EXPECT_FALSE(smbios.IsWireless4Supported());
}

struct DamageCase {
    const char* name;
    Bytes table;
    // When size is given, it is passed to SetSmBiosTables with the table.
    std::optional<std::uint32_t> size;
    size_t type1; // structures of type 1 found
};
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}
class SmBiosDamage : public SmBios, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SmBiosDamage, SplitStopsInsideTheTable) {
    sim::SetSmBiosTables(GetParam().table, GetParam().size);
    CqvqWmiSmBios smbios;
    EXPECT_EQ(smbios.FindStructuresByType(1).size(), GetParam().type1);
    EXPECT_TRUE(smbios.FindStructuresByType(9).empty());
}

// Each Structure(1, 4) is 6 bytes. A size of 8 cuts the second one, which needs bytes 6 to 11,
// while 4096 leaves both. {1, 4, 0, 0, 0} is 5 bytes, one short of a closed empty set, so it finds
// none. A length of 2, a formatted area of 20 past the end, or a string set that never closes
// stops the split there, so no type 9 is ever found.
INSTANTIATE_TEST_SUITE_P(
    Tables, SmBiosDamage,
    ::testing::Values(
        DamageCase{"CutInStrings", Join({Structure(1, 4, {"x"}), Bytes{9, 4, 0, 0, 'a', 'b'}}), std::nullopt,
                   1},
        DamageCase{"CutInFormattedArea", Join({Structure(1, 4), Bytes{9, 20, 0, 0}}), std::nullopt, 1},
        DamageCase{"LengthUnderFour", Join({Structure(1, 4), Bytes{9, 2, 0, 0}, Structure(1, 4)}),
                   std::nullopt, 1},
        DamageCase{"SizeBeyondTheArray", Join({Structure(1, 4), Structure(1, 4)}), 4096u, 2},
        DamageCase{"SizeCutsTheSecond", Join({Structure(1, 4), Structure(1, 4)}), 8u, 1},
        DamageCase{"MissingEndOfEmptySet", Bytes{1, 4, 0, 0, 0}, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmBios, TwoConstructionsQueryWmiOnce) {
    // Two readers in one process make one connection to root\wmi, since the table is kept after
    // the first load.
    CqvqWmiSmBios first;
    CqvqWmiSmBios second;
    EXPECT_EQ(first.GetLoadResult(), S_OK);
    EXPECT_EQ(second.GetLoadResult(), S_OK);
    EXPECT_EQ(sim::WmiConnectionCount(L"root\\wmi"), 1u);
}

TEST_F(SmBios, FailedLoadIsTriedAgain) {
    // Only the first ConnectServer fails. GetBiosCharacteristics then answers -2 and Wireless4 is
    // false, while the next reader loads, since a failed load is not kept.
    sim::FailCall("IWbemLocator::ConnectServer", 1, static_cast<std::uint32_t>(WBEM_E_ACCESS_DENIED));
    CqvqWmiSmBios failed;
    EXPECT_EQ(failed.GetLoadResult(), WBEM_E_ACCESS_DENIED);
    DWORD low = 0, high = 0;
    EXPECT_EQ(failed.GetBiosCharacteristics(&low, &high), -2);
    EXPECT_FALSE(failed.IsWireless4Supported());
    CqvqWmiSmBios loaded;
    EXPECT_EQ(loaded.GetLoadResult(), S_OK);
    EXPECT_TRUE(loaded.IsWireless4Supported());
}

TEST_F(SmBios, ATableOfVersionZeroIsLoadedOnceAndKeepsItsStructures) {
    // The second reader keeps the first split table: one connection, one type-1 structure holding
    // "first", and no type 2.
    sim::SetSmBiosTables(Join({Structure(1, 4, {"first"}), Structure(127, 4)}), std::nullopt, 0, 0);
    CqvqWmiSmBios first;
    ASSERT_EQ(first.GetLoadResult(), S_OK);
    ASSERT_EQ(first.FindStructuresByType(1).size(), 1u);
    // A larger table now: a second reader must not load it over the split one.
    sim::SetSmBiosTables(
        Join({Structure(1, 4, {"second"}), Structure(1, 4, {"third"}), Structure(2, 8), Structure(127, 4)}),
        std::nullopt, 0, 0);
    CqvqWmiSmBios second;
    EXPECT_EQ(second.GetLoadResult(), S_OK);
    EXPECT_EQ(sim::WmiConnectionCount(L"root\\wmi"), 1u);
    auto found = second.FindStructuresByType(1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].strings, std::vector<std::wstring>{L"first"});
    EXPECT_TRUE(second.FindStructuresByType(2).empty());
}

TEST_F(SmBios, ALoadThatWmiDoesNotAnswerFailsAfterItsBoundAndTheNextOneLoads) {
    // The clock runs 1000 times fast, so the load's bound passes in real milliseconds. The 20 s
    // real wait catches only a load without a bound.
    sim::SetClockRate(1000);
    sim::SetWmiClassHung(L"root\\wmi", L"MSSmBios_RawSMBiosTables", true);
    const std::uint64_t before = sim::InterruptTime100ns();
    // The load runs on its own thread, which sets up COM in the multithreaded apartment for it.
    auto load = std::async(std::launch::async, [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = CqvqWmiSmBios().GetLoadResult();
        CoUninitialize();
        return hr;
    });
    const bool ended = load.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Let a load that waits without bound go on, so that the test ends either way.
    sim::SetWmiClassHung(L"root\\wmi", L"MSSmBios_RawSMBiosTables", false);
    ASSERT_TRUE(ended) << "the load waits for WMI without bound";
    EXPECT_TRUE(FAILED(load.get()));
    // Interrupt time is in units of 100 ns, so dividing by 10000 gives milliseconds on the
    // simulated clock.
    const std::uint64_t waitedMs = (sim::InterruptTime100ns() - before) / 10000;
    EXPECT_GE(waitedMs, static_cast<std::uint64_t>(Qv::Shared::kSmBiosLoadTimeoutMs));
    CqvqWmiSmBios loaded;
    EXPECT_EQ(loaded.GetLoadResult(), S_OK);
    EXPECT_TRUE(loaded.IsWireless4Supported());
}
