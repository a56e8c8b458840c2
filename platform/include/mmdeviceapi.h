// Core Audio device discovery: the device enumerator and the audio endpoint devices.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "unknwn.h"
#include "wtypes.h"

#ifndef E_NOTFOUND
// Defined only when absent, so an earlier definition elsewhere is kept.
#define E_NOTFOUND HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
#endif

// States combine by OR as the dwStateMask of EnumAudioEndpoints; DEVICE_STATEMASK_ALL is all four,
// 0x1|0x2|0x4|0x8 = 0xf.
#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
#define DEVICE_STATEMASK_ALL 0x0000000f

// eAll is for enumeration only; GetDefaultAudioEndpoint takes eRender or eCapture. The _enum_count
// members count the values and are not passed.
typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0001 {
    eRender = 0,
    eCapture = 1,
    eAll = 2,
    EDataFlow_enum_count = 3
} EDataFlow;

typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0002 {
    eConsole = 0,
    eMultimedia = 1,
    eCommunications = 2,
    ERole_enum_count = 3
} ERole;

#ifndef QV_PROPVARIANT_DECLARED
#define QV_PROPVARIANT_DECLARED
// The guard lets another header declare the same type first without a clash; Activate takes only a
// pointer, so the incomplete type suffices.
struct tagPROPVARIANT;
typedef struct tagPROPVARIANT PROPVARIANT;
#endif
struct IPropertyStore;
struct IMMDeviceCollection;
struct IMMNotificationClient;

// Calls reach these by vtable position, so their order must stay. GetId allocates the string,
// which the caller frees with CoTaskMemFree.
struct IMMDevice : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams,
                                               void** ppInterface) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* ppstrId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* pdwState) = 0;
};
QV_UUID(IMMDevice, "D666063F-1587-4E43-81F1-B948E807363F");
inline constexpr IID IID_IMMDevice = __uuidof(IMMDevice);

struct IMMDeviceEnumerator : public IUnknown {
    // EnumAudioEndpoints filters by the state bits above; GetDefaultAudioEndpoint answers
    // E_NOTFOUND when no device of that flow exists.
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                                         IMMDeviceCollection** ppDevices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                              IMMDevice** ppEndpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
};
QV_UUID(IMMDeviceEnumerator, "A95664D2-9614-4F35-A746-DE8DB63617E6");
inline constexpr IID IID_IMMDeviceEnumerator = __uuidof(IMMDeviceEnumerator);

struct MMDeviceEnumerator;
QV_UUID(MMDeviceEnumerator, "BCDE0395-E52F-467C-8E3D-C4579291692E");
// The class id passed to CoCreateInstance, asking for IID_IMMDeviceEnumerator, to get the
// enumerator.
inline constexpr CLSID CLSID_MMDeviceEnumerator = __uuidof(MMDeviceEnumerator);
