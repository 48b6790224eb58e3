#pragma once
// Microphone authorisation: the status word and the request.
#include <chrono>
#include <string>

#include "platform/audio/audio.h"

namespace wux::mic::permission {

// "prompt", "restricted", "denied", "granted" or "unknown".
std::string status_word(long status);
// Asks for access and waits at most `limit` for the answer; none counts as false.
bool request(platform::audio::AudioSystem& sys, std::chrono::milliseconds limit);

}  // namespace wux::mic::permission
