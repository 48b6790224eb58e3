/*
 * Sets up a voice-processing audio unit, pulls microphone audio from it on its I/O thread, and
 * tears it down. The open function configures the unit step by step inside an Attempt, installing
 * callbacks afresh for each candidate rate, and hands everything to a VpioUnit once the unit
 * initialises. After start, input_proc renders into its own buffer and process applies gain,
 * metering and the PCM pipeline. The callbacks are reached through raw pointers, so they must
 * outlive the unit in both the failed and the successful case. The stop, mute, overrun and peak
 * values are shared atomics between that thread and the session.
 */
#include "src/mic/voice_unit.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "src/mic/stream.h"

namespace wux::mic::vpio {
namespace audio = platform::audio;

namespace {

// Whether the variable is exactly `want` (ASCII); any other value, UTF-8 or not, counts as unset.
bool env_is(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == want;
}

std::string detail(au::OSStatus st) { return au::status_text(st); }

template <class T>
au::OSStatus set(au::AudioUnit& u, std::uint32_t id, std::uint32_t scope, std::uint32_t element, const T& v) {
  return u.set_property(id, scope, element, &v, sizeof v);
}
template <class T>
au::OSStatus get(au::AudioUnit& u, std::uint32_t id, std::uint32_t scope, std::uint32_t element, T& v) {
  std::uint32_t size = sizeof v;
  const au::OSStatus st = u.get_property(id, scope, element, &v, &size);
  // A value of another size counts as a failure, so callers never use a partly filled struct.
  if (st == au::noErr && size != sizeof v) return au::kAudio_ParamError;
  return st;
}

// Converting an out-of-range double to an integer is undefined, so the ends are handled first:
// NaN, zero and negatives give 0, and huge rates give the 32-bit maximum. A rate of 44100.5 gives
// 44100.
std::uint32_t saturating_rate(double r) {
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

std::optional<std::uint32_t> word_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  // All four bytes must lie inside the data: with 8 bytes, offset 4 is the last that gives a
  // value.
  if (off + 4 > b.size()) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// The channels of a device's input stream configuration (a buffer list: the count, then
// per buffer its channels, bytes and data words).
std::uint32_t input_channels(audio::AudioSystem& sys, audio::ObjectId id) {
  auto cfg = select::coreaudio::get_bytes(sys, id, audio::selector::kStreamConfiguration, audio::scope::kInput);
  if (!cfg) return 0;
  const auto count = word_at(*cfg, 0);
  std::uint32_t channels = 0;
  for (std::uint32_t i = 0; count && i < *count; ++i) {
    auto c = word_at(*cfg, 4 + 12 * static_cast<std::size_t>(i));
    if (!c) break;
    channels += *c;
  }
  return channels;
}

// Resolves a choice to a device id. For "default" the system is asked again and the name in the
// choice is not consulted, so the id is the default at this moment. For a user's choice the device
// list is searched by name, and a failed listing ends in the same error as a missing device.
Result<audio::ObjectId> input_device(audio::AudioSystem& sys, const select::Choice& choice) {
  if (choice.selection == "default") {
    auto id = select::coreaudio::device_id(sys, audio::selector::kDefaultInputDevice);
    if (!id) return Err("native_no_input_device");
    return *id;
  }
  auto list = select::coreaudio::get_bytes(sys, audio::kSystemObject, audio::selector::kDevices, audio::scope::kGlobal);
  if (list)
    for (std::size_t off = 0; off + 4 <= list->size(); off += 4) {
      // The loop condition has already ensured four bytes, so the optional holds a value here.
      const audio::ObjectId id = *word_at(*list, off);
      auto name = select::coreaudio::get_bytes(sys, id, audio::selector::kName, audio::scope::kGlobal);
      if (!name || std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) != choice.name) continue;
      // A device that shares the name but has no input channels is passed over and the search goes
      // on, since input and output sides can appear as separate devices with one name.
      if (input_channels(sys, id) > 0) return id;
    }
  return Err("native_selected_input_missing");
}

// What an attempt has made so far; a failed attempt disposes the unit, then its callbacks.
struct Attempt {
  std::unique_ptr<au::AudioUnit> unit;
  std::vector<std::unique_ptr<InputCallback>> callbacks;
  // The order matters: the unit holds raw pointers to the callbacks, so it has to be gone before
  // they are freed. After a successful open both members have been moved out and this does
  // nothing.
  ~Attempt() {
    unit.reset();
    callbacks.clear();
  }
};

std::string format_debug(au::OSStatus st, const au::AudioStreamBasicDescription& f) {
  if (st != au::noErr) return fmt::format("Err({})", detail(st));
  // The format id packs four characters with the first in the highest byte, so 0x6C70636D prints
  // as "lpcm".
  const char id[5] = {static_cast<char>(f.mFormatID >> 24), static_cast<char>(f.mFormatID >> 16),
                      static_cast<char>(f.mFormatID >> 8), static_cast<char>(f.mFormatID), 0};
  return fmt::format("Ok(rate={} format={} bits={} flags={:#x} channels={})", f.mSampleRate, id, f.mBitsPerChannel,
                     f.mFormatFlags, f.mChannelsPerFrame);
}

}  // namespace

// Runs on the unit's I/O thread. The audio is not passed in; it has to be fetched by calling
// render on bus 1, the microphone side, into the buffer owned by this object. The function is
// noexcept, so an exception leaving it would end the process; a failed allocation is therefore
// turned into a status.
au::OSStatus InputCallback::input_proc(void* ref, std::uint32_t* flags, const au::AudioTimeStamp* ts,
                                       std::uint32_t, std::uint32_t frames, au::AudioBufferList*) noexcept {
  auto* self = static_cast<InputCallback*>(ref);
  try {
    // The buffer only grows, so allocation happens just when a call asks for more frames than any
    // before it.
    if (self->buffer.size() < frames) self->buffer.resize(frames);
  } catch (...) {
    return au::kAudio_ParamError;
  }
  // One channel of 32-bit floats: 480 frames need 1920 bytes. The descriptors are rebuilt on every
  // call because the resize may have moved the buffer and render may have changed the sizes.
  self->buf = au::AudioBuffer{1, frames * 4u, self->buffer.data()};
  self->list = au::AudioBufferList{1, &self->buf};
  const au::OSStatus st = self->unit->render(flags, ts, 1, frames, &self->list);
  if (st != au::noErr) return st;
  self->process(self->list, frames);
  return au::noErr;
}

void InputCallback::process(const au::AudioBufferList& l, std::uint32_t count) noexcept {
  try {
    if (stop->load()) return;
    const bool muted = mute->load();
    // The remembered state starts muted, so the first unmuted call also begins with a fresh
    // pipeline. While muted, samples are dropped and the peak is left alone.
    if (muted != last_muted) {
      frames = pcm::PcmFrames::new_(rate, 1);
      last_muted = muted;
    }
    if (muted) return;
    stream::QueueSink sink(sender, overrun);
    float top = std::bit_cast<float>(peak->load());
    float block[256];
    for (std::uint32_t b = 0; b < l.mNumberBuffers; ++b) {
      const auto& ab = l.mBuffers[b];
      if (!ab.mData) break;
      // The count is limited by both the frame count and the byte size the buffer reports, so a
      // short render is not read past its end: 480 frames with 1600 bytes give 400 samples.
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(ab.mNumberChannels) * count,
                                                  ab.mDataByteSize / sizeof(float));
      const float* x = static_cast<const float*>(ab.mData);
      for (std::size_t i = 0; i < n;) {
        const std::size_t m = std::min<std::size_t>(256, n - i);
        for (std::size_t j = 0; j < m; ++j) {
          // A sample of 0.05 becomes 0.4, while 0.2 would be 1.6 and is clamped to 1. Infinities
          // are clamped as well, so only a NaN reaches the finite check below and is replaced by
          // 0.
          float v = x[i + j] * 8.0f;
          if (v > 1.0f)
            v = 1.0f;
          else if (v < -1.0f)
            v = -1.0f;
          const float a = std::fabs(v);
          if (a > top) top = a;  // a NaN leaves the peak as it was
          if (!std::isfinite(v)) v = 0.0f;
          block[j] = v;
        }
        frames.push_block(block, m, sink);
        i += m;
      }
    }
    peak->store(std::bit_cast<std::uint32_t>(top));
  } catch (...) {
    // A chunk that cannot be allocated is lost like a refused one.
    overrun->store(true);
  }
}

