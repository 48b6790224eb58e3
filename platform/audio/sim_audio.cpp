/*
 * Simulates an audio system in memory, with devices that can be added, removed, stalled or made to
 * fail, and streams that generate their own input. SimAudio owns the device states; SimDevice
 * handles share them and build SimStreams, each with a thread that encodes one period at a time
 * and passes it to the data callback. Control calls change a device under the system's lock, then
 * its live streams under each stream's own lock, and wake their threads. Streams run on real time
 * or on a Runtime's clock, as set when they are built. Authorization answers and property reads
 * are simulated too, including late, missing and held ones.
 */
#include "platform/audio/sim_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "base/thread_name.h"

namespace wux::platform::audio {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  // Reached only by a value outside the enumerators, which is then named as f32.
  return "f32";
}

// Inverts format_name by comparing against the name of each entry in kSampleFormats, so the two
// cannot disagree. The match is exact, and `out` is left untouched when nothing matches.
bool parse_format(std::string_view name, SampleFormat& out) {
  for (auto f : kSampleFormats)
    if (format_name(f) == name) {
      out = f;
      return true;
    }
  return false;
}

// Gives the stride of a sample in a buffer, not its precision: I24 takes 4 bytes, because
// encode_sample writes it as a 32-bit integer. period_passed sizes its buffer and advances its
// write pointer by this, so it must agree with what encode_sample stores for each format.
std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

namespace {
// Copies bytes instead of assigning through a cast pointer, so `out` needs no particular
// alignment; the value lands in the machine's own byte order.
template <class T>
void put(std::uint8_t* out, T v) {
  std::memcpy(out, &v, sizeof v);
}
// Full-scale value v in [-1, 1] as a signed integer of `bits`.
double scaled(double v, int bits) {
  // For 8 bits top is 128: 0.5 gives 64, -1.0 gives -128, and 1.0 rounds to 128 and is clamped to
  // 127, since the positive side of a signed integer is one step shorter.
  const double top = std::ldexp(1.0, bits - 1);
  return std::clamp(std::round(v * top), -top, top - 1.0);
}
}  // namespace

// Writes one sample of sample_bytes(f) bytes. With `raw` the value is already in the format's own
// units and is only converted, so it must fit the type; otherwise it is full scale in [-1, 1] and
// goes through scaled(). Unsigned formats shift the signed result by half their range, so silence
// in U8 is 128, not 0.
void encode_sample(SampleFormat f, double v, bool raw, std::uint8_t* out) {
  switch (f) {
    case SampleFormat::F32: put(out, static_cast<float>(v)); return;
    case SampleFormat::F64: put(out, v); return;
    case SampleFormat::I8: put(out, static_cast<std::int8_t>(raw ? v : scaled(v, 8))); return;
    case SampleFormat::I16: put(out, static_cast<std::int16_t>(raw ? v : scaled(v, 16))); return;
    case SampleFormat::I24: put(out, static_cast<std::int32_t>(raw ? v : scaled(v, 24))); return;
    case SampleFormat::I32: put(out, static_cast<std::int32_t>(raw ? v : scaled(v, 32))); return;
    case SampleFormat::I64:
      // A double holds 53 significant bits, so the value is scaled to 53 bits and then multiplied
      // by 2^11 to fill 64. Scaling to 64 bits directly would lose the top - 1 of the clamp, and
      // 1.0 would become 2^63, which overflows. This way -1.0 gives exactly -2^63 and 1.0 gives
      // 2^63 - 2048.
      put(out, raw ? static_cast<std::int64_t>(v) : static_cast<std::int64_t>(scaled(v, 53)) * 2048);
      return;
    case SampleFormat::U8: put(out, static_cast<std::uint8_t>(raw ? v : scaled(v, 8) + 128.0)); return;
    case SampleFormat::U16: put(out, static_cast<std::uint16_t>(raw ? v : scaled(v, 16) + 32768.0)); return;
    case SampleFormat::U32: put(out, static_cast<std::uint32_t>(raw ? v : scaled(v, 32) + 2147483648.0)); return;
    case SampleFormat::U64:
      // Flipping the top bit adds 2^63 to the signed value without passing through a double, so 0
      // becomes 2^63 and -2^63 becomes 0.
      if (raw)
        put(out, static_cast<std::uint64_t>(v));
      else
        put(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled(v, 53)) * 2048) ^ (1ull << 63));
      return;
  }
}

