/* The ids of Core Audio that <mmdeviceapi.h> and <endpointvolume.h> declare. The Windows SDK defines
   them in its import libraries; MinGW-w64's libuuid lacks them, so the referee defines the ones the
   tests use. */
#include <windows.h>
#include <mmdeviceapi.h>
#include <endpointvolume.h>

const CLSID CLSID_MMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
const IID IID_IMMDeviceEnumerator = {
    0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
const IID IID_IAudioEndpointVolume = {
    0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};