// Supplies the unit's output side with silence. Buffers without memory are skipped, and a missing
// buffer list or flag pointer is tolerated.
au::OSStatus render_proc(void*, std::uint32_t* flags, const au::AudioTimeStamp*, std::uint32_t, std::uint32_t,
                         au::AudioBufferList* data) noexcept {
  if (data)
    for (std::uint32_t b = 0; b < data->mNumberBuffers; ++b)
      if (data->mBuffers[b].mData) std::memset(data->mBuffers[b].mData, 0, data->mBuffers[b].mDataByteSize);
  if (flags) *flags |= au::kAudioUnitRenderAction_OutputIsSilence;
  return au::noErr;
}

VpioUnit::VpioUnit(std::unique_ptr<au::AudioUnit> unit, std::vector<std::unique_ptr<InputCallback>> callbacks,
                   std::string ducking, PeakCell peak, std::uint32_t rate)
    : unit_(std::move(unit)), callbacks_(std::move(callbacks)), ducking_(std::move(ducking)), peak_(std::move(peak)),
      rate_(rate) {}

// A failed stop or uninitialise is only logged, because the unit must be disposed in any case. The
// logged time covers the first stop and uninitialise, not the disposal.
VpioUnit::~VpioUnit() {
  const auto t0 = std::chrono::steady_clock::now();
  if (const auto st = unit_->stop(); st != au::noErr) log::warn(kTarget, "[mic-native] vpio stop failed {}", detail(st));
  if (const auto st = unit_->uninitialize(); st != au::noErr)
    log::warn(kTarget, "[mic-native] vpio uninitialize failed {}", detail(st));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  log::info(kTarget, "[mic-native] vpio released in {} ms", ms);
  (void)unit_->stop();
  (void)unit_->uninitialize();
  unit_.reset();  // disposing the instance ends its I/O before the callbacks go
  callbacks_.clear();
  peak_.reset();
}