// Shared by the system and the SimDevice handles, so a handle to a removed device still finds its
// state and reads `gone` from it. The streams are held weakly: a closed stream is simply skipped
// by for_streams.
struct SimAudio::DeviceState {
  ObjectId id;
  SimDeviceSpec spec;  // guarded by SimAudio::m_
  bool gone = false;
  bool stalled = false;
  std::vector<std::weak_ptr<StreamState>> streams;
};

// Shared by a stream, its thread and, weakly, the device and pending timers. `m` guards what
// changes while the stream lives: the flags, burst, gen, played_at and wakes. The configuration,
// period, callbacks and pacing are filled in before the thread starts and stay fixed, which is why
// they may be read without the lock.
struct SimAudio::StreamState {
  std::mutex m;
  std::condition_variable cv;
  bool quit = false;
  bool playing = false;
  bool gone = false;      // the device disappeared
  bool stalled = false;
  bool error_pending = false;
  std::uint64_t burst = 0;
  Generator gen;
  StreamConfig cfg;
  std::uint32_t period = 480;
  DataCallback data;
  ErrorCallback error;
  std::shared_ptr<std::atomic<std::uint64_t>> frames;  // the system's count of delivered frames
  // Paced: the runtime whose clock the periods follow (none: real time), and the wake-ups
  // its timers gave.
  bool paced = false;
  // An expired pointer means the runtime is gone, which is not the same as real time; `paced`
  // tells the two apart.
  std::weak_ptr<Runtime::Life> pace;
  std::optional<std::int64_t> played_at;  // the clock when play began
  std::uint64_t wakes = 0;
};

namespace {

// The monotonic time of a pacing runtime's clock; none once the runtime is gone.
std::optional<std::int64_t> pace_now(const std::weak_ptr<Runtime::Life>& pace) {
  // The runtime is used only under its life's lock, and a null rt counts as gone just as an
  // expired pointer does. Callers must not hold a stream's lock here, so that the two locks are
  // never nested in this order.
  auto life = pace.lock();
  if (!life) return std::nullopt;
  std::lock_guard g(life->m);
  if (!life->rt) return std::nullopt;
  return life->rt->clock().mono_ms();
}

// Arms a timer of the pacing runtime; false once the runtime is gone.
bool pace_after(const std::weak_ptr<Runtime::Life>& pace, std::int64_t delay_ms, std::function<void()> fn) {
  auto life = pace.lock();
  if (!life) return false;
  std::lock_guard g(life->m);
  if (!life->rt) return false;
  life->rt->after(Millis(delay_ms), std::move(fn));
  return true;
}

// Owns the audio thread of one input stream. Both callbacks run on that thread with the stream's
// lock released, so they may call back into the system. They must not destroy the stream, because
// the destructor joins the thread they run on.
class SimStream final : public InputStream {
 public:
  SimStream(std::shared_ptr<SimAudio::StreamState> st, std::shared_ptr<std::atomic<long>> count,
            std::shared_ptr<std::atomic<long>> playing, bool fail_play)
      : st_(std::move(st)), count_(std::move(count)), playing_count_(std::move(playing)), fail_play_(fail_play) {
    ++*count_;
    // Started in the constructor's body, once all members are initialized, because run() uses them
    // at once.
    thread_ = std::thread([this] { run(); });
  }
  ~SimStream() override {
    {
      std::lock_guard l(st_->m);
      // Set under the lock so that the thread cannot miss it between testing `quit` and going to
      // sleep. The join then waits for a callback in progress, so no callback runs after the
      // destructor returns.
      st_->quit = true;
      if (st_->playing) --*playing_count_;
    }
    st_->cv.notify_all();
    thread_.join();
    --*count_;
  }
  Status play() override {
    if (fail_play_) return Err("the device refused to start");
    // Paced, the periods count from here, however late the audio thread comes to it.
    const auto at = st_->paced ? pace_now(st_->pace) : std::nullopt;
    std::lock_guard l(st_->m);
    if (st_->gone) return Err("the device is gone");
    // A repeated play() neither counts the stream twice nor moves the start its paced periods are
    // measured from.
    if (!st_->playing) {
      ++*playing_count_;
      st_->played_at = at;
    }
    st_->playing = true;
    st_->cv.notify_all();
    return Ok();
  }

