/*
 * Simulates the voice-processing I/O unit, so that code written against the AudioUnit interface
 * runs without sound hardware. A component lookup on SimVpio yields a component that makes units,
 * and all of them share one block of settings, failure rules and counters. A unit is configured,
 * initialized and started; its I/O thread then calls the render callback and the input callback
 * once per buffer, and the input callback pulls microphone samples through `render`. Control calls
 * are logged as JSON and copied to the shared block, where the control verbs read them. Where both
 * locks are needed, the unit's is taken before the shared one.
 */
#include "platform/audio/sim_vpio.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <numbers>
#include <optional>
#include <thread>

#include "base/thread_name.h"
#include "platform/sim/control.h"

namespace wux::platform::audio::vpio {

// Held by shared pointer from SimVpio, its component and each unit, so it lasts as long as any of
// them. `m` guards the plain fields; the atomics are counted without it. `audio` is set once on
// construction and then only read.
struct SimVpio::Shared {
  std::shared_ptr<SimAudio> audio;
  mutable std::mutex m;
  bool present = true;
  std::uint32_t buffer_frames = 256;
  double speed = 1.0;
  struct Rule {
    SimFailure f;
    // Matching calls so far, including those let through by `skip`.
    int seen = 0;
  };
  std::vector<Rule> rules;
  std::uint64_t made = 0;
  std::atomic<long> alive{0};
  ordered_json last = nullptr;  // the latest instance's record, kept after it is disposed
  // The latest instance's I/O counts.
  std::atomic<long> render_calls{0}, render_cleared{0}, render_silence{0};
  std::atomic<long> input_calls{0}, input_failed{0};
  std::atomic<OSStatus> input_last{0};

  // The status of a call by the failure table (first matching rule that is due).
  OSStatus fails(std::string_view call, std::uint32_t property, std::int64_t scope, std::int64_t element, double rate) {
    std::lock_guard l(m);
    for (auto& r : rules) {
      const auto& f = r.f;
      if (f.call != call) continue;
      // Property 0, a negative scope or element, and rate 0 match anything. Only `initialize`
      // passes a real rate, so a rule with a rate never matches another call.
      if (f.property && f.property != property) continue;
      if (f.scope >= 0 && f.scope != scope) continue;
      if (f.element >= 0 && f.element != element) continue;
      if (f.rate > 0 && f.rate != rate) continue;
      // With skip 1 and times 2, the first matching call passes, the second and third fail, and
      // later ones pass again. A negative `times` fails without end. A rule that is not due hands
      // the call on to the next rule, but one that fires returns at once, so the rules after it do
      // not count that call.
      const int n = r.seen++;
      if (n < f.skip) continue;
      if (f.times >= 0 && n >= f.skip + f.times) continue;
      return f.status;
    }
    return noErr;
  }
};

namespace {

ordered_json format_json(const AudioStreamBasicDescription& f) {
  return {{"rate", f.mSampleRate},        {"format", f.mFormatID == kAudioFormatLinearPCM ? "lpcm" : "other"},
          {"flags", f.mFormatFlags},      {"channels", f.mChannelsPerFrame},
          {"bits", f.mBitsPerChannel},    {"bytes_per_frame", f.mBytesPerFrame}};
}

// One instance of the unit. `m_` guards its settings and record, while the generator state at the
// end belongs to the I/O thread. Callbacks run with no lock held, so they can call back into the
// unit.
class SimUnit final : public AudioUnit {
 public:
  explicit SimUnit(std::shared_ptr<SimVpio::Shared> sh) : sh_(std::move(sh)) {
    ++sh_->alive;
    std::lock_guard l(sh_->m);
    ++sh_->made;
    // The counters are shared, so a new unit clears them to make them describe itself.
    for (auto* c : {&sh_->render_calls, &sh_->render_cleared, &sh_->render_silence, &sh_->input_calls,
                    &sh_->input_failed})
      *c = 0;
    sh_->input_last = 0;
    rec_ = ordered_json::object();
    rec_["calls"] = ordered_json::array();
    publish();
  }
  ~SimUnit() override {
    // The thread uses this object's members, so it must be joined before they are destroyed.
    end_io();
    {
      std::lock_guard l(m_);
      record({{"call", "dispose"}});
      std::lock_guard g(sh_->m);
      publish();
    }
    --sh_->alive;
  }