Status VpioUnit::start() {
  if (const auto st = unit_->start(); st != au::noErr) return Err("native_vpio_start_failed:" + detail(st));
  return Ok();
}

// Exchange reads and resets in one step. The bit pattern 0 is also the float 0.0, so the next
// reading starts from silence.
float VpioUnit::take_peak() { return std::bit_cast<float>(peak_->exchange(0)); }

// Reads the stream formats as the unit reports them, so both must have been set for this rate
// beforehand. It runs once per candidate rate and appends to the list instead of replacing it,
// which keeps an earlier callback alive while the same unit still exists.
Status install_callbacks(au::AudioUnit& unit, std::uint32_t rate, const Inputs& in, const PeakCell& peak,
                         std::vector<std::unique_ptr<InputCallback>>& callbacks) {
  // The loudspeaker side plays nothing: it is only the echo reference.
  au::AudioStreamBasicDescription speaker;
  if (const auto st = get(unit, au::kAudioUnitProperty_StreamFormat, au::kAudioUnitScope_Input, 0, speaker);
      st != au::noErr)
    return Err("native_vpio_render_callback_failed:" + detail(st));
  const au::AURenderCallbackStruct render{&render_proc, nullptr};
  if (const auto st = set(unit, au::kAudioUnitProperty_SetRenderCallback, au::kAudioUnitScope_Input, 0, render);
      st != au::noErr)
    return Err("native_vpio_render_callback_failed:" + detail(st));

  // Each callback gets its own pipeline built for this rate but shares the flags and the peak
  // cell. The unit pointer is the address of the unit itself, so it stays valid when the owning
  // smart pointer is moved later.
  auto cb = std::make_unique<InputCallback>(InputCallback{&unit, in.sender, in.stop, in.mute, in.overrun, peak, rate,
                                                          pcm::PcmFrames::new_(rate, 1), true, {}, {}, {}});
  au::AudioStreamBasicDescription mic;
  if (const auto st = get(unit, au::kAudioUnitProperty_StreamFormat, au::kAudioUnitScope_Output, 1, mic);
      st != au::noErr)
    return Err("native_vpio_input_callback_failed:" + detail(st));
  // The process step reads plain 32-bit floats from a buffer sized for one channel, so any other
  // layout is refused here. A reported channel count of 0 passes and is treated as 1 for the
  // buffer size.
  const bool accepted = (mic.mFormatFlags & au::kAudioFormatFlagIsFloat) &&
                        (mic.mFormatFlags & au::kAudioFormatFlagIsNonInterleaved) && mic.mBitsPerChannel == 32 &&
                        mic.mChannelsPerFrame <= 1;
  if (!accepted)
    return Err(fmt::format("native_vpio_input_callback_failed:microphone format not accepted (flags {:#x}, {} bits, "
                           "{} channels)",
                           mic.mFormatFlags, mic.mBitsPerChannel, mic.mChannelsPerFrame));
  // The device's buffer size presizes the render buffer, so allocating on the I/O thread is needed
  // only for larger calls.
  std::uint32_t frames = 0;
  if (const auto st = get(unit, au::kAudioDevicePropertyBufferFrameSize, au::kAudioUnitScope_Global, 0, frames);
      st != au::noErr)
    return Err("native_vpio_input_callback_failed:" + detail(st));
  cb->buffer.assign(static_cast<std::size_t>(frames) * std::max<std::uint32_t>(mic.mChannelsPerFrame, 1), 0.0f);
  const au::AURenderCallbackStruct input{&InputCallback::input_proc, cb.get()};
  // The raw pointer was taken first; moving the owner into the list does not move the object.
  // Ownership is settled before the unit learns the pointer, so it stays valid even if the set
  // below reports a failure.
  callbacks.push_back(std::move(cb));
  if (const auto st = set(unit, au::kAudioOutputUnitProperty_SetInputCallback, au::kAudioUnitScope_Global, 0, input);
      st != au::noErr)
    return Err("native_vpio_input_callback_failed:" + detail(st));
  return Ok();
}