 private:
  void run() {
    set_thread_name("wux-sim-audio");
    // A configuration without a rate runs at 48000 frames a second, which also avoids dividing by
    // zero in the period and tone computations.
    rate_ = st_->cfg.sample_rate ? st_->cfg.sample_rate : 48000;
    std::unique_lock l(st_->m);
    if (st_->paced)
      run_paced(l);
    else
      run_real_time(l);
  }

  // Raises a pending error; whether there was one (lock held, released while it runs).
  bool raise_error(std::unique_lock<std::mutex>& l) {
    if (!st_->error_pending) return false;
    // Cleared before the callback runs, so an error raised meanwhile is reported on the next pass.
    // Errors that arrive before the thread gets here merge into one call.
    st_->error_pending = false;
    auto cb = st_->error;
    const char* what = st_->gone ? "the device is no longer available" : "stream error";
    l.unlock();
    cb(what);
    l.lock();
    return true;
  }

  // One period has passed: hands its frames (or a pending burst) to the data callback,
  // nothing while stalled (lock held, released while the callback runs).
  void period_passed(std::unique_lock<std::mutex>& l) {
    std::uint64_t frames = st_->period;
    // A burst replaces the size of one period and is delivered even while stalled. A stalled
    // period without a burst returns early and leaves the generator's position alone, so a tone
    // resumes where it stopped.
    if (st_->burst) {
      frames = st_->burst;
      st_->burst = 0;
    } else if (st_->stalled) {
      return;
    }
    // Copied under the lock, so a generator changed by update_device takes effect from the next
    // period and never in the middle of one.
    const Generator gen = st_->gen;
    l.unlock();
    const std::size_t width = sample_bytes(st_->cfg.format);
    const unsigned ch = std::max<unsigned>(st_->cfg.channels, 1);
    buf_.resize(static_cast<std::size_t>(frames) * ch * width);
    std::uint8_t* p = buf_.data();
    // frame_ runs on across periods and keeps the tone's phase continuous; every channel of a
    // frame gets the same value.
    for (std::uint64_t i = 0; i < frames; ++i, ++frame_) {
      double v = 0.0;
      if (gen.kind == Generator::Kind::Tone)
        v = gen.amplitude * std::sin(2.0 * std::numbers::pi * gen.frequency * static_cast<double>(frame_) / rate_);
      for (unsigned c = 0; c < ch; ++c, p += width) {
        if (gen.kind == Generator::Kind::Samples && !gen.samples.empty()) {
          // Given samples are used in order across channels and repeat: with samples 1, 2, 3 and
          // two channels the frames are (1, 2), (3, 1), (2, 3). They are written raw, in the
          // format's own units. An empty list falls through to silence.
          encode_sample(st_->cfg.format, gen.samples[sample_at_++ % gen.samples.size()], true, p);
        } else {
          encode_sample(st_->cfg.format, v, false, p);
        }
      }
    }
    // The length passed is in samples, not frames: 480 stereo frames give 960. The buffer is
    // reused by the next period, so its data holds only during the call. The frame count grows
    // after the callback returns.
    st_->data(InputData{buf_.data(), static_cast<std::size_t>(frames) * ch});
    if (st_->frames) *st_->frames += frames;
    l.lock();
  }

