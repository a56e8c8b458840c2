// The container's data: answers from the registry cache of the last run while the start-up switch is on,
// from memory, or from the module; the cache switch set from the count of network devices; latest data.
#include "container_test_support.h"

#include <BrenlowRegistryKeys.h>
#include <devguid.h>
#include <sim/devices.h>

namespace {

// The value store of the latest data that the container reads at start-up and writes on
// SetLatestData.
const std::wstring kCacheKey = std::wstring(L"HKLM\\") + Brenlow::kLatestDataCacheKeyPath;
// The wireless cache's GPS key, whose subkeys are emptied when the count of network devices
// changes.
const std::wstring kGpsKey = std::wstring(L"HKLM\\") + Brenlow::kRadioCacheKeyPath + L"\\GPS";

class CacheTest : public ContainerTest {
protected:
    // The count of network devices is the one the last run stored, and the last run left `cached`.
    void StartWithUnchangedDevices(const wchar_t* cached) {
        // The first call stores the current device count (and empties the caches if the count
        // changed), so the cached value written next survives. InitializeCachedDataAtStartup then
        // finds the count unchanged and turns the switch on.
        GetNetDevCtUnchanged();
        sim::SetRegistryString(kCacheKey, kWirelessEventName, cached);
        CVoskEventContainer::InitializeCachedDataAtStartup();
        ASSERT_EQ(CVoskEventContainer::GetUseCachedDataAtStartup(), 1);
    }
    // Gives back the text only for a VT_BSTR answer and an empty string otherwise, after checking
    // the HRESULT.
    std::wstring Get(const wchar_t* name, const wchar_t* valueName, HRESULT expected = S_OK) {
        CComVariant data;
        EXPECT_EQ(m_container->GetData(CComBSTR(name), CComBSTR(valueName), &data), expected);
        return data.vt == VT_BSTR ? std::wstring(data.bstrVal) : std::wstring();
    }
};

// The cache answers three reads and the module none. The second read names the event in another
// case and passes Default.Data as the value name, yet still gets the cache. The value stays in the
// registry until the third read, which deletes it, turns the switch off and brings the read count
// to 3. Only the fourth read reaches the module, with an empty value name.
TEST_F(CacheTest, ThreeAnswersFromTheCacheThenFromTheModule) {
    StartWithUnchangedDevices(L"<cached/>");
    m_backEnd.SetSourceData(L"<source/>");
    EXPECT_EQ(Get(kWirelessEventName, L""), L"<cached/>");
    EXPECT_EQ(Get(L"wireless.globalchanged.2.0", L"Default.Data"), L"<cached/>");
    EXPECT_TRUE(sim::GetRegistryString(kCacheKey, kWirelessEventName).has_value());
    EXPECT_EQ(CVoskEventContainer::GetUseCachedDataAtStartup(), 1);
    EXPECT_EQ(Get(kWirelessEventName, L""), L"<cached/>");
    EXPECT_FALSE(sim::GetRegistryString(kCacheKey, kWirelessEventName).has_value());
    EXPECT_EQ(CVoskEventContainer::GetUseCachedDataAtStartup(), 0);
    EXPECT_EQ(CVoskEventContainer::GetCachedReadCount(), 3);
    EXPECT_TRUE(m_backEnd.Calls().empty());
    EXPECT_EQ(Get(kWirelessEventName, L""), L"<source/>");
    EXPECT_EQ(m_backEnd.Calls(), std::vector<std::wstring>{L"GetData Wireless.GlobalChanged.2.0 "});
}

// With the switch off, memory answers and the cached registry value is removed.
// ForceRetrievalOfDataFromSource(1) sends reads to the module, and 2 is out of range.
TEST_F(CacheTest, AfterTheSourcesStartedRequestsGoToMemoryAndDropTheCachedValue) {
    StartWithUnchangedDevices(L"<cached/>");
    ASSERT_EQ(CVoskEventContainer::UseCachedDataAtStartup(FALSE), S_OK);
    CComVariant memory(L"<memory/>");
    ASSERT_EQ(CVoskEventContainer::SetLatestData(kWirelessEventName, &memory), S_OK);
    EXPECT_EQ(Get(kWirelessEventName, L""), L"<memory/>");
    EXPECT_FALSE(sim::GetRegistryString(kCacheKey, kWirelessEventName).has_value());
    // Forced to the source.
    ASSERT_EQ(CVoskEventContainer::ForceRetrievalOfDataFromSource(1), S_OK);
    EXPECT_EQ(Get(kWirelessEventName, L""), L"<source/>");
    EXPECT_EQ(CVoskEventContainer::ForceRetrievalOfDataFromSource(2), E_INVALIDARG);
}

// Bust.The.Cache.Data skips the cache: the module is asked with Default.Data, the registry value
// stays and no cached read is counted. The value name matches in any case, and when memory holds
// data, memory still answers the bust.
TEST_F(CacheTest, BustTheCacheNeverTouchesTheRegistry) {
    StartWithUnchangedDevices(L"<cached/>");
    EXPECT_EQ(Get(kWirelessEventName, L"Bust.The.Cache.Data"), L"<source/>");
    EXPECT_EQ(m_backEnd.Calls(),
              std::vector<std::wstring>{L"GetData Wireless.GlobalChanged.2.0 Default.Data"});
    EXPECT_EQ(sim::GetRegistryString(kCacheKey, kWirelessEventName), L"<cached/>");
    EXPECT_EQ(CVoskEventContainer::GetCachedReadCount(), 0);

    CComVariant memory(L"<memory/>");
    ASSERT_EQ(CVoskEventContainer::SetLatestData(kWirelessEventName, &memory), S_OK);
    sim::SetRegistryString(kCacheKey, kWirelessEventName, L"<cached/>");
    EXPECT_EQ(Get(kWirelessEventName, L"BUST.THE.CACHE.DATA"), L"<memory/>");
    EXPECT_EQ(sim::GetRegistryString(kCacheKey, kWirelessEventName), L"<cached/>");
    EXPECT_EQ(CVoskEventContainer::GetUseCachedDataAtStartup(), 1);
}

// Any other value name deletes that event's cached value and goes to the module under that value
// name, with pmc.data normalised to PMC.Data.
TEST_F(CacheTest, OtherValueNamesDeleteTheCachedValueAndAskTheModule) {
    StartWithUnchangedDevices(L"<cached/>");
    sim::SetRegistryString(kCacheKey, kPmcEventName, L"<pmc/>");
    Get(L"pmc.data", L"EventRate");
    EXPECT_FALSE(sim::GetRegistryString(kCacheKey, kPmcEventName).has_value());
    EXPECT_EQ(m_backEnd.Calls(), std::vector<std::wstring>{L"GetData PMC.Data EventRate"});
}

// A REG_BINARY value under the wireless name is not served from the cache. The source answers and
// the read count stays 0.
TEST_F(CacheTest, ACachedByteArrayIsNeverAnswered) {
    StartWithUnchangedDevices(L"<cached/>");
    sim::SetRegistryBinary(kCacheKey, kWirelessEventName, {1, 2, 3, 4});
    EXPECT_EQ(Get(kWirelessEventName, L""), L"<source/>");
    EXPECT_EQ(CVoskEventContainer::GetCachedReadCount(), 0);
}

// An empty cached string counts as absent: it is deleted and the source answers.
TEST_F(CacheTest, AnEmptyCachedTextIsDeletedAndTheSourceAsked) {
    StartWithUnchangedDevices(L"");
    EXPECT_EQ(Get(kWirelessEventName, L""), L"<source/>");
    EXPECT_FALSE(sim::GetRegistryString(kCacheKey, kWirelessEventName).has_value());
    EXPECT_EQ(CVoskEventContainer::GetCachedReadCount(), 0);
}

// 20000 characters check that the read returns all of a long value.
TEST_F(CacheTest, ALongCachedTextIsReadWhole) {
    std::wstring longText(20000, L'x');
    StartWithUnchangedDevices(longText.c_str());
    EXPECT_EQ(Get(kWirelessEventName, L""), longText);
}

// The stored count of 99 differs from the machine's, so the call returns false. The wireless value
// is set to an empty string, not deleted; GPS subkeys go while the GPS key stays; the new count is
// stored, so the next call returns true.
TEST_F(CacheTest, AChangedDeviceCountEmptiesTheWirelessCachesBeforeTheStart) {
    sim::SetRegistryDword(kCacheKey, L"NetworkDeviceCount", 99);
    sim::SetRegistryString(kCacheKey, kWirelessEventName, L"<old/>");
    sim::CreateRegistryKey(kGpsKey + L"\\0");
    EXPECT_FALSE(GetNetDevCtUnchanged());
    EXPECT_EQ(sim::GetRegistryString(kCacheKey, kWirelessEventName), L"");
    EXPECT_FALSE(sim::RegistryKeyExists(kGpsKey + L"\\0"));
    EXPECT_TRUE(sim::RegistryKeyExists(kGpsKey));
    EXPECT_NE(sim::GetRegistryDword(kCacheKey, L"NetworkDeviceCount"), 99u);
    // The next run finds the count unchanged.
    EXPECT_TRUE(GetNetDevCtUnchanged());
}

// Of two network-class devices, only the one with location information is counted, so the stored
// count is 1.
TEST_F(CacheTest, OnlyNetworkDevicesWhoseLocationReadsAreCounted) {
    sim::PlugDevice(sim::Device(L"PCI\\VEN_8086&DEV_4229\\1")
                        .Class(L"Net", GUID_DEVCLASS_NET)
                        .LocationInformation(L"PCI bus 3, device 0, function 0"));
    sim::PlugDevice(sim::Device(L"ROOT\\NET\\0000").Class(L"Net", GUID_DEVCLASS_NET));
    GetNetDevCtUnchanged();
    EXPECT_EQ(sim::GetRegistryDword(kCacheKey, L"NetworkDeviceCount"), 1u);
}

// A null name or null output gives E_POINTER, and an empty event or value name gives E_INVALIDARG.
// A valid SetData reaches the module with the name normalised.
TEST_F(CacheTest, RequestsWithoutAnEventNameAreRefused) {
    CComVariant data;
    EXPECT_EQ(m_container->GetData(nullptr, CComBSTR(L""), &data), E_POINTER);
    EXPECT_EQ(m_container->GetData(CComBSTR(L"x"), CComBSTR(L""), nullptr), E_POINTER);
    EXPECT_EQ(m_container->GetData(CComBSTR(L""), CComBSTR(L""), &data), E_INVALIDARG);
    EXPECT_EQ(m_container->SetData(CComBSTR(L""), CComBSTR(L"EventRate"), CComVariant(5)), E_INVALIDARG);
    EXPECT_EQ(m_container->SetData(CComBSTR(L"PMC.Data"), CComBSTR(L""), CComVariant(5)), E_INVALIDARG);
    EXPECT_EQ(m_container->SetData(CComBSTR(L"pmc.data"), CComBSTR(L"EventRate"), CComVariant(5)), S_OK);
    EXPECT_EQ(m_backEnd.Calls(), std::vector<std::wstring>{L"SetData PMC.Data EventRate"});
}

// Text goes to the registry as a string and a byte array as REG_BINARY, while a number stays only
// in memory. Latest looks names up in their exact case. An empty name gives E_FAIL, where null
// gives E_POINTER.
TEST_F(CacheTest, LatestDataIsStoredInMemoryAndTextsAndArraysInTheRegistry) {
    CComVariant text(L"Docked");
    ASSERT_EQ(CVoskEventContainer::SetLatestData(L"folio.changed", &text), S_OK);
    EXPECT_EQ(sim::GetRegistryString(kCacheKey, kFolioEventName), L"Docked");
    CComVariant bytes = Bytes({9, 8});
    ASSERT_EQ(CVoskEventContainer::SetLatestData(kVisibleScreenSpaceEventName, &bytes), S_OK);
    auto stored = sim::GetRegistryValue(kCacheKey, kVisibleScreenSpaceEventName);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, static_cast<std::uint32_t>(REG_BINARY));
    EXPECT_EQ(stored->data, (std::vector<std::uint8_t>{9, 8}));
    CComVariant number(5);
    ASSERT_EQ(CVoskEventContainer::SetLatestData(kPmcEventName, &number), S_OK);
    EXPECT_FALSE(sim::GetRegistryValue(kCacheKey, kPmcEventName).has_value());
    // Looked up exactly as named.
    EXPECT_EQ(Latest(kPmcEventName).vt, VT_I4);
    EXPECT_EQ(Latest(L"pmc.data").vt, VT_EMPTY);
    EXPECT_EQ(CVoskEventContainer::SetLatestData(L"", &number), E_FAIL);
    EXPECT_EQ(CVoskEventContainer::SetLatestData(nullptr, &number), E_POINTER);
}

