// Entry points of the sound server's forms as a loadable module (platform/audio/sound_server.h).
#include <pulse/error.h>

#include "platform/audio/audio.h"
#include "platform/audio/vpio.h"

extern "C" {

// The result is a heap-allocated shared_ptr passed as void*; the caller has to cast it back to
// that exact type and delete it.
__attribute__((visibility("default"))) void* wux_audio_pulse_system() {
  return new std::shared_ptr<wux::platform::audio::AudioSystem>(wux::platform::audio::make_pulse_audio_system());
}

__attribute__((visibility("default"))) void* wux_audio_webrtc_units() {
  return new std::shared_ptr<wux::platform::audio::vpio::UnitSystem>(
      wux::platform::audio::vpio::make_webrtc_unit_system());
}

// The text belongs to libpulse and must not be freed.
__attribute__((visibility("default"))) const char* wux_audio_error_text(int code) { return pa_strerror(code); }
}