  // Delivers the first period as soon as play begins, then one each period: 480 frames at 48000 a
  // second are 10 ms.
  void run_real_time(std::unique_lock<std::mutex>& l) {
    auto next_tick = std::chrono::steady_clock::now();
    const auto period = std::chrono::nanoseconds(static_cast<long long>(st_->period * 1e9 / rate_));
    for (;;) {
      if (st_->quit) return;
      if (raise_error(l)) continue;
      if (!st_->playing || st_->gone) {
        st_->cv.wait(l);
        // Time spent idle is not owed: without this reset, play() would be followed by a rush of
        // periods for the whole wait.
        next_tick = std::chrono::steady_clock::now();
        continue;
      }
      // True means a stop or an error, handled at the top of the loop; false means the tick was
      // reached. The next tick is counted from the last one, not from now, so a slow callback does
      // not make the stream drift and the late periods follow back to back.
      if (st_->cv.wait_until(l, next_tick, [&] { return st_->quit || st_->error_pending; })) continue;
      next_tick += period;
      period_passed(l);
    }
  }

  // Periods on the pacing clock: the n-th period since play ends n periods' time after it.
  // The thread sleeps until a timer set for the next end wakes it.
  void run_paced(std::unique_lock<std::mutex>& l) {
    std::uint64_t periods = 0;  // periods passed since play
    for (;;) {
      if (st_->quit) return;
      if (raise_error(l)) continue;
      if (!st_->playing || st_->gone || !st_->played_at) {
        st_->cv.wait(l);
        continue;
      }
      const std::int64_t since = *st_->played_at;
      // Read before the lock is released, so a timer that fires before the wait below has already
      // changed the count and the thread does not sleep through it.
      const std::uint64_t wakes = st_->wakes;
      // Each end is computed from the start of play and rounded up to a millisecond, so rounding
      // never accumulates. With 512 frames at 48000 a second the ends fall 11, 22 and 32 ms after
      // play.
      const std::int64_t end =
          since + static_cast<std::int64_t>(std::ceil(static_cast<double>(periods + 1) * st_->period * 1000.0 / rate_));
      // The clock is read and the timer armed without the stream's lock, since both take the
      // runtime's lock and the timer's function takes the stream's.
      l.unlock();
      const bool passed = wait_for_end(end);
      l.lock();
      if (passed) {
        ++periods;
        period_passed(l);
        continue;
      }
      // Woken by the timer, a stop, an error, or nothing more once the runtime is gone.
      st_->cv.wait(l, [&] { return st_->quit || st_->error_pending || st_->wakes != wakes || !st_->playing; });
    }
  }

  // Whether the pacing clock has reached `end`; if not, a timer is set to wake the thread
  // then. It is armed from a reading of the clock that held across the arming, so that it is
  // due at the end itself, not later, while the clock moves meanwhile.
  bool wait_for_end(std::int64_t end) {
    auto now = pace_now(st_->pace);
    while (now) {
      const std::int64_t at = *now;
      if (at >= end) return true;
      // Held weakly, so a timer that outlives its stream does nothing and does not keep the state
      // alive.
      std::weak_ptr<SimAudio::StreamState> w = st_;
      const bool armed = pace_after(st_->pace, end - at, [w] {
        if (auto st = w.lock()) {
          {
            std::lock_guard g(st->m);
            ++st->wakes;
          }
          st->cv.notify_all();
        }
      });
      if (!armed) return false;
      now = pace_now(st_->pace);
      // An unchanged clock means the timer is due exactly at `end`. Otherwise another is armed:
      // with end 110 and a reading of 100, a clock that moved to 105 before arming would make the
      // timer due at 115, so a second one is set for 5 ms. The extra timer only causes one more
      // check.
      if (now && *now == at) return false;
    }
    return false;  // the runtime is gone: its clock moves no more
  }