  OSStatus initialize() override {
    std::lock_guard l(m_);
    record({{"call", "initialize"}, {"rate", mic_.mSampleRate}});
    // The microphone rate is passed on, so a rule can refuse one rate and accept others: with rate
    // 44100 it fails there and passes at 48000.
    const OSStatus st = sh_->fails("initialize", 0, -1, -1, mic_.mSampleRate);
    if (st != noErr) return done(st);
    initialized_ = true;
    return done(noErr);
  }
  OSStatus uninitialize() override {
    {
      std::lock_guard l(m_);
      record({{"call", "uninitialize"}});
      const OSStatus st = sh_->fails("uninitialize", 0, -1, -1, 0);
      // A refusal leaves the unit initialized and its thread running.
      if (st != noErr) return done(st);
    }
    // Called with `m_` released: `end_io` locks it again, and the thread being joined needs it to
    // finish its wait.
    end_io();
    std::lock_guard l(m_);
    initialized_ = false;
    return done(noErr);
  }

  OSStatus set_property(std::uint32_t id, std::uint32_t scope, std::uint32_t element, const void* data,
                        std::uint32_t size) override {
    std::lock_guard l(m_);
    ordered_json call{{"call", "set"}, {"property", id}, {"scope", scope}, {"element", element}};
    // The failure table is asked first, so a scripted status wins over the checks below. A call
    // refused this way is still logged, but without its value.
    OSStatus st = sh_->fails("set", id, scope, element, 0);
    if (st == noErr) {
      switch (id) {
        case kAUVoiceIOProperty_OtherAudioDuckingConfiguration: {
          auto c = property_value<AUVoiceIOOtherAudioDuckingConfiguration>(data, size);
          if (!c) {
            st = kAudio_ParamError;
            break;
          }
          call["value"] = {{"advanced", c->mEnableAdvancedDucking}, {"level", c->mDuckingLevel}};
          // Ducking, like gain control and bypass below, is only recorded; the generated signal
          // does not change.
          rec_["ducking"] = call["value"];
          break;
        }
        case kAudioOutputUnitProperty_CurrentDevice: {
          auto v = property_value<std::uint32_t>(data, size);
          // Element 1 selects the microphone and element 0 the loudspeaker.
          if (!v || (element != 0 && element != 1)) {
            st = kAudio_ParamError;
            break;
          }
          call["value"] = *v;
          // The id must be one the simulated system knows. The value is logged before this check,
          // so a refused id still shows in the record.
          if (!sh_->audio->spec(*v)) {
            st = kAudioUnitErr_InvalidPropertyValue;
            break;
          }
          (element == 1 ? input_device_ : output_device_) = *v;
          rec_[element == 1 ? "input_device" : "output_device"] = *v;
          break;
        }
        case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
        case kAUVoiceIOProperty_BypassVoiceProcessing: {
          auto v = property_value<std::uint32_t>(data, size);
          if (!v) {
            st = kAudio_ParamError;
            break;
          }
          call["value"] = *v;
          rec_[id == kAUVoiceIOProperty_BypassVoiceProcessing ? "bypass" : "agc"] = *v;
          break;
        }
        case kAudioUnitProperty_StreamFormat: {
          auto f = property_value<AudioStreamBasicDescription>(data, size);
          if (!f) {
            st = kAudio_ParamError;
            break;
          }
          // Formats are fixed while the unit is initialized; uninitialize it first to change them.
          if (initialized_) {
            st = kAudioUnitErr_Initialized;
            break;
          }
          call["value"] = format_json(*f);
          // Only the application's side of each bus can be set: what the microphone bus puts out,
          // and what the loudspeaker bus takes in.
          if (scope == kAudioUnitScope_Output && element == 1)
            mic_ = *f;
          else if (scope == kAudioUnitScope_Input && element == 0)
            speaker_ = *f;
          else
            st = kAudioUnitErr_InvalidElement;
          break;
        }
        // The I/O thread copies both callbacks each period, so a replacement takes effect at the
        // next one. Scope and element are not checked.
        case kAudioUnitProperty_SetRenderCallback:
        case kAudioOutputUnitProperty_SetInputCallback: {
          auto cb = property_value<AURenderCallbackStruct>(data, size);
          if (!cb) {
            st = kAudio_ParamError;
            break;
          }
          (id == kAudioUnitProperty_SetRenderCallback ? render_cb_ : input_cb_) = *cb;
          break;
        }
        default: st = kAudioUnitErr_InvalidProperty;
      }
    }
    record(std::move(call));
    return done(st);
  }

