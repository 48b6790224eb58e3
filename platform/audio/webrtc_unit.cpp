// The Linux voice-processing unit: WebRTC's audio processing fed through the sound server
// with the microphone (the unit's input device) and, as the echo reference, the monitor of
// the output device (what the loudspeakers play), both recorded at the unit's rate as mono
// 32-bit float. The library runs at 8, 16, 32 and 48 kHz only: another rate fails to
// initialise. Bypass leaves the microphone unprocessed; gain control is the library's
// adaptive digital gain control. The ducking configuration is accepted and kept, but
// nothing is ducked: the sound server has no such setting. The loudspeaker side plays
// nothing: the render callback's buffers are asked for each cycle and dropped.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "base/thread_name.h"
#include "platform/audio/pulse_ids.h"
#include "platform/audio/pulse_loop.h"
#include "platform/audio/vpio.h"
#include "platform/audio/webrtc_processing.h"

namespace wux::platform::audio::vpio {

// State behind the header's opaque pointer. config describes one mono stream at the chosen rate,
// and scratch receives the far-end output, which nobody reads.
struct EchoProcessor::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig config;
  std::vector<float> scratch;
};

// Compares exactly, so 44100 or 16000.5 is refused and not rounded to a neighbour.
bool EchoProcessor::native_rate(double rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

EchoProcessor::EchoProcessor(std::unique_ptr<Impl> impl, std::size_t frames) : impl_(std::move(impl)), frames_(frames) {}
EchoProcessor::~EchoProcessor() = default;

// Builds and configures the library object step by step. A null result comes with the reason in
// status; success sets status to noErr.
std::unique_ptr<EchoProcessor> EchoProcessor::create(int rate, bool gain_control, OSStatus& status) {
  using webrtc::AudioProcessing;
  if (!native_rate(rate)) {
    status = kProcessingErrorBase + AudioProcessing::kBadSampleRateError;
    return nullptr;
  }
  webrtc::Config config;
  // The sound server reports no echo path delay we could trust: the canceller finds it.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  // The library estimates the delay itself, which is why on_mic can pass a delay of 0 to near_end.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  auto impl = std::make_unique<Impl>();
  impl->apm.reset(AudioProcessing::Create(config));
  if (!impl->apm) {
    status = kProcessingErrorBase + AudioProcessing::kCreationFailedError;
    return nullptr;
  }
  impl->config = webrtc::StreamConfig(rate, 1);
  webrtc::ProcessingConfig pc;
  // The same format for input and output on both sides means no resampling, and frames of equal
  // length going in and coming out. near_end relies on that to process in place.
  for (auto& s : pc.streams) s = impl->config;
  auto* apm = impl->apm.get();
  // From here each step runs only while err is 0, so the status reports the first step that
  // failed.
  int err = apm->Initialize(pc);
  if (!err) err = apm->echo_cancellation()->enable_drift_compensation(false);
  if (!err) err = apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  if (!err) err = apm->echo_cancellation()->Enable(true);
  if (!err) err = apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
  if (!err) err = apm->noise_suppression()->Enable(true);
  if (!err) err = apm->high_pass_filter()->Enable(true);
  if (!err && gain_control) {
    // Aimed at 1/8 of full scale (-18 dBFS): the input callback's ×8 follows.
    err = apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    // The level is given as positive decibels below full scale: 18 means a factor of 10^(-18/20),
    // about 0.126 or 1/8.
    if (!err) err = apm->gain_control()->set_target_level_dbfs(18);
    if (!err) err = apm->gain_control()->Enable(true);
  }
  if (err) {
    status = kProcessingErrorBase + err;
    return nullptr;
  }
  // far_end writes a whole frame here, so the size must be that of one frame: 480 samples at 48000
  // Hz.
  impl->scratch.resize(impl->config.num_frames());
  status = noErr;
  // Read before the call below, because impl is moved from there and the order in which arguments
  // are evaluated isn't fixed.
  const std::size_t frames = impl->config.num_frames();
  return std::unique_ptr<EchoProcessor>(new EchoProcessor(std::move(impl), frames));
}

// Feeds one frame of the echo reference; it must hold frame_frames() samples. The library wants a
// place for its output, hence scratch.
OSStatus EchoProcessor::far_end(const float* frame) {
  const float* src[1] = {frame};
  float* dst[1] = {impl_->scratch.data()};
  const int err = impl_->apm->ProcessReverseStream(src, impl_->config, impl_->config, dst);
  return err ? kProcessingErrorBase + err : noErr;
}

// Overwrites the frame with the processed samples. The library expects the delay to be set anew
// before each ProcessStream while echo cancellation is on, so the two calls belong together.
OSStatus EchoProcessor::near_end(float* frame, int delay_ms) {
  impl_->apm->set_stream_delay_ms(delay_ms);
  const float* src[1] = {frame};
  float* dst[1] = {frame};
  const int err = impl_->apm->ProcessStream(src, impl_->config, impl_->config, dst);
  // A warning (the delay out of range) still processed the frame.
  if (err == webrtc::AudioProcessing::kBadStreamParameterWarning) return noErr;
  return err ? kProcessingErrorBase + err : noErr;
}

namespace {

// Error 5 becomes -31005. Even an error number of 0 gives -31000 and not noErr, so a failed call
// still reads as failed.
OSStatus server_status(pa_context* c) { return kServerErrorBase - (c ? pa_context_errno(c) : PA_ERR_UNKNOWN); }

// Samples in arrival order, taken from the front in whole frames.
struct Fifo {
  std::vector<float> v;
  std::size_t head = 0;
  // Once everything has been taken, the storage is reused from the start. Any push may move the
  // samples, so pointers from take end their life here.
  void push(const float* p, std::size_t n) {
    if (head > 0 && head == v.size()) {
      v.clear();
      head = 0;
    }
    v.insert(v.end(), p, p + n);
  }
  std::size_t size() const { return v.size() - head; }
  // The caller must check size() first, as nothing here stops head from passing the end. The
  // pointer holds until the next push or compact.
  const float* take(std::size_t n) {
    const float* p = v.data() + head;
    head += n;
    return p;
  }
  void compact() {
    // Erasing shifts the remaining samples, so it waits until more than 4096 have been taken,
    // about 85 ms at 48000 Hz.
    if (head > 4096) {
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

// One unit instance: properties are set, initialize creates the processor, start opens the
// streams, and the streams' callbacks then drive the client's callbacks from the loop's thread.
// The set-up methods take m_, but on_far, on_mic and render don't.
class WebrtcUnit final : public AudioUnit {
 public:
  ~WebrtcUnit() override;

  OSStatus initialize() override {
    std::lock_guard l(m_);
    // A second initialize succeeds without rebuilding anything.
    if (processor_) return noErr;
    if (!(mic_.mFormatFlags & kAudioFormatFlagIsFloat) || mic_.mChannelsPerFrame != 1 || mic_.mBitsPerChannel != 32)
      return kAudioUnitErr_FormatNotSupported;
    // Tested on the double, before the cast to int below could cut 16000.5 down to a rate that
    // looks valid.
    if (!EchoProcessor::native_rate(mic_.mSampleRate))
      return kProcessingErrorBase + webrtc::AudioProcessing::kBadSampleRateError;
    OSStatus st = noErr;
    // agc_ is read only here, so a change of gain control takes effect at the next initialize
    // after an uninitialize. bypass_, in contrast, is read for every block of samples.
    auto p = EchoProcessor::create(static_cast<int>(mic_.mSampleRate), agc_, st);
    if (!p) return st;
    processor_ = std::move(p);
    return noErr;
  }
  OSStatus uninitialize() override {
    // The I/O must end first, because the callbacks use processor_ without a lock. end_io takes m_
    // itself, so it has to be called before the lock below.
    end_io();
    std::lock_guard l(m_);
    processor_.reset();
    return noErr;
  }

  OSStatus set_property(std::uint32_t id, std::uint32_t scope, std::uint32_t element, const void* data,
                        std::uint32_t size) override {
    std::lock_guard l(m_);
    switch (id) {
      case kAUVoiceIOProperty_OtherAudioDuckingConfiguration: {
        auto d = property_value<AUVoiceIOOtherAudioDuckingConfiguration>(data, size);
        if (!d) return kAudio_ParamError;
        ducking_ = *d;  // kept; the sound server ducks nothing
        return noErr;
      }
      case kAudioOutputUnitProperty_CurrentDevice: {
        auto v = property_value<std::uint32_t>(data, size);
        if (!v || (element != 0 && element != 1)) return kAudio_ParamError;
        // The bits outside kIndexMask tell a source from a sink. Element 1 accepts only a source
        // and element 0 only a sink; the scope isn't looked at. A running unit keeps its streams,
        // and the new device is used by the next start.
        const ObjectId base = element == 1 ? pulse_ids::kSourceBase : pulse_ids::kSinkBase;
        if ((*v & ~pulse_ids::kIndexMask) != base) return kAudioUnitErr_InvalidPropertyValue;
        (element == 1 ? input_device_ : output_device_) = *v;
        return noErr;
      }
      case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
      case kAUVoiceIOProperty_BypassVoiceProcessing: {
        // Both switches are 32-bit integers, and any value but 0 turns them on.
        auto v = property_value<std::uint32_t>(data, size);
        if (!v) return kAudio_ParamError;
        (id == kAUVoiceIOProperty_BypassVoiceProcessing ? bypass_ : agc_) = *v != 0;
        return noErr;
      }
      case kAudioUnitProperty_StreamFormat: {
        auto f = property_value<AudioStreamBasicDescription>(data, size);
        if (!f) return kAudio_ParamError;
        // The processor was created for the microphone format's rate, so both formats stay fixed
        // until uninitialize.
        if (processor_) return kAudioUnitErr_Initialized;
        if (scope == kAudioUnitScope_Output && element == 1)
          mic_ = *f;
        else if (scope == kAudioUnitScope_Input && element == 0)
          speaker_ = *f;
        else
          return kAudioUnitErr_InvalidElement;
        return noErr;
      }
      case kAudioUnitProperty_SetRenderCallback:
      case kAudioOutputUnitProperty_SetInputCallback: {
        auto cb = property_value<AURenderCallbackStruct>(data, size);
        // The struct is copied, but inputProcRefCon stays a bare pointer: what it points to must
        // outlive the I/O. A null inputProc is accepted and means no call.
        if (!cb) return kAudio_ParamError;
        (id == kAudioUnitProperty_SetRenderCallback ? render_cb_ : input_cb_) = *cb;
        return noErr;
      }
      default: return kAudioUnitErr_InvalidProperty;
    }
  }

  OSStatus get_property(std::uint32_t id, std::uint32_t scope, std::uint32_t element, void* data,
                        std::uint32_t* size) override {
    std::lock_guard l(m_);
    if (id == kAudioUnitProperty_StreamFormat) {
      if (scope == kAudioUnitScope_Output && element == 1) return put_property_value(mic_, data, size);
      if (scope == kAudioUnitScope_Input && element == 0) return put_property_value(speaker_, data, size);
      return kAudioUnitErr_InvalidElement;
    }
    if (id == kAudioDevicePropertyBufferFrameSize) {
      // The library's 10 ms frame at the microphone side's rate.
      const std::uint32_t frames = static_cast<std::uint32_t>(std::max(mic_.mSampleRate, 100.0) / 100);
      return put_property_value(frames, data, size);
    }
    return kAudioUnitErr_InvalidProperty;
  }

  OSStatus start() override;
  OSStatus stop() override {
    // Does nothing when no I/O runs. The processor stays, so start can follow without another
    // initialize.
    end_io();
    return noErr;
  }

  // Copies from the frame that on_mic has just prepared, so it can give at most one frame: at
  // 48000 Hz, up to 480 samples, for which the buffer needs 1920 bytes. Asking again within the
  // same input callback copies the same samples.
  OSStatus render(std::uint32_t*, const AudioTimeStamp*, std::uint32_t bus, std::uint32_t frames,
                  AudioBufferList* data) override {
    if (bus != 1) return kAudioUnitErr_InvalidElement;
    if (!data || data->mNumberBuffers < 1 || !data->mBuffers[0].mData || frames > near_.size() ||
        data->mBuffers[0].mDataByteSize < frames * 4u)
      return kAudio_ParamError;
    std::memcpy(data->mBuffers[0].mData, near_.data(), frames * 4u);
    data->mBuffers[0].mDataByteSize = frames * 4u;
    return noErr;
  }

 private:
  struct Io;
  void end_io();
  void on_mic(const float* p, std::size_t n);
  void on_far(const float* p, std::size_t n);

  std::mutex m_;
  // These defaults let initialize succeed with no format set.
  AudioStreamBasicDescription mic_ = float_format(48000, 1);
  AudioStreamBasicDescription speaker_ = float_format(48000, 2);
  AUVoiceIOOtherAudioDuckingConfiguration ducking_{};
  // 0 means no device chosen; start then records from the server's default source or default
  // monitor.
  ObjectId input_device_ = 0, output_device_ = 0;
  bool agc_ = false, bypass_ = false;
  AURenderCallbackStruct render_cb_, input_cb_;
  std::unique_ptr<EchoProcessor> processor_;
  std::unique_ptr<Io> io_;
  // The I/O thread's own.
  Fifo mic_fifo_, far_fifo_;
  std::vector<float> near_, speaker_buf_;
  std::vector<AudioBuffer> speaker_list_;
  // start doesn't reset this, so the time stamps go on counting across a stop and a new start.
  double sample_time_ = 0;
};

// The sound server connection of a started unit: its own main loop thread, the
// microphone and the output monitor as two recording streams.
struct WebrtcUnit::Io {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  pa_stream* mic = nullptr;
  pa_stream* far = nullptr;
  WebrtcUnit* unit = nullptr;

  // Also cleans up after a start that failed halfway, hence the null checks. Callbacks are removed
  // under the lock before disconnecting, so none is called for the teardown. The lock is released
  // before the stop, which waits for the loop's thread and would hang if that thread needed the
  // lock.
  ~Io() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    for (pa_stream* s : {mic, far}) {
      if (!s) continue;
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_set_state_callback(s, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
  // Needs the loop's lock, which is given up while sleeping. Any signal ends the wait, so callers
  // test their condition in a loop.
  void wait() { pa_threaded_mainloop_wait(loop); }
  static void signal_cb(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Io*>(self)->loop, 0); }
  static void stream_state_cb(pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<Io*>(self)->loop, 0); }

  // Under the loop's lock.
  OSStatus connect() {
    ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "Wux voice processing");
    if (!ctx) return kServerErrorBase - PA_ERR_INTERNAL;
    pa_context_set_state_callback(ctx, &Io::signal_cb, this);
    // The state callback is already set, so no change of state goes by without a signal. The flag
    // keeps the client library from starting a server when none runs.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return server_status(ctx);
    return pulse_loop::wait_ready(loop, ctx) ? noErr : server_status(ctx);
  }
  // A name query's answer: the `Name` field of the one info it lists.
  struct NameQuery {
    Io* io;
    std::string name;
    bool done = false;
  };
  template <class Info, const char* Info::*Name>
  static void name_cb(pa_context*, const Info* i, int eol, void* u) {
    auto* q = static_cast<NameQuery*>(u);
    // The server calls once per entry with eol 0, then once more with eol non-zero at the end or
    // on an error. The info is valid only during the call, so the name is copied.
    if (!eol && i && i->*Name) q->name = i->*Name;
    if (eol) q->done = true;
    pa_threaded_mainloop_signal(q->io->loop, 0);
  }
  // The name of a source (from its id) or of a sink's monitor.
  OSStatus name_of(ObjectId id, bool source, std::string& out) {
    // The callback writes into this local, so the function has to wait until the answer is
    // complete or the operation is no longer running.
    NameQuery q{this, {}, false};
    const std::uint32_t index = id & pulse_ids::kIndexMask;
    pa_operation* op =
        source ? pa_context_get_source_info_by_index(ctx, index, &name_cb<pa_source_info, &pa_source_info::name>, &q)
               : pa_context_get_sink_info_by_index(ctx, index,
                                                   &name_cb<pa_sink_info, &pa_sink_info::monitor_source_name>, &q);
    if (!op) return server_status(ctx);
    while (!q.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(op);
    // Covers an index that doesn't exist any more as well as a lookup that ended without a name.
    if (q.name.empty()) return kServerErrorBase - PA_ERR_NOENTITY;
    out = std::move(q.name);
    return noErr;
  }
  // s refers to the Io's own member, so a stream that fails to connect is still released by the
  // destructor.
  OSStatus record(pa_stream*& s, const std::string& source, std::uint32_t rate, pa_stream_request_cb_t read) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    s = pa_stream_new(ctx, "Wux voice processing", &spec, nullptr);
    if (!s) return server_status(ctx);
    pa_stream_set_state_callback(s, &Io::stream_state_cb, this);
    pa_stream_set_read_callback(s, read, unit);
    pa_buffer_attr attr;
    // All bits set is the server's "choose a default" for each field; only the fragment size is
    // then given.
    std::memset(&attr, 0xff, sizeof attr);
    // 10 ms is one processing frame: at 48000 Hz, 480 samples of 4 bytes, so 1920 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    // The stream may not be moved to another source while it runs, and the server is asked to fit
    // the device's latency to the fragment size.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) return server_status(ctx);
    return pulse_loop::wait_ready(loop, s) ? noErr : server_status(ctx);
  }
};

// Adapts a member function to the stream's C callback. self is the unit that record passed along,
// and byte counts become sample counts here.
template <void (WebrtcUnit::*On)(const float*, std::size_t)>
void read_cb(pa_stream* s, size_t, void* self) {
  pulse_loop::read_fragments(s, [self](const void* data, std::size_t n) {
    (static_cast<WebrtcUnit*>(self)->*On)(static_cast<const float*>(data), n / sizeof(float));
  });
}

// Prepares the buffers, then connects on a new loop thread. m_ is held throughout, and samples can
// arrive before this returns, so on_far and on_mic must not take m_: this thread may be waiting
// for the loop meanwhile.
OSStatus WebrtcUnit::start() {
  std::lock_guard l(m_);
  if (!processor_) return kAudioUnitErr_Uninitialized;
  if (io_) return noErr;
  const auto rate = static_cast<std::uint32_t>(mic_.mSampleRate);
  const std::size_t frames = processor_->frame_frames();
  near_.assign(frames, 0.0f);
  const std::uint32_t channels = std::max<std::uint32_t>(speaker_.mChannelsPerFrame, 1);
  speaker_buf_.assign(frames * channels, 0.0f);
  speaker_list_.assign(channels, AudioBuffer{});
  // One buffer per channel, one after another in speaker_buf_: with 2 channels of 480 frames,
  // channel 1 starts at sample 480 and each buffer has 1920 bytes.
  for (std::uint32_t c = 0; c < channels; ++c)
    speaker_list_[c] = AudioBuffer{1, static_cast<std::uint32_t>(frames * 4), speaker_buf_.data() + c * frames};
  // Drops samples left from an earlier run, which would otherwise be joined to the new ones.
  mic_fifo_ = {};
  far_fifo_ = {};

  auto io = std::make_unique<Io>();
  io->unit = this;
  io->loop = pa_threaded_mainloop_new();
  if (!io->loop) return kServerErrorBase - PA_ERR_INTERNAL;
  pa_threaded_mainloop_set_name(io->loop, "wux-vpio");
  if (pa_threaded_mainloop_start(io->loop) < 0) return kServerErrorBase - PA_ERR_INTERNAL;
  // The loop's thread is running now, so every call on the context and streams below needs this
  // lock.
  pa_threaded_mainloop_lock(io->loop);
  std::string mic_source = "@DEFAULT_SOURCE@", far_source = "@DEFAULT_MONITOR@";
  OSStatus st = io->connect();
  if (st == noErr && input_device_) st = io->name_of(input_device_, true, mic_source);
  if (st == noErr && output_device_) st = io->name_of(output_device_, false, far_source);
  // The reference first, so that no echo reaches the canceller before its source.
  if (st == noErr) st = io->record(io->far, far_source, rate, &read_cb<&WebrtcUnit::on_far>);
  if (st == noErr) st = io->record(io->mic, mic_source, rate, &read_cb<&WebrtcUnit::on_mic>);
  pa_threaded_mainloop_unlock(io->loop);
  if (st != noErr) return st;  // `io` goes, and with it the connection
  // Only a fully connected Io is kept, so a non-null io_ means that the unit is running.
  io_ = std::move(io);
  return noErr;
}

// Out of line: the streams' state is complete only here.
WebrtcUnit::~WebrtcUnit() { end_io(); }

// Takes the Io out under m_ but destroys it after unlocking: the destructor waits for the loop's
// thread, where a client callback may itself be waiting for m_ in get_property. For the same
// reason, this must not be reached from one of the unit's callbacks, as a thread can't wait for
// itself.
void WebrtcUnit::end_io() {
  std::unique_ptr<Io> io;
  {
    std::lock_guard l(m_);
    io = std::move(io_);
  }
  io.reset();  // after this no read callback runs
}

// Fragments needn't match the frame size: with frames of 480, 700 samples give one frame and leave
// 220 for the next call.
void WebrtcUnit::on_far(const float* p, std::size_t n) {
  if (bypass_) return;
  far_fifo_.push(p, n);
  const std::size_t frames = processor_->frame_frames();
  while (far_fifo_.size() >= frames) (void)processor_->far_end(far_fifo_.take(frames));
  far_fifo_.compact();
}

// Cuts the microphone stream into frames and runs one client cycle for each: 1000 samples at 480
// per frame make two cycles and leave 40. The order within a cycle matters, since near_ must be
// ready before the input callback asks render for it.
void WebrtcUnit::on_mic(const float* p, std::size_t n) {
  mic_fifo_.push(p, n);
  const std::size_t frames = processor_->frame_frames();
  while (mic_fifo_.size() >= frames) {
    std::memcpy(near_.data(), mic_fifo_.take(frames), frames * sizeof(float));
    // With bypass on, near_ keeps the raw samples. A processing error doesn't stop the cycle, so
    // the client still gets its call.
    if (!bypass_) (void)processor_->near_end(near_.data(), 0);
    // Gives the position of the frame's first sample: 0, 480, 960 and so on at 48000 Hz. The host
    // time is left at 0.
    const AudioTimeStamp ts{sample_time_, 0};
    sample_time_ += static_cast<double>(frames);
    const auto f = static_cast<std::uint32_t>(frames);
    if (render_cb_.inputProc) {
      AudioBufferList list{static_cast<std::uint32_t>(speaker_list_.size()), speaker_list_.data()};
      std::uint32_t flags = 0;
      (void)render_cb_.inputProc(render_cb_.inputProcRefCon, &flags, &ts, 0, f, &list);
    }
    if (input_cb_.inputProc) {
      // No buffer is passed: the client has to call render before it returns, because the next
      // frame overwrites near_.
      std::uint32_t flags = 0;
      (void)input_cb_.inputProc(input_cb_.inputProcRefCon, &flags, &ts, 1, f, nullptr);
    }
  }
  mic_fifo_.compact();
}

class WebrtcComponent final : public AudioComponent {
 public:
  OSStatus instance_new(std::unique_ptr<AudioUnit>& out) override {
    out = std::make_unique<WebrtcUnit>();
    return noErr;
  }
};

class WebrtcUnits final : public UnitSystem {
 public:
  std::shared_ptr<AudioComponent> find_next(const AudioComponent* after, const AudioComponentDescription& d) override {
    // There is a single component, so a search that continues after one has reached the end.
    if (after || !is_voice_processing(d)) return nullptr;
    return component_;
  }

 private:
  std::shared_ptr<AudioComponent> component_ = std::make_shared<WebrtcComponent>();
};

}  // namespace

// Doesn't contact the server; a connection is made when a unit starts.
std::shared_ptr<UnitSystem> make_webrtc_unit_system() { return std::make_shared<WebrtcUnits>(); }

}  // namespace wux::platform::audio::vpio