  std::shared_ptr<SimAudio::StreamState> st_;
  std::shared_ptr<std::atomic<long>> count_, playing_count_;
  bool fail_play_;
  double rate_ = 48000;
  std::vector<std::uint8_t> buf_;
  std::uint64_t frame_ = 0;      // generator position
  std::size_t sample_at_ = 0;    // given samples position
  std::thread thread_;
};

// A handle to one device, answering from the shared state under the system's lock. It refers to
// the system's mutex and pacing, so it must not outlive the SimAudio that made it. After removal
// id() still answers, while the other queries fail or report no input.
class SimDevice final : public Device {
 public:
  SimDevice(std::shared_ptr<SimAudio::DeviceState> d, std::mutex& m, const SimAudio::Pace& pace,
            std::shared_ptr<std::atomic<long>> count, std::shared_ptr<std::atomic<long>> playing,
            std::shared_ptr<std::atomic<std::uint64_t>> frames)
      : d_(std::move(d)), m_(m), pace_(pace), count_(std::move(count)), playing_(std::move(playing)),
        frames_(std::move(frames)) {}
  ObjectId id() const override { return d_->id; }
  Result<std::string> name() const override {
    std::lock_guard l(m_);
    if (d_->gone) return Err("the device is no longer available");
    if (!d_->spec.name) return Err("the device name cannot be read");
    return *d_->spec.name;
  }
  bool supports_input() const override {
    std::lock_guard l(m_);
    return !d_->gone && d_->spec.input;
  }
  Result<StreamConfig> default_input_config() const override {
    std::lock_guard l(m_);
    if (d_->gone || !d_->spec.input) return Err("the device has no input");
    if (!d_->spec.input_config) return Err("the default input configuration cannot be read");
    return *d_->spec.input_config;
  }
  Result<StreamConfig> default_output_config() const override {
    std::lock_guard l(m_);
    if (d_->gone || !d_->spec.output) return Err("the device has no output");
    if (!d_->spec.output_config) return Err("the default output configuration cannot be read");
    return *d_->spec.output_config;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& cfg, DataCallback data,
                                                          ErrorCallback error) override {
    auto st = std::make_shared<SimAudio::StreamState>();
    bool fail_play;
    {
      std::lock_guard l(m_);
      if (d_->gone) return Err("the device is no longer available");
      // Thrown rather than returned, so that callers meet an exception and not an ordinary
      // refusal.
      if (d_->spec.crash_build) throw std::runtime_error("simulated crash while building a stream");
      if (d_->spec.fail_build || !d_->spec.input) return Err("the device refused the stream");
      st->gen = d_->spec.generator;
      st->stalled = d_->stalled;
      // Without a period in the spec, a period is a hundredth of a second: 441 frames at 44100.
      st->period = d_->spec.period_frames ? d_->spec.period_frames : std::max<std::uint32_t>(cfg.sample_rate / 100, 1);
      fail_play = d_->spec.fail_play;
      // Pacing is copied into the stream, so a later pace_by() affects only streams built after
      // it.
      st->paced = pace_.on;
      st->pace = pace_.runtime;
    }
    st->cfg = cfg;
    st->frames = frames_;
    st->data = std::move(data);
    st->error = std::move(error);
    std::unique_ptr<InputStream> s = std::make_unique<SimStream>(st, count_, playing_, fail_play);
    std::lock_guard l(m_);
    d_->streams.push_back(st);
    return s;
  }

 private:
  std::shared_ptr<SimAudio::DeviceState> d_;
  std::mutex& m_;
  const SimAudio::Pace& pace_;  // guarded by m_
  std::shared_ptr<std::atomic<long>> count_, playing_;
  std::shared_ptr<std::atomic<std::uint64_t>> frames_;
};

// Applies `f` to each stream still alive, under that stream's lock, then wakes its thread. Call it
// with the system's lock held, which guards the list; the order is therefore system lock first,
// stream lock second, and no code may take them the other way round.
template <class F>
void for_streams(SimAudio::DeviceState& d, F f) {
  for (auto& w : d.streams)
    if (auto s = w.lock()) {
      {
        std::lock_guard l(s->m);
        f(*s);
      }
      s->cv.notify_all();
    }
}

}  // namespace

SimAudio::SimAudio() = default;

SimAudio::~SimAudio() {
  // Waits for every answering thread, so destroying the system can take as long as the delay of a
  // pending late answer.
  for (auto& t : late_threads_) t.join();
}