// ForgetLatestData normalises its name, removes only that event from memory and the registry,
// answers S_OK again when nothing is left, and refuses an empty name.
TEST_F(CacheTest, ForgottenLatestDataLeavesMemoryAndRegistryAndTheOtherNamesAlone) {
    CComVariant text(L"Docked"), bytes = Bytes({9, 8});
    ASSERT_EQ(CVoskEventContainer::SetLatestData(kFolioEventName, &text), S_OK);
    ASSERT_EQ(CVoskEventContainer::SetLatestData(kVisibleScreenSpaceEventName, &bytes), S_OK);
    EXPECT_EQ(CVoskEventContainer::ForgetLatestData(L"FOLIO.CHANGED"), S_OK);
    EXPECT_EQ(Latest(kFolioEventName).vt, VT_EMPTY);
    EXPECT_FALSE(sim::GetRegistryValue(kCacheKey, kFolioEventName).has_value());
    EXPECT_EQ(Latest(kVisibleScreenSpaceEventName).vt, VT_ARRAY | VT_UI1);
    EXPECT_TRUE(sim::GetRegistryValue(kCacheKey, kVisibleScreenSpaceEventName).has_value());
    EXPECT_EQ(CVoskEventContainer::ForgetLatestData(kFolioEventName), S_OK) << "nothing left to forget";
    EXPECT_EQ(CVoskEventContainer::ForgetLatestData(L""), E_INVALIDARG);
}

} // namespace