  OSStatus get_property(std::uint32_t id, std::uint32_t scope, std::uint32_t element, void* data,
                        std::uint32_t* size) override {
    std::lock_guard l(m_);
    record({{"call", "get"}, {"property", id}, {"scope", scope}, {"element", element}});
    if (const OSStatus st = sh_->fails("get", id, scope, element, 0); st != noErr) return done(st);
    if (id == kAudioUnitProperty_StreamFormat) {
      if (scope == kAudioUnitScope_Output && element == 1) return done(put_property_value(mic_, data, size));
      if (scope == kAudioUnitScope_Input && element == 0) return done(put_property_value(speaker_, data, size));
      return done(kAudioUnitErr_InvalidElement);
    }
    if (id == kAudioDevicePropertyBufferFrameSize) {
      std::uint32_t frames;
      {
        // The inner block frees the shared lock before `done` takes it again; a std::mutex locked
        // twice by one thread would hang.
        std::lock_guard g(sh_->m);
        frames = sh_->buffer_frames;
      }
      return done(put_property_value(frames, data, size));
    }
    return done(kAudioUnitErr_InvalidProperty);
  }

  OSStatus start() override {
    std::lock_guard l(m_);
    record({{"call", "start"}});
    if (const OSStatus st = sh_->fails("start", 0, -1, -1, 0); st != noErr) return done(st);
    if (!initialized_) return done(kAudioUnitErr_Uninitialized);
    // A second start keeps the running thread. After a stop `quit_` is still true, so it must be
    // cleared before a new thread looks at it.
    if (!io_.joinable()) {
      quit_ = false;
      io_ = std::thread([this] { run(); });
    }
    rec_["running"] = true;
    return done(noErr);
  }
  OSStatus stop() override {
    {
      std::lock_guard l(m_);
      record({{"call", "stop"}});
      // A refused stop returns before `end_io`, so the callbacks go on.
      if (const OSStatus st = sh_->fails("stop", 0, -1, -1, 0); st != noErr) return done(st);
    }
    end_io();
    return noErr;
  }

  OSStatus render(std::uint32_t*, const AudioTimeStamp*, std::uint32_t bus, std::uint32_t frames,
                  AudioBufferList* data) override {
    // Takes no `m_` and uses fields owned by the I/O thread, so it is meant to be called from
    // within the input callback.
    if (const OSStatus st = sh_->fails("render", 0, -1, bus, 0); st != noErr) return st;
    if (bus != 1) return kAudioUnitErr_InvalidElement;
    // Output is mono 32-bit float in the first buffer, so 256 frames need at least 1024 bytes.
    if (!data || data->mNumberBuffers < 1 || !data->mBuffers[0].mData ||
        data->mBuffers[0].mDataByteSize < frames * 4u)
      return kAudio_ParamError;
    auto* out = static_cast<float*>(data->mBuffers[0].mData);
    // `frame_` and `sample_at_` carry on from call to call, so the signal has no break between
    // buffers: three samples over buffers of four frames play as 0, 1, 2, 0 and then go on from 1.
    for (std::uint32_t i = 0; i < frames; ++i, ++frame_) {
      // Stays zero for silence and for an empty sample list, which also keeps the modulo below
      // from dividing by zero.
      double v = 0.0;
      // At 48000 Hz the default tone starts at 0, and its next sample is 0.5 * sin(2 * pi * 440 /
      // 48000), about 0.029.
      if (gen_.kind == Generator::Kind::Tone)
        v = gen_.amplitude * std::sin(2.0 * std::numbers::pi * gen_.frequency * static_cast<double>(frame_) / rate_);
      else if (gen_.kind == Generator::Kind::Samples && !gen_.samples.empty())
        v = gen_.samples[sample_at_++ % gen_.samples.size()];
      out[i] = static_cast<float>(v);
    }
    data->mBuffers[0].mDataByteSize = frames * 4u;
    return noErr;
  }