// A ready setup with a stereo 48000 Hz microphone and an output, both chosen as defaults. The
// authorization status is 0, the one value that a request can still change.
std::shared_ptr<SimAudio> SimAudio::standard() {
  auto s = std::make_shared<SimAudio>();
  SimDeviceSpec mic;
  mic.name = "Built-in Microphone";
  mic.input_config = StreamConfig{2, 48000, 0, 0, SampleFormat::F32};
  const auto in = s->add_device(mic);
  SimDeviceSpec spk;
  spk.name = "Built-in Output";
  spk.input = false;
  spk.output = true;
  spk.output_config = StreamConfig{2, 48000, 0, 0, SampleFormat::F32};
  const auto out = s->add_device(spk);
  s->set_default_input(in);
  s->set_default_output(out);
  s->set_authorization_status(0);
  return s;
}

ObjectId SimAudio::add_device(SimDeviceSpec spec) {
  std::lock_guard l(m_);
  auto d = std::make_shared<DeviceState>();
  d->id = next_id_++;
  d->spec = std::move(spec);
  devices_.push_back(d);
  return d->id;
}

// Takes no lock itself: callers hold m_, which is not recursive. A removed device is not found.
std::shared_ptr<SimAudio::DeviceState> SimAudio::find(ObjectId id) const {
  for (auto& d : devices_)
    if (d->id == id && !d->gone) return d;
  return nullptr;
}

Status SimAudio::remove_device(ObjectId id) {
  std::lock_guard l(m_);
  auto d = find(id);
  if (!d) return Err("no such device");
  // Marks the shared state first, so handles already given out start to fail. Open streams get
  // both `gone` and an error: their thread reports the loss once and then delivers nothing until
  // it is closed.
  d->gone = true;
  for_streams(*d, [](StreamState& s) {
    s.gone = true;
    s.error_pending = true;
  });
  devices_.erase(std::remove(devices_.begin(), devices_.end(), d), devices_.end());
  // The system has no default of that kind until one is chosen again.
  if (default_input_ == id) default_input_.reset();
  if (default_output_ == id) default_output_.reset();
  return Ok();
}

// `change` runs with the system's lock held, so it must not call back into the system. Of the new
// spec only the generator reaches open streams; the format, period and failure settings count when
// a stream is next built.
Status SimAudio::update_device(ObjectId id, const std::function<void(SimDeviceSpec&)>& change) {
  std::lock_guard l(m_);
  auto d = find(id);
  if (!d) return Err("no such device");
  change(d->spec);
  const Generator g = d->spec.generator;
  for_streams(*d, [&](StreamState& s) { s.gen = g; });
  return Ok();
}

void SimAudio::set_default_input(std::optional<ObjectId> id) {
  std::lock_guard l(m_);
  default_input_ = id;
}
void SimAudio::set_default_output(std::optional<ObjectId> id) {
  std::lock_guard l(m_);
  default_output_ = id;
}
std::optional<ObjectId> SimAudio::default_input() const {
  std::lock_guard l(m_);
  return default_input_;
}

// An object of 0 makes the selector fail for every object, as property() looks up both pairs. The
// pair must be cleared as it was set: clearing one object does not lift a failure set with 0.
void SimAudio::fail_property(std::uint32_t selector, ObjectId object, bool on) {
  std::lock_guard l(m_);
  if (on)
    failing_.insert({selector, object});
  else
    failing_.erase({selector, object});
}

// Affects only devices(); looking up one device by id and reading the list as a property still
// work.
void SimAudio::fail_devices(bool on) {
  std::lock_guard l(m_);
  fail_devices_ = on;
}

Status SimAudio::stall(ObjectId id, bool on) {
  std::lock_guard l(m_);
  auto d = find(id);
  if (!d) return Err("no such device");
  // Kept on the device as well, so streams built later start out stalled. A burst or a stream
  // error reaches only the streams open at the time.
  d->stalled = on;
  for_streams(*d, [on](StreamState& s) { s.stalled = on; });
  return Ok();
}

Status SimAudio::burst(ObjectId id, std::uint64_t frames) {
  std::lock_guard l(m_);
  auto d = find(id);
  if (!d) return Err("no such device");
  // Waits in the stream until its next period, or until play if it has not begun. A second burst
  // before then replaces the first instead of adding to it.
  for_streams(*d, [frames](StreamState& s) { s.burst = frames; });
  return Ok();
}

