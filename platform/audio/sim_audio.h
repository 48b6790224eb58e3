#pragma once
// The simulated audio system: scripted devices and formats, signal generators (tone,
// silence, given samples), devices that stall, burst, disappear or stop being the
// default, failures per property, refused stream builds and plays, and an authorisation
// that answers at once, late, never, or drops its completion. A playing stream delivers
// one period of its generator per period of real time on an audio thread of its own, or of
// a runtime's clock where a test paces the streams by it.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/runtime.h"

namespace wux::platform::audio {

struct Generator {
  enum class Kind { Tone, Silence, Samples } kind = Kind::Tone;
  double frequency = 440.0;  // Tone, Hz
  double amplitude = 0.5;    // Tone, of full scale
  // Samples: raw values of the stream's format, one per channel sample, played in a loop.
  std::vector<double> samples;
};

struct SimDeviceSpec {
  std::optional<std::string> name;  // none: the name cannot be read
  bool input = true;
  bool output = false;
  std::optional<StreamConfig> input_config;   // none: cannot be read
  std::optional<StreamConfig> output_config;  // none: cannot be read
  std::optional<std::uint32_t> transport = transport::kBuiltIn;  // none: cannot be read
  bool fail_build = false;
  bool fail_play = false;
  bool crash_build = false;  // building a stream throws, as a crash inside the capture would
  Generator generator;
  std::uint32_t period_frames = 0;  // 0: 10 ms of the input rate
};

class SimAudio final : public AudioSystem {
 public:
  SimAudio();
  ~SimAudio() override;

  // The simulation's standard desktop: a built-in microphone (48 kHz stereo f32, a 440 Hz
  // tone) as the default input and built-in speakers (48 kHz stereo) as the default output.
  static std::shared_ptr<SimAudio> standard();

  ObjectId add_device(SimDeviceSpec spec);
  // The device disappears: it leaves the list, its streams stop and report an error.
  Status remove_device(ObjectId id);
  Status update_device(ObjectId id, const std::function<void(SimDeviceSpec&)>& change);
  void set_default_input(std::optional<ObjectId> id);
  void set_default_output(std::optional<ObjectId> id);
  // Every read of `selector` (on `object`, or on any object when 0) fails.
  void fail_property(std::uint32_t selector, ObjectId object, bool on);
  void fail_devices(bool on);
  // A stalled device's streams deliver nothing.
  Status stall(ObjectId id, bool on);
  // The device's playing streams deliver `frames` at once in their next period.
  Status burst(ObjectId id, std::uint64_t frames);
  // Raises a stream error on the device's streams (the device stays).
  Status stream_error(ObjectId id);
  // While held, every property read waits (a busy sound server), and a capture worker in
  // its device check stops draining the chunk queue; streams keep delivering.
  void hold_properties(bool on);
  // Property reads waiting for the hold to end.
  std::size_t held_reads() const;

  enum class AuthMode { Answer, Late, Never, Drop };
  void set_authorization_status(long status);
  // How the next requests complete: `granted` is the BOOL byte, `late_ms` the delay of Late.
  void set_request_mode(AuthMode mode, std::uint8_t granted, unsigned late_ms = 0);

  // Streams built from now on follow `runtime`'s clock instead of real time: a playing
  // stream delivers each period once the clock has passed its end (woken by a timer of the
  // runtime), so on a virtual clock the periods come as the test advances it, however busy
  // the machine. Null: real time again. The system's `mono_ms` is that clock's meanwhile.
  // The simulated voice-processing unit keeps real time.
  void pace_by(Runtime* runtime);

  // Streams built and not yet dropped, and how many of them play.
  std::size_t open_streams() const;
  std::size_t playing_streams() const;
  // Frames handed to data callbacks (whose calls have returned), over every stream.
  std::uint64_t delivered_frames() const;
  std::vector<ObjectId> device_ids() const;
  std::optional<SimDeviceSpec> spec(ObjectId id) const;
  std::optional<ObjectId> default_input() const;

  // AudioSystem
  Result<std::uint32_t> property_size(ObjectId object, std::uint32_t selector, std::uint32_t scope) override;
  Result<std::uint32_t> property_data(ObjectId object, std::uint32_t selector, std::uint32_t scope, void* data,
                                      std::uint32_t size) override;
  Result<std::vector<DeviceRef>> devices() override;
  Result<DeviceRef> device(ObjectId id) override;
  long authorization_status() override;
  void request_authorization(AuthCompletion completion) override;
  std::int64_t mono_ms() override;

  struct DeviceState;
  struct StreamState;
  struct Pace {
    bool on = false;  // off: real time
    std::weak_ptr<Runtime::Life> runtime;
  };

 private:
  Result<std::vector<std::uint8_t>> property(ObjectId object, std::uint32_t selector, std::uint32_t scope);
  std::shared_ptr<DeviceState> find(ObjectId id) const;

  mutable std::mutex m_;
  std::vector<std::shared_ptr<DeviceState>> devices_;
  ObjectId next_id_ = 0x100;
  std::optional<ObjectId> default_input_, default_output_;
  std::set<std::pair<std::uint32_t, ObjectId>> failing_;
  bool fail_devices_ = false;
  long auth_status_ = 0;
  AuthMode auth_mode_ = AuthMode::Answer;
  std::uint8_t auth_granted_ = 1;
  unsigned auth_late_ms_ = 0;
  std::vector<AuthCompletion> never_answered_;
  std::shared_ptr<std::atomic<long>> stream_count_ = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<std::atomic<long>> playing_count_ = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> frames_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  mutable std::mutex hold_m_;
  std::condition_variable hold_cv_;
  bool held_ = false;
  std::size_t held_reads_ = 0;
  std::vector<std::thread> late_threads_;
  Pace pace_;  // guarded by m_
};

// Chooses `audio` as the process's audio system and a simulated voice-processing unit on it
// as its unit system.
void use_sim_audio(std::shared_ptr<SimAudio> audio);
// Registers the control-socket verbs ("audio_*") that script the process's simulated audio.
void register_sim_audio_verbs();
// A four-character code as the control verbs take it ("slay", "fsiz"); none unless four.
inline std::optional<std::uint32_t> parse_fourcc(std::string_view s) {
  if (s.size() != 4) return std::nullopt;
  const char code[5] = {s[0], s[1], s[2], s[3], 0};
  return fourcc(code);
}

// Encodes one generator value (of full scale, or a raw value for given samples) into the
// bytes of a sample of `f`.
void encode_sample(SampleFormat f, double value, bool raw, std::uint8_t* out);

}  // namespace wux::platform::audio
