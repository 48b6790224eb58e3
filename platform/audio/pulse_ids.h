#pragma once
// The object ids of the PulseAudio audio system: a source's or sink's index in its range.
#include "platform/audio/audio.h"

namespace wux::platform::audio::pulse_ids {
inline constexpr ObjectId kSourceBase = 0x10000000;
inline constexpr ObjectId kSinkBase = 0x20000000;
inline constexpr ObjectId kIndexMask = 0x0fffffff;
}  // namespace wux::platform::audio::pulse_ids