Status SimAudio::stream_error(ObjectId id) {
  std::lock_guard l(m_);
  auto d = find(id);
  if (!d) return Err("no such device");
  for_streams(*d, [](StreamState& s) { s.error_pending = true; });
  return Ok();
}

void SimAudio::set_authorization_status(long status) {
  std::lock_guard l(m_);
  auth_status_ = status;
}

void SimAudio::set_request_mode(AuthMode mode, std::uint8_t granted, unsigned late_ms) {
  std::lock_guard l(m_);
  auth_mode_ = mode;
  auth_granted_ = granted;
  auth_late_ms_ = late_ms;
}

long SimAudio::authorization_status() {
  std::lock_guard l(m_);
  return auth_status_;
}

// Answers come from a thread of their own, never from within this call. In the Answer and Late
// modes a status of 0 changes at once, to 3 if `granted` is 1 and to 2 otherwise, so with Late the
// status is already changed while the completion is still to come. Any other status stays as it
// is.
void SimAudio::request_authorization(AuthCompletion completion) {
  std::unique_lock l(m_);
  const std::uint8_t granted = auth_granted_;
  // The user's answer is what a later status query reports.
  if (auth_status_ == 0 && auth_mode_ != AuthMode::Never && auth_mode_ != AuthMode::Drop)
    auth_status_ = granted == 1 ? 3 : 2;
  switch (auth_mode_) {
    case AuthMode::Answer:
      late_threads_.emplace_back([completion = std::move(completion), granted] { completion(granted); });
      return;
    case AuthMode::Late: {
      const unsigned ms = auth_late_ms_;
      late_threads_.emplace_back([completion = std::move(completion), granted, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        completion(granted);
      });
      return;
    }
    // Kept rather than destroyed, so the requester sees neither a call nor the release of its
    // completion while the system lives.
    case AuthMode::Never: never_answered_.push_back(std::move(completion)); return;
    case AuthMode::Drop: {
      // Unlocked first, because destroying the completion can run the requester's code, which may
      // call back into the system.
      l.unlock();
      AuthCompletion dropped = std::move(completion);
      return;  // destroyed here without a call
    }
  }
}

void SimAudio::pace_by(Runtime* runtime) {
  std::lock_guard l(m_);
  // A null runtime returns to real time. The flag is kept apart from the weak pointer so that a
  // destroyed runtime stops the clock instead of silently switching to real time.
  pace_.on = runtime != nullptr;
  pace_.runtime = runtime ? runtime->life() : std::weak_ptr<Runtime::Life>();
}

std::int64_t SimAudio::mono_ms() {
  std::weak_ptr<Runtime::Life> runtime;
  {
    std::lock_guard l(m_);
    if (!pace_.on) return AudioSystem::mono_ms();
    runtime = pace_.runtime;
  }
  // A runtime that is gone moves no more.
  return pace_now(runtime).value_or(0);
}

std::size_t SimAudio::open_streams() const { return static_cast<std::size_t>(stream_count_->load()); }
std::size_t SimAudio::playing_streams() const { return static_cast<std::size_t>(playing_count_->load()); }

std::vector<ObjectId> SimAudio::device_ids() const {
  std::lock_guard l(m_);
  std::vector<ObjectId> out;
  for (auto& d : devices_) out.push_back(d->id);
  return out;
}

std::optional<SimDeviceSpec> SimAudio::spec(ObjectId id) const {
  std::lock_guard l(m_);
  auto d = find(id);
  if (!d) return std::nullopt;
  return d->spec;
}

void SimAudio::hold_properties(bool on) {
  {
    std::lock_guard l(hold_m_);
    held_ = on;
  }
  hold_cv_.notify_all();
}

std::size_t SimAudio::held_reads() const {
  std::lock_guard l(hold_m_);
  return held_reads_;
}

std::uint64_t SimAudio::delivered_frames() const { return frames_->load(); }