 private:
  // Under m_.
  void record(ordered_json call) {
    rec_["calls"].push_back(std::move(call));
  }
  OSStatus done(OSStatus st) {
    // Adds the status to the last logged entry, so an entry must have been recorded first. Takes
    // the shared lock itself, so the caller must not hold it.
    rec_["calls"].back()["status"] = st;
    std::lock_guard g(sh_->m);
    publish();
    return st;
  }
  // Under sh_->m (and m_).
  void publish() {
    rec_["initialized"] = initialized_;
    rec_["mic_format"] = format_json(mic_);
    rec_["speaker_format"] = format_json(speaker_);
    // A full copy, so the record outlives the unit. With several units alive, the last to publish
    // is the one shown.
    sh_->last = rec_;
  }

  // Stops the I/O thread and waits for it; does nothing more if none runs. Must not be called from
  // a callback, since the thread would then join itself.
  void end_io() {
    std::thread t;
    {
      std::lock_guard l(m_);
      quit_ = true;
      // Moved out under the lock so that only one caller joins it, and joined after the lock is
      // released because `run` needs `m_` to see `quit_`.
      t = std::move(io_);
      rec_["running"] = false;
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

  void run() {
    set_thread_name("wux-sim-vpio");
    std::vector<float> speaker;
    std::vector<AudioBuffer> bufs;
    double ts = 0;
    // The first deadline is now, so the first period runs as soon as the thread starts.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      AURenderCallbackStruct render_cb, input_cb;
      std::uint32_t frames, channels;
      {
        std::unique_lock l(m_);
        // True means quit, false that the period is due. A deadline already past returns at once,
        // so a late thread catches up.
        if (cv_.wait_until(l, next, [&] { return quit_; })) return;
        render_cb = render_cb_;
        input_cb = input_cb_;
        // The rate divides below, so zero or a negative value is replaced.
        rate_ = mic_.mSampleRate > 0 ? mic_.mSampleRate : 48000.0;
        channels = std::max<std::uint32_t>(speaker_.mChannelsPerFrame, 1);
        // With no device chosen the unit follows the default input. This is read anew each period,
        // so a changed default or generator is heard from the next buffer.
        auto dev = input_device_ ? input_device_ : sh_->audio->default_input().value_or(0);
        // If the device is gone, the last generator keeps playing.
        if (auto sp = sh_->audio->spec(dev)) gen_ = sp->generator;
      }
      double speed;
      {
        std::lock_guard g(sh_->m);
        // At least one frame, or the deadline would never move on.
        frames = std::max<std::uint32_t>(sh_->buffer_frames, 1);
        speed = sh_->speed;
      }
      // 256 frames at 48000 Hz last about 5.33 ms, or 2.67 ms at speed 2. Adding to the old
      // deadline, not to the current time, keeps delays from piling up.
      next += std::chrono::nanoseconds(static_cast<long long>(frames * 1e9 / rate_ / speed));
      const AudioTimeStamp stamp{ts, 0};
      ts += frames;
      // The loudspeaker side: buffers full of noise to be cleared, and one without data.
      if (render_cb.inputProc) {
        // Not zero, so a callback that leaves the buffers untouched is not counted as having
        // cleared them.
        speaker.assign(static_cast<std::size_t>(frames) * channels, 0.25f);
        bufs.assign(channels + 1, AudioBuffer{});
        // One buffer per channel, laid end to end: with 256 stereo frames the second channel
        // starts at sample 256. The extra last buffer keeps its null data.
        for (std::uint32_t c = 0; c < channels; ++c)
          bufs[c] = AudioBuffer{1, frames * 4u, speaker.data() + static_cast<std::size_t>(c) * frames};
        AudioBufferList list{channels + 1, bufs.data()};
        std::uint32_t flags = 0;
        const OSStatus st = render_cb.inputProc(render_cb.inputProcRefCon, &flags, &stamp, 0, frames, &list);
        // Counts as cleared only if the callback succeeded and each sample is zero. The silence
        // flag is counted apart, so a test can compare the two.
        bool clear = st == noErr;
        for (float v : speaker) clear = clear && v == 0.0f;
        ++sh_->render_calls;
        if (clear) ++sh_->render_cleared;
        if (flags & kAudioUnitRenderAction_OutputIsSilence) ++sh_->render_silence;
      }
      if (input_cb.inputProc) {
        std::uint32_t flags = 0;
        // No buffers are passed: the callback has to fetch the samples through `render` with its
        // own.
        const OSStatus st = input_cb.inputProc(input_cb.inputProcRefCon, &flags, &stamp, 1, frames, nullptr);
        ++sh_->input_calls;
        if (st != noErr) ++sh_->input_failed;
        sh_->input_last = st;
      }
    }
  }

  std::shared_ptr<SimVpio::Shared> sh_;
  std::mutex m_;
  std::condition_variable cv_;
  ordered_json rec_;
  bool initialized_ = false;
  bool quit_ = false;
  std::thread io_;
  // The formats in force until the client sets its own: mono microphone, stereo loudspeaker.
  AudioStreamBasicDescription mic_ = float_format(48000, 1);
  AudioStreamBasicDescription speaker_ = float_format(48000, 2);
  // 0 means none chosen.
  ObjectId input_device_ = 0, output_device_ = 0;
  AURenderCallbackStruct render_cb_, input_cb_;
  // The I/O thread's own.
  Generator gen_;
  // Set by `run` each period before the callbacks, then read by `render`.
  double rate_ = 48000;
  // Counts rendered frames over the unit's whole life; a stop and restart does not reset it.
  std::uint64_t frame_ = 0;
  std::size_t sample_at_ = 0;
};

class SimComponent final : public AudioComponent {
 public:
  explicit SimComponent(std::shared_ptr<SimVpio::Shared> sh) : sh_(std::move(sh)) {}
  OSStatus instance_new(std::unique_ptr<AudioUnit>& out) override {
    // A refusal here comes before any unit exists, so `out` and the made and alive counts stay
    // unchanged.
    if (const OSStatus st = sh_->fails("new", 0, -1, -1, 0); st != noErr) return st;
    out = std::make_unique<SimUnit>(sh_);
    return noErr;
  }

