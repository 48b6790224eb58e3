#pragma once
// Microphone authorisation: the status word and the request.
#include <chrono>
#include <functional>
#include <string>

#include "platform/audio/audio.h"
#include "platform/runtime.h"

namespace wux::mic::permission {

// "prompt", "restricted", "denied", "granted" or "unknown".
std::string status_word(long status);
// Asks for access and waits at most `limit` for the answer; none counts as false.
bool request(platform::audio::AudioSystem& sys, std::chrono::milliseconds limit);
// The same without holding a thread while the system asks: `done` gets the answer on a
// worker of `rt`, false when none came within `limit`.
void request(platform::audio::AudioSystem& sys, platform::Runtime& rt, std::chrono::milliseconds limit,
             std::function<void(bool granted)> done);

}  // namespace wux::mic::permission