void log_formats(au::AudioUnit& unit) {
  au::AudioStreamBasicDescription mic, speaker;
  const auto mst = get(unit, au::kAudioUnitProperty_StreamFormat, au::kAudioUnitScope_Output, 1, mic);
  const auto sst = get(unit, au::kAudioUnitProperty_StreamFormat, au::kAudioUnitScope_Input, 0, speaker);
  log::info(kTarget, "[mic-native] vpio formats mic={} speaker={}", format_debug(mst, mic), format_debug(sst, speaker));
}

// Builds the unit in numbered steps, each with its own error prefix. An early return lets the
// Attempt dispose whatever exists by then. The choice in the inputs is held by reference and must
// live until this returns, while the flags and sender are copied into each callback.
Result<std::unique_ptr<VpioUnit>> open(audio::AudioSystem& sys, Inputs in) {
  // 1. Opt-in; the other settings are read once, here.
  if (!env_is("WUX_VPIO", "1")) return Err("native_vpio_opt_in_only");
  const bool duck_system = env_is("WUX_VPIO_DUCK", "system");
  const bool duck_static = env_is("WUX_VPIO_DUCK", "static");
  const bool bypass = env_is("WUX_VPIO_BYPASS", "1");
  const bool hw_first = env_is("WUX_VPIO_RATE", "hw");

  // 2. Create, initialise once; 3. uninitialise to configure.
  Attempt a;
  const au::AudioComponentDescription desc{au::kAudioUnitType_Output, au::kAudioUnitSubType_VoiceProcessingIO,
                                           au::kAudioUnitManufacturer_Apple, 0, 0};
  auto component = au::unit_system()->find_next(nullptr, desc);
  if (!component) return Err("native_vpio_create_failed:no matching voice-processing unit");
  // Success without a unit is also treated as a failure, since the next line dereferences it.
  if (const auto st = component->instance_new(a.unit); st != au::noErr || !a.unit)
    return Err("native_vpio_create_failed:" + detail(st));
  if (const auto st = a.unit->initialize(); st != au::noErr) return Err("native_vpio_create_failed:" + detail(st));
  if (const auto st = a.unit->uninitialize(); st != au::noErr)
    return Err("native_vpio_uninitialize_failed:" + detail(st));

  // 4. Ducking of other audio.
  std::string ducking;
  if (duck_system) {
    log::warn(kTarget, "[mic-native] vpio ducking left at system default by env");
    ducking = "system";
  } else {
    // The static setting only turns off the first field; the ducking level is the minimum either
    // way.
    const au::AUVoiceIOOtherAudioDuckingConfiguration duck{!duck_static, au::kAUVoiceIOOtherAudioDuckingLevelMin};
    const auto st = set(*a.unit, au::kAUVoiceIOProperty_OtherAudioDuckingConfiguration, au::kAudioUnitScope_Global, 1,
                        duck);
    // A unit that does not know this property gets its own reason, apart from other ducking
    // failures.
    if (st == au::kAudioUnitErr_InvalidProperty) return Err("native_vpio_ducking_unsupported");
    if (st != au::noErr) return Err("native_vpio_ducking_failed:" + detail(st));
    ducking = duck_static ? "min-static" : "min-advanced";
  }

  // 5. The input device, and the default output as the echo reference.
  auto device = input_device(sys, in.choice);
  WUX_TRY(device);
  if (const auto st = set(*a.unit, au::kAudioOutputUnitProperty_CurrentDevice, au::kAudioUnitScope_Global, 1, *device);
      st != au::noErr)
    return Err("native_vpio_input_device_failed:" + detail(st));
  // Without a default output the step is skipped and the unit keeps the device it has. With one,
  // failing to set it ends the attempt.
  if (auto out = select::coreaudio::device_id(sys, audio::selector::kDefaultOutputDevice))
    if (const auto st = set(*a.unit, au::kAudioOutputUnitProperty_CurrentDevice, au::kAudioUnitScope_Global, 0, *out);
        st != au::noErr)
      return Err("native_vpio_output_device_failed:" + detail(st));

  // 6. Automatic gain control; 7. bypass. Neither failure stops the set-up.
  if (const auto st = set(*a.unit, au::kAUVoiceIOProperty_VoiceProcessingEnableAGC, au::kAudioUnitScope_Global, 1,
                          std::uint32_t{1});
      st != au::noErr)
    log::warn(kTarget, "[mic-native] vpio agc configuration failed {}", detail(st));
  if (bypass) {
    const auto st = set(*a.unit, au::kAUVoiceIOProperty_BypassVoiceProcessing, au::kAudioUnitScope_Global, 1,
                        std::uint32_t{1});
    if (st == au::noErr)
      log::warn(kTarget, "[mic-native] vpio voice processing BYPASSED by env");
    else
      log::warn(kTarget, "[mic-native] vpio bypass failed {}", detail(st));
  }

  // 8. Candidate rates; 9. the first one the unit initialises at.
  const double candidates[2] = {hw_first ? in.device_rate : 16000.0, hw_first ? 16000.0 : in.device_rate};
  // One cell serves the callbacks of both rates and the finished unit, so take_peak sees whichever
  // callback runs.
  auto peak = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::optional<double> rate;
  std::string last_failure;
  // Only a failed initialise moves on to the next rate; a format or callback that cannot be set
  // ends the whole attempt. The formats go first because install_callbacks checks the microphone
  // format the unit reports.
  for (const double r : candidates) {
    const auto fmt_mic = au::float_format(r, 1);
    if (const auto st = set(*a.unit, au::kAudioUnitProperty_StreamFormat, au::kAudioUnitScope_Output, 1, fmt_mic);
        st != au::noErr)
      return Err("native_vpio_input_format_failed:" + detail(st));
    // The speaker format is read and written back with only the rate changed, which keeps the
    // unit's own layout while both sides run at one rate.
    au::AudioStreamBasicDescription speaker;
    if (const auto st = get(*a.unit, au::kAudioUnitProperty_StreamFormat, au::kAudioUnitScope_Input, 0, speaker);
        st != au::noErr)
      return Err("native_vpio_output_format_read_failed:" + detail(st));
    speaker.mSampleRate = r;
    if (const auto st = set(*a.unit, au::kAudioUnitProperty_StreamFormat, au::kAudioUnitScope_Input, 0, speaker);
        st != au::noErr)
      return Err("native_vpio_output_format_failed:" + detail(st));
    WUX_TRY(install_callbacks(*a.unit, saturating_rate(r), in, peak, a.callbacks));
    const auto st = a.unit->initialize();
    if (st == au::noErr) {
      rate = r;
      break;
    }
    // Each failure overwrites the last, so when both rates fail the caller gets the second one's
    // reason.
    last_failure = fmt::format("native_vpio_initialize_failed@{}:{}", static_cast<std::uint64_t>(r), detail(st));
    log::warn(kTarget, "[mic-native] {}; retrying with another sample rate", last_failure);
    (void)a.unit->uninitialize();
  }
  if (!rate) return Err(last_failure);

  // 10. The formats as the unit now has them.
  log_formats(*a.unit);
  // The moves empty the Attempt, so its destructor leaves the unit and callbacks to the new owner.
  // The unit is initialised but not running until start is called.
  return std::make_unique<VpioUnit>(std::move(a.unit), std::move(a.callbacks), std::move(ducking), std::move(peak),
                                    saturating_rate(*rate));
}

}  // namespace wux::mic::vpio
