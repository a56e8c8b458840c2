// Core Audio: the device enumerator (CLSID_MMDeviceEnumerator), the machine's one render endpoint and
// its IAudioEndpointVolume.
#include "com/class_table.h"
#include "com/object_base.h"

#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <sim/audio.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#ifndef AUDCLNT_E_DEVICE_INVALIDATED
// Defined here for SDK headers that lack it; WithEndpoint returns it for a device that went away.
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004L)
#endif

namespace {

// The single render endpoint's ID text. GetId copies it out, terminating zero included.
constexpr wchar_t kRenderEndpointId[] = L"{0.0.0.00000000}.{6d1f3c4e-2a5b-4c8d-9e0f-1a2b3c4d5e6f}";

// One mutex guards the endpoint and its generation. Every COM object records the generation it was
// created under.
struct EndpointState {
    std::mutex lock;
    sim::AudioEndpoint endpoint;
    unsigned generation = 0; // changes when the device goes away: objects of an older one are invalid
};

// Allocated once and never deleted, so the state stays usable while other static objects are
// destroyed.
EndpointState& State() {
    static EndpointState* state = new EndpointState;
    return *state;
}

// Runs `f` on the endpoint when the device of `generation` is still there.
template <class F> HRESULT WithEndpoint(unsigned generation, F f) {
    EndpointState& s = State();
    std::lock_guard guard(s.lock);
    // An object created at generation 0 stays invalid after the device is removed (generation
    // becomes 1), even once a device is present again.
    if (!s.endpoint.present || s.generation != generation)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    return f(s.endpoint);
}

// The volume interface of one endpoint generation. Each implemented getter and setter reads or
// writes the shared endpoint through WithEndpoint.
class EndpointVolume final : public qvp::ComObjectBase<IAudioEndpointVolume> {
public:
    explicit EndpointVolume(unsigned generation) : m_generation(generation) {}

    HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        return WithEndpoint(m_generation, [&](sim::AudioEndpoint&) {
            *count = 2;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float level, LPCGUID) override {
        // Levels outside 0..1 are refused, and so is NaN, because both comparisons fail for it.
        if (!(level >= 0.0f && level <= 1.0f))
            return E_INVALIDARG;
        return WithEndpoint(m_generation, [&](sim::AudioEndpoint& e) {
            e.level = level;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* level) override {
        // The fault hook is checked before the argument, so an injected code is returned even for
        // a null pointer.
        if (auto code = sim::detail::Fault("IAudioEndpointVolume::GetMasterVolumeLevelScalar"))
            return static_cast<HRESULT>(*code);
        if (!level)
            return E_POINTER;
        return WithEndpoint(m_generation, [&](sim::AudioEndpoint& e) {
            *level = e.level;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, float, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, float, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID) override {
        return WithEndpoint(m_generation, [&](sim::AudioEndpoint& e) {
            // Setting the state it already has answers S_FALSE: SetMute(TRUE) on a muted endpoint
            // returns S_FALSE.
            bool changed = e.muted != (mute != FALSE);
            e.muted = mute != FALSE;
            return changed ? S_OK : S_FALSE;
        });
    }
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override {
        if (auto code = sim::detail::Fault("IAudioEndpointVolume::GetMute"))
            return static_cast<HRESULT>(*code);
        if (!mute)
            return E_POINTER;
        return WithEndpoint(m_generation, [&](sim::AudioEndpoint& e) {
            *mute = e.muted ? TRUE : FALSE;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT*, UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) override {
        if (!mask)
            return E_POINTER;
        *mask = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVolumeRange(float*, float*, float*) override { return E_NOTIMPL; }

private:
    unsigned m_generation;
};

class RenderEndpoint final : public qvp::ComObjectBase<IMMDevice> {
public:
    explicit RenderEndpoint(unsigned generation) : m_generation(generation) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) override {
        if (auto code = sim::detail::Fault("IMMDevice::Activate"))
            return static_cast<HRESULT>(*code);
        if (!ppInterface)
            return E_POINTER;
        *ppInterface = nullptr;
        // The device must still be present under this generation before the interface is looked
        // at. A vanished device gives AUDCLNT_E_DEVICE_INVALIDATED, not E_NOINTERFACE.
        HRESULT hr = WithEndpoint(m_generation, [](sim::AudioEndpoint&) { return S_OK; });
        if (FAILED(hr))
            return hr;
        if (iid != IID_IAudioEndpointVolume)
            return E_NOINTERFACE;
        return qvp::AnswerAs(new EndpointVolume(m_generation), iid, ppInterface);
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (!id)
            return E_POINTER;
        // The caller frees the ID with CoTaskMemFree; sizeof covers the terminating zero.
        auto* text = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(kRenderEndpointId)));
        if (!text)
            return E_OUTOFMEMORY;
        std::memcpy(text, kRenderEndpointId, sizeof(kRenderEndpointId));
        *id = text;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (!state)
            return E_POINTER;
        // A vanished device is not an error here: the call succeeds and reports
        // DEVICE_STATE_NOTPRESENT.
        EndpointState& s = State();
        std::lock_guard guard(s.lock);
        *state = s.endpoint.present && s.generation == m_generation ? DEVICE_STATE_ACTIVE
                                                                    : DEVICE_STATE_NOTPRESENT;
        return S_OK;
    }

private:
    unsigned m_generation;
};

class DeviceEnumerator final : public qvp::ComObjectBase<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                      IMMDevice** endpoint) override {
        if (auto code = sim::detail::Fault("IMMDeviceEnumerator::GetDefaultAudioEndpoint"))
            return static_cast<HRESULT>(*code);
        if (!endpoint)
            return E_POINTER;
        *endpoint = nullptr;
        // Argument checks come first: a bad flow or role gives E_INVALIDARG even for capture, and
        // only a valid capture request gives E_NOTFOUND.
        if ((dataFlow != eRender && dataFlow != eCapture) || role < eConsole || role >= ERole_enum_count)
            return E_INVALIDARG;
        if (dataFlow == eCapture)
            return E_NOTFOUND; // the machine models no recording device
        unsigned generation = 0;
        {
            EndpointState& s = State();
            std::lock_guard guard(s.lock);
            if (!s.endpoint.present)
                return E_NOTFOUND;
            // The generation is read under the lock, so the returned endpoint belongs to the
            // device present at this moment.
            generation = s.generation;
        }
        *endpoint = new RenderEndpoint(generation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
};

// Runs during static initialization, registering the enumerator's class and a machine-reset hook
// before any client can ask for them.
const bool g_registered = [] {
    qvp::RegisterPlatformClass(CLSID_MMDeviceEnumerator, [](REFIID riid, void** ppv) {
        return qvp::AnswerAs(new DeviceEnumerator, riid, ppv);
    });
    // A reset installs a default AudioEndpoint through SetAudioEndpoint, which advances the
    // generation when a device was present.
    sim::detail::OnMachineReset([] { sim::SetAudioEndpoint(sim::AudioEndpoint{}); });
    return true;
}();

} // namespace

namespace sim {

AudioEndpoint AudioEndpointState() {
    EndpointState& s = State();
    std::lock_guard guard(s.lock);
    return s.endpoint;
}

void SetAudioEndpoint(const AudioEndpoint& endpoint) {
    EndpointState& s = State();
    std::lock_guard guard(s.lock);
    // Only a change from present to absent advances the generation, which invalidates every object
    // created earlier.
    if (s.endpoint.present && !endpoint.present)
        ++s.generation;
    s.endpoint = endpoint;
    // The stored level is clamped, so 1.5 is kept as 1.0.
    s.endpoint.level = std::clamp(endpoint.level, 0.0f, 1.0f);
}

} // namespace sim
