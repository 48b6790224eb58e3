#pragma once
// The voice-processing (echo-cancelling) unit, used only when asked for with WUX_VPIO=1:
// its set-up at the first candidate rate it accepts, its input callback (gain ×8, clamp,
// peak meter, the 16 kHz pipeline) and silent render callback, the format log and the
// teardown. An attempt that fails disposes what it made and gives the reason; the session
// then records through the standard stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/audio/audio.h"
#include "platform/audio/vpio.h"
#include "src/mic/chunk_channel.h"
#include "src/mic/pcm.h"
#include "src/mic/select.h"

namespace wux::mic::vpio {

namespace au = platform::audio::vpio;
using Flag = std::shared_ptr<std::atomic<bool>>;
// The bits of a 32-bit float: the largest magnitude since the delivery loop last took it.
using PeakCell = std::shared_ptr<std::atomic<std::uint32_t>>;

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::mic::vpio";

// The input callback's state, owned by the unit's `VpioUnit` (or the attempt) and
// reached by the unit's I/O thread through the callback's context pointer.
struct InputCallback {
  au::AudioUnit* unit = nullptr;
  ChunkSender sender;
  Flag stop, mute, overrun;
  PeakCell peak;
  std::uint32_t rate = 0;
  pcm::PcmFrames frames;
  bool last_muted = true;
  std::vector<float> buffer;  // the rendered microphone side; grows with the frame count
  au::AudioBuffer buf;
  au::AudioBufferList list;

  static au::OSStatus input_proc(void* ref, std::uint32_t* flags, const au::AudioTimeStamp* ts, std::uint32_t bus,
                                 std::uint32_t frames, au::AudioBufferList* data) noexcept;
  // Gain, clamp, peak and the pipeline for one call's samples (after a successful render).
  void process(const au::AudioBufferList& list, std::uint32_t frames) noexcept;
};

// The render callback: clears every buffer it is given and marks the output as silence.
au::OSStatus render_proc(void* ref, std::uint32_t* flags, const au::AudioTimeStamp* ts, std::uint32_t bus,
                         std::uint32_t frames, au::AudioBufferList* data) noexcept;

// "min-advanced", "min-static" or "system".
class VpioUnit {
 public:
  VpioUnit(std::unique_ptr<au::AudioUnit> unit, std::vector<std::unique_ptr<InputCallback>> callbacks,
           std::string ducking, PeakCell peak, std::uint32_t rate);
  // Stops, uninitialises (each failure logged), logs the time taken, then releases the
  // unit before its callbacks.
  ~VpioUnit();
  VpioUnit(const VpioUnit&) = delete;
  VpioUnit& operator=(const VpioUnit&) = delete;

  // "native_vpio_start_failed:" and the status.
  Status start();
  std::uint32_t rate() const { return rate_; }
  const std::string& ducking() const { return ducking_; }
  // Swaps 0 into the peak cell and gives the value taken.
  float take_peak();

 private:
  std::unique_ptr<au::AudioUnit> unit_;
  std::vector<std::unique_ptr<InputCallback>> callbacks_;
  std::string ducking_;
  PeakCell peak_;
  std::uint32_t rate_;
};

// What the attempt needs of the session.
struct Inputs {
  const select::Choice& choice;
  double device_rate;  // the device's default input rate
  ChunkSender sender;
  Flag stop, mute, overrun;
};

// The voice-processing attempt: the unit, or "native_vpio_opt_in_only" unless WUX_VPIO is
// exactly "1", or the reason the set-up gave up.
Result<std::unique_ptr<VpioUnit>> open(platform::audio::AudioSystem& sys, Inputs in);

// Installs the render callback (bus 0) and a new input callback (rate `rate`, 1 channel).
Status install_callbacks(au::AudioUnit& unit, std::uint32_t rate, const Inputs& in, const PeakCell& peak,
                         std::vector<std::unique_ptr<InputCallback>>& callbacks);

// Logs "[mic-native] vpio formats mic={} speaker={}".
void log_formats(au::AudioUnit& unit);

}  // namespace wux::mic::vpio
