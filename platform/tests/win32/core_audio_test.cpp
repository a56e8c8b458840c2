// Core Audio: the default render endpoint and its master volume and mute state.
#include <windows.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>

namespace {

// Each test gets COM initialised on its thread and a device enumerator from SetUp. OpenVolume adds
// the default endpoint and its volume interface. TearDown releases whichever of the three was
// obtained, volume first and enumerator last.
class CoreAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp keeps the test body from running. SUCCEEDED rather than S_OK also
        // accepts S_FALSE, which CoInitializeEx answers when the thread was already initialised.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                         IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&m_enumerator)));
    }
    // TearDown also runs after a failed or skipped SetUp or test body, so any of the pointers may
    // still be null and each is checked before Release.
    void TearDown() override {
        if (m_volume)
            m_volume->Release();
        if (m_device)
            m_device->Release();
        if (m_enumerator)
            m_enumerator->Release();
        CoUninitialize();
    }
    // The volume of the default render endpoint; skips the test on a machine without one.
    void OpenVolume() {
        HRESULT hr = m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &m_device);
        // GTEST_SKIP and ASSERT inside a helper only return from the helper, so every caller
        // checks m_volume afterwards before using it.
        if (hr == E_NOTFOUND)
            GTEST_SKIP() << "no audio render device";
        ASSERT_EQ(S_OK, hr);
        ASSERT_EQ(S_OK, m_device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                           reinterpret_cast<void**>(&m_volume)));
    }

    IMMDeviceEnumerator* m_enumerator = nullptr;
    IMMDevice* m_device = nullptr;
    IAudioEndpointVolume* m_volume = nullptr;
};

TEST_F(CoreAudio, MasterVolumeScalarReadsWhatWasSet) {
    OpenVolume();
    // A null m_volume here means OpenVolume skipped or failed; returning avoids dereferencing it.
    if (!m_volume)
        return;
    float saved = 0;
    // The current level is saved first and written back at the end, so the test leaves the
    // machine's volume as it found it.
    ASSERT_EQ(S_OK, m_volume->GetMasterVolumeLevelScalar(&saved));
    for (float level : {0.0f, 0.25f, 1.0f}) {
        ASSERT_EQ(S_OK, m_volume->SetMasterVolumeLevelScalar(level, nullptr));
        // -1 is outside the scalar range 0..1, so a Get that writes nothing cannot pass for a
        // level.
        float read = -1;
        ASSERT_EQ(S_OK, m_volume->GetMasterVolumeLevelScalar(&read));
        // The tolerance lets the endpoint round the stored scalar, so 0.25 read back as 0.2501
        // still passes.
        EXPECT_NEAR(level, read, 0.01f);
    }
    // Scalars are limited to 0.0..1.0; both sides of the range are probed.
    EXPECT_EQ(E_INVALIDARG, m_volume->SetMasterVolumeLevelScalar(1.5f, nullptr));
    EXPECT_EQ(E_INVALIDARG, m_volume->SetMasterVolumeLevelScalar(-0.1f, nullptr));
    EXPECT_EQ(E_POINTER, m_volume->GetMasterVolumeLevelScalar(nullptr));
    m_volume->SetMasterVolumeLevelScalar(saved, nullptr);
}

TEST_F(CoreAudio, MuteStateReadsWhatWasSet) {
    OpenVolume();
    if (!m_volume)
        return;
    BOOL saved = FALSE;
    ASSERT_EQ(S_OK, m_volume->GetMute(&saved));
    // The first SetMute(TRUE) may find the endpoint already muted and answer S_FALSE, so SUCCEEDED
    // is checked rather than S_OK.
    for (BOOL mute : {TRUE, FALSE}) {
        ASSERT_TRUE(SUCCEEDED(m_volume->SetMute(mute, nullptr)));
        // 2 is neither TRUE nor FALSE, so a GetMute that writes nothing fails the comparison.
        BOOL read = 2;
        ASSERT_EQ(S_OK, m_volume->GetMute(&read));
        EXPECT_EQ(mute, read);
    }
    // The loop ended with the endpoint unmuted, so setting FALSE again changes nothing.
    EXPECT_EQ(S_FALSE, m_volume->SetMute(FALSE, nullptr)); // no change
    EXPECT_EQ(E_POINTER, m_volume->GetMute(nullptr));
    m_volume->SetMute(saved, nullptr);
}

TEST_F(CoreAudio, EndpointIsActiveAndOnlyGivesKnownInterfaces) {
    OpenVolume();
    if (!m_volume)
        return;
    DWORD state = 0;
    ASSERT_EQ(S_OK, m_device->GetState(&state));
    EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_ACTIVE), state);
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, m_device->GetId(&id));
    EXPECT_NE(L'\0', id[0]);
    CoTaskMemFree(id);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, m_device->Activate(IID_IMMDeviceEnumerator, CLSCTX_ALL, nullptr, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(E_POINTER, m_device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, nullptr));
}

// This test never calls OpenVolume, so it also runs on a machine without a render device. eAll may
// be used to enumerate endpoints but is not a valid data flow for a default endpoint.
TEST_F(CoreAudio, DefaultEndpointArguments) {
    IMMDevice* device = nullptr;
    EXPECT_EQ(E_POINTER, m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, nullptr));
    EXPECT_EQ(E_INVALIDARG, m_enumerator->GetDefaultAudioEndpoint(eAll, eConsole, &device));
    EXPECT_EQ(nullptr, device);
}

} // namespace
