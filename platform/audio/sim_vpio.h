#pragma once
// The simulated voice-processing unit over the simulated audio system. Its I/O thread
// calls the render callback with loudspeaker buffers to be cleared and the input callback
// with the device's buffer frame size, one call per period of real time; rendering bus 1
// gives the samples of the simulated microphone (the generator of the unit's input device)
// at the unit's rate, one per frame. A failure table makes chosen calls fail with chosen
// statuses; every call is recorded, so a test can read the set-up back step by step.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/audio/sim_audio.h"
#include "platform/audio/vpio.h"

namespace wux::platform::audio::vpio {

struct SimFailure {
  // "new", "initialize", "uninitialize", "set", "get", "start", "stop" or "render".
  std::string call;
  std::uint32_t property = 0;  // set/get: this property only (0: any)
  std::int64_t scope = -1;     // set/get: this scope only (-1: any)
  std::int64_t element = -1;   // set/get/render: this element or bus only (-1: any)
  double rate = 0;             // initialize: only at this microphone-side rate (0: any)
  OSStatus status = kAudioUnitErr_FailedInitialization;
  int skip = 0;    // matching calls that pass first
  int times = -1;  // matching calls that fail after those (-1: all)
};

class SimVpio final : public UnitSystem {
 public:
  explicit SimVpio(std::shared_ptr<SimAudio> audio);
  ~SimVpio() override;

  // No component at all when false.
  void set_present(bool present);
  // The device's buffer frame size ("fsiz") and the frames of each input call.
  void set_buffer_frames(std::uint32_t frames);
  // Periods pass `speed` times faster than real time (1 by default).
  void set_speed(double speed);
  void set_failures(std::vector<SimFailure> failures);
  // Instances made and alive, and the latest instance's state and calls.
  ordered_json state() const;
  const SimAudio* audio() const;

  std::shared_ptr<AudioComponent> find_next(const AudioComponent* after,
                                            const AudioComponentDescription& desc) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<AudioComponent> component_;
};

// The control-socket verbs "vpio_set" and "vpio_state" for the process's simulated unit.
void register_sim_vpio_verbs();

}  // namespace wux::platform::audio::vpio