Result<std::vector<std::uint8_t>> SimAudio::property(ObjectId object, std::uint32_t sel, std::uint32_t scope) {
  {
    // Holding has a lock of its own, so while reads wait here the other calls still work and
    // held_reads() can tell how many are waiting. The failure settings and devices are looked at
    // only after release, so a held read sees changes made meanwhile.
    std::unique_lock h(hold_m_);
    ++held_reads_;
    hold_cv_.wait(h, [&] { return !held_; });
    --held_reads_;
  }
  std::lock_guard l(m_);
  if (failing_.count({sel, 0}) || failing_.count({sel, object})) return Err("unknown property (2003332927)");
  if (object == kSystemObject) {
    if (sel == selector::kDefaultInputDevice) {
      if (!default_input_) return Err("no default input device");
      return property_word(*default_input_);
    }
    if (sel == selector::kDefaultOutputDevice) {
      if (!default_output_) return Err("no default output device");
      return property_word(*default_output_);
    }
    if (sel == selector::kDevices) {
      std::vector<std::uint8_t> b;
      for (auto& d : devices_) {
        auto w = property_word(d->id);
        b.insert(b.end(), w.begin(), w.end());
      }
      return b;
    }
    return Err("unknown property (2003332927)");
  }
  auto d = find(object);
  if (!d) return Err("bad object (560947818)");
  if (sel == selector::kTransportType) {
    if (!d->spec.transport) return Err("unknown property (2003332927)");
    return property_word(*d->spec.transport);
  }
  if (sel == selector::kName) {
    if (!d->spec.name) return Err("unknown property (2003332927)");
    return std::vector<std::uint8_t>(d->spec.name->begin(), d->spec.name->end());
  }
  if (sel == selector::kStreamConfiguration) {
    // A scope that is neither input nor output counts as having no stream.
    const bool has = scope == scope::kInput ? d->spec.input : scope == scope::kOutput ? d->spec.output : false;
    const auto& cfg = scope == scope::kInput ? d->spec.input_config : d->spec.output_config;
    // The value is a count of 1 or 0 followed, if 1, by the channels and two zero words: a stereo
    // input gives 1, 2, 0, 0. A device without a readable configuration reports one channel.
    std::vector<std::uint8_t> b = property_word(has ? 1 : 0);
    if (has) {
      for (std::uint32_t v : {std::uint32_t(cfg ? cfg->channels : 1), 0u, 0u}) {
        auto w = property_word(v);
        b.insert(b.end(), w.begin(), w.end());
      }
    }
    return b;
  }
  return Err("unknown property (2003332927)");
}

// Performs a full read, so holds and set failures apply here as well. The size can be out of date
// by the time property_data() is called, if devices change between the two.
Result<std::uint32_t> SimAudio::property_size(ObjectId object, std::uint32_t sel, std::uint32_t scope) {
  auto p = property(object, sel, scope);
  WUX_TRY(p);
  return static_cast<std::uint32_t>(p->size());
}

Result<std::uint32_t> SimAudio::property_data(ObjectId object, std::uint32_t sel, std::uint32_t scope, void* data,
                                              std::uint32_t size) {
  auto p = property(object, sel, scope);
  WUX_TRY(p);
  // Copies no more than fits and returns the number of bytes written: a 12-byte value read into 4
  // bytes gives its first 4 and returns 4. Nothing is copied for an empty value, so `data` is then
  // not touched.
  const auto n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(p->size()));
  if (n) std::memcpy(data, p->data(), n);
  return n;
}

Result<std::vector<DeviceRef>> SimAudio::devices() {
  std::lock_guard l(m_);
  if (fail_devices_) return Err("the device list cannot be read");
  std::vector<DeviceRef> out;
  // Every call makes new handles, but those for the same device share one state.
  for (auto& d : devices_) out.push_back(std::make_shared<SimDevice>(d, m_, pace_, stream_count_, playing_count_, frames_));
  return out;
}

Result<DeviceRef> SimAudio::device(ObjectId id) {
  std::lock_guard l(m_);
  auto d = find(id);
  if (!d) return Err("bad object (560947818)");
  return DeviceRef(std::make_shared<SimDevice>(d, m_, pace_, stream_count_, playing_count_, frames_));
}

}  // namespace wux::platform::audio
