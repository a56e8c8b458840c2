// The machine's audio endpoint: the default render device (speakers) with its master volume and mute.
#pragma once

namespace sim {

struct AudioEndpoint {
    bool present = true;
    float level = 0.5f; // master volume scalar, 0.0 to 1.0
    bool muted = false;
};

// The render endpoint as it is now (programs change it through IAudioEndpointVolume).
AudioEndpoint AudioEndpointState();

// Sets the endpoint: level (clamped to 0..1), mute, or absent (no default render device; objects
// obtained before answer AUDCLNT_E_DEVICE_INVALIDATED).
void SetAudioEndpoint(const AudioEndpoint& endpoint);

} // namespace sim
