#pragma once
// The sound server's audio system (PulseAudio) and unit system (WebRTC's audio processing)
// as the process uses them: both live in the module wux-audio.so, loaded on the first call
// that needs the server, so a start does not map the sound libraries. A module that cannot
// be loaded reads as a server that cannot be reached, with the loader's reason.
#include <memory>
#include <string>

#include "platform/audio/audio.h"
#include "platform/audio/vpio.h"

namespace wux::platform::audio {

std::shared_ptr<AudioSystem> sound_server_audio_system();
std::shared_ptr<vpio::UnitSystem> sound_server_unit_system();
// The server library's text of one of its error codes (loads the module too).
std::string sound_server_error_text(int code);

// The module's entries: each gives a new std::shared_ptr that the caller owns.
inline constexpr const char* kAudioModule = "wux-audio.so";
inline constexpr const char* kAudioSystemEntry = "wux_audio_pulse_system";
inline constexpr const char* kUnitSystemEntry = "wux_audio_webrtc_units";
inline constexpr const char* kErrorTextEntry = "wux_audio_error_text";  // const char* (int)

}  // namespace wux::platform::audio
