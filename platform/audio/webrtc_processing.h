#pragma once
// The Linux unit's voice processing: WebRTC's audio processing (echo cancellation, gain
// control, noise suppression, high-pass filter) at one rate, mono, in 10 ms frames. The
// far end (what the loudspeakers play) goes in as the echo reference, the near end (the
// microphone) is processed in place.
#include <cstddef>
#include <memory>

#include "base/result.h"
#include "platform/audio/vpio.h"

namespace wux::platform::audio::vpio {

class EchoProcessor {
 public:
  // 8000, 16000, 32000 or 48000 Hz; else the library's bad-rate status.
  static bool native_rate(double rate);
  // The processor, or the status (kProcessingErrorBase + the library's error).
  static std::unique_ptr<EchoProcessor> create(int rate, bool gain_control, OSStatus& status);
  ~EchoProcessor();

  std::size_t frame_frames() const { return frames_; }
  // One 10 ms frame of each side. `delay_ms` is the time from a far-end frame going in to
  // its echo reaching the near end, as far as known.
  OSStatus far_end(const float* frame);
  OSStatus near_end(float* frame, int delay_ms);

 private:
  struct Impl;
  explicit EchoProcessor(std::unique_ptr<Impl> impl, std::size_t frames);
  std::unique_ptr<Impl> impl_;
  std::size_t frames_;
};

}  // namespace wux::platform::audio::vpio
