#pragma once
// The input device listing and the default output snapshot of `mic_native_devices`.
#include "base/json.h"
#include "base/result.h"
#include "platform/audio/audio.h"

namespace wux::mic::output {

// The input devices as records with sorted keys, in the system's order.
Result<json> list_inputs(platform::audio::AudioSystem& sys);
// {"channels", "deviceName": "output-" and 12 hex digits, "sampleRate"} of the default output.
Result<json> snapshot(platform::audio::AudioSystem& sys);

}  // namespace wux::mic::output