 private:
  std::shared_ptr<SimVpio::Shared> sh_;
};

}  // namespace

SimVpio::SimVpio(std::shared_ptr<SimAudio> audio) : shared_(std::make_shared<Shared>()) {
  shared_->audio = std::move(audio);
  // Made once, so each lookup returns the same component. It holds the shared block and not
  // SimVpio, which avoids an ownership cycle.
  component_ = std::make_shared<SimComponent>(shared_);
}
SimVpio::~SimVpio() = default;

const SimAudio* SimVpio::audio() const { return shared_->audio.get(); }

void SimVpio::set_present(bool present) {
  std::lock_guard l(shared_->m);
  // Only affects later lookups; units already made go on working.
  shared_->present = present;
}
void SimVpio::set_buffer_frames(std::uint32_t frames) {
  std::lock_guard l(shared_->m);
  // Read each period, so a running unit changes size at its next buffer.
  shared_->buffer_frames = frames;
}
void SimVpio::set_speed(double speed) {
  std::lock_guard l(shared_->m);
  // The period is divided by the speed, so zero, negative and NaN values become 1.
  shared_->speed = speed > 0 ? speed : 1.0;
}
void SimVpio::set_failures(std::vector<SimFailure> failures) {
  std::lock_guard l(shared_->m);
  // Replaces the whole table and starts the counts from zero; an empty list ends the scripted
  // failures.
  shared_->rules.clear();
  for (auto& f : failures) shared_->rules.push_back({std::move(f), 0});
}

ordered_json SimVpio::state() const {
  std::lock_guard l(shared_->m);
  const auto& sh = *shared_;
  ordered_json last = sh.last;
  // Null until a first unit is made. The counters change without a publish, so they are added here
  // from their current values.
  if (last.is_object()) {
    last["render"] = {{"calls", sh.render_calls.load()}, {"cleared", sh.render_cleared.load()},
                      {"silence_flag", sh.render_silence.load()}};
    last["input"] = {{"calls", sh.input_calls.load()}, {"failed", sh.input_failed.load()},
                     {"last_status", sh.input_last.load()}};
  }
  return {{"present", sh.present}, {"buffer_frames", sh.buffer_frames}, {"made", sh.made},
          {"alive", sh.alive.load()}, {"last", std::move(last)}};
}

std::shared_ptr<AudioComponent> SimVpio::find_next(const AudioComponent* after, const AudioComponentDescription& d) {
  std::lock_guard l(shared_->m);
  // There is just one component, so a search that continues after any component ends here.
  if (!shared_->present || after || !is_voice_processing(d)) return nullptr;
  return component_;
}

}  // namespace wux::platform::audio::vpio

namespace wux::platform::audio {

void use_sim_audio(std::shared_ptr<SimAudio> audio) {
  // Both systems get the same `audio`, so the voice unit sees the devices that tests script there.
  set_audio_system(audio);
  vpio::set_unit_system(std::make_shared<vpio::SimVpio>(std::move(audio)));
}

}  // namespace wux::platform::audio

namespace wux::platform::audio::vpio {

namespace {

Result<std::shared_ptr<SimVpio>> sim() {
  auto s = std::dynamic_pointer_cast<SimVpio>(unit_system());
  if (!s) return Err("the voice-processing unit is not simulated");
  return s;
}

std::uint32_t property_of(const json& v) {
  if (v.is_number()) return v.get<std::uint32_t>();
  const auto code = parse_fourcc(v.get<std::string>());
  // Thrown as a JSON error so that the verb's catch reports it like any other bad value.
  if (!code) throw json::type_error::create(302, "a property is a number or four characters", &v);
  return *code;
}

}  // namespace

void register_sim_vpio_verbs() {
  sim::register_control_verb("vpio_set", [](sim::SimApp&, const json& r) -> Result<ordered_json> {
    auto s = sim();
    WUX_TRY(s);
    try {
      if (r.contains("present")) (*s)->set_present(r["present"].get<bool>());
      if (r.contains("buffer_frames")) (*s)->set_buffer_frames(r["buffer_frames"].get<std::uint32_t>());
      if (r.contains("speed")) (*s)->set_speed(r["speed"].get<double>());
      if (r.contains("failures")) {
        // Rules are collected first and installed together, so a bad entry leaves the old table in
        // place. Keys handled above it have already taken effect.
        std::vector<SimFailure> fs;
        for (const auto& f : r["failures"]) {
          SimFailure x;
          // The only required key. A rule with nothing else fails each matching call with the
          // default status, from the first one on.
          x.call = f.at("call").get<std::string>();
          if (f.contains("property")) x.property = property_of(f["property"]);
          x.scope = f.value("scope", std::int64_t(-1));
          x.element = f.value("element", std::int64_t(-1));
          x.rate = f.value("rate", 0.0);
          x.status = f.value("status", kAudioUnitErr_FailedInitialization);
          x.skip = f.value("skip", 0);
          x.times = f.value("times", -1);
          fs.push_back(std::move(x));
        }
        (*s)->set_failures(std::move(fs));
      }
    } catch (const json::exception& e) {
      return Err(e.what());
    }
    // Replies with the state after the change, so the caller can check it without a second
    // request.
    return (*s)->state();
  });
  sim::register_control_verb("vpio_state", [](sim::SimApp&, const json&) -> Result<ordered_json> {
    auto s = sim();
    WUX_TRY(s);
    return (*s)->state();
  });
}

}  // namespace wux::platform::audio::vpio
