// Core Audio endpoint volume: the master volume and mute state of an audio endpoint device.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "unknwn.h"

// Bits of the mask answered by QueryHardwareSupport, one per function the endpoint's hardware
// carries out itself; they combine by OR, so volume and mute together give 0x3.
#define ENDPOINT_HARDWARE_SUPPORT_VOLUME 0x00000001
#define ENDPOINT_HARDWARE_SUPPORT_MUTE 0x00000002
#define ENDPOINT_HARDWARE_SUPPORT_METER 0x00000004

struct IAudioEndpointVolumeCallback;

// Calls reach these methods by their position in the vtable, so the order must stay as it is and
// nothing may be inserted between them.
struct IAudioEndpointVolume : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback* pNotify) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* pNotify) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* pnChannelCount) = 0;
    // Plain level methods take decibels within GetVolumeRange, Scalar ones a value from 0.0 to
    // 1.0; pguidEventContext reaches registered callbacks so a caller can recognise its own
    // change.
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float fLevelDB, LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float fLevel, LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float* pfLevelDB) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* pfLevel) = 0;
    // nChannel counts from zero and stays below the count from GetChannelCount.
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT nChannel, float fLevelDB,
                                                            LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT nChannel, float fLevel,
                                                                  LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT nChannel, float* pfLevelDB) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT nChannel, float* pfLevel) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMute(BOOL bMute, LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMute(BOOL* pbMute) = 0;
    // pnStep is the current step, from zero to pnStepCount minus one; VolumeStepUp and
    // VolumeStepDown move one step.
    virtual HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* pnStep, UINT* pnStepCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* pdwHardwareSupportMask) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolumeRange(float* pflVolumeMindB, float* pflVolumeMaxdB,
                                                     float* pflVolumeIncrementdB) = 0;
};
QV_UUID(IAudioEndpointVolume, "5CDF2C82-841E-4546-9722-0CF74078229A");
// A compile-time constant read from the id that QV_UUID gives the type on the line above.
inline constexpr IID IID_IAudioEndpointVolume = __uuidof(IAudioEndpointVolume);
