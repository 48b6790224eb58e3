/*
 * Runs microphone sessions, with a one-slot channel for reports to the starter and a process-wide
 * lock on the device. A worker enters at capture_worker, takes the lock and calls open, which
 * picks a device, starts a backend, sends the device report and stays in deliver until the session
 * ends. Audio passes from the backend through the chunk queue to the page channel. The stop, mute
 * and overrun flags are shared atomics; the lock and the report channel each keep their state
 * behind a mutex. Stop a session through request_stop, since setting the flag alone does not wake
 * a worker waiting for the lock.
 */
#include "src/mic/capture.h"

#include <cstring>
#include <exception>
#include <utility>

#include "base/log.h"
#include "src/mic/chunk_channel.h"
#include "src/mic/select.h"
#include "src/mic/stream.h"
#include "src/mic/voice_unit.h"
#include "src/mic/waits.h"

namespace wux::mic {
namespace audio = platform::audio;

ordered_json device_info_json(const DeviceInfo& d) {
  ordered_json j;
  j["sampleRate"] = d.sample_rate;
  j["deviceName"] = d.device_name;
  j["channels"] = d.channels;
  j["deviceLabel"] = d.device_label;
  j["inputSelection"] = d.input_selection;
  j["backend"] = d.backend;
  j["aec"] = d.aec;
  return j;
}

// The exchange empties ready_, so a callback is handed out at most once. Callers fetch it under
// the lock and run it after unlocking, which lets the callback use the channel itself.
std::function<void()> ReportChannel::due() {
  if (!ready_ || (!slot_ && sender_open_)) return nullptr;
  return std::exchange(ready_, nullptr);
}

bool ReportChannel::send(Report r) {
  std::function<void()> ready;
  {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !slot_ || !receiver_open_; });
    // Checked before the slot is filled: a closed receiver fails the send even when there is room.
    if (!receiver_open_) return false;
    slot_ = std::move(r);
    // One condition variable serves both a send waiting for room and a recv waiting for a report,
    // hence notify_all.
    cv_.notify_all();
    ready = due();
  }
  if (ready) ready();
  return true;
}

ReportChannel::Got ReportChannel::take(Report& out) {
  std::lock_guard l(m_);
  if (slot_) {
    out = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return Got::Report;
  }
  // Reached only with an empty slot, so a report left by a sender that has since closed is still
  // handed out before Closed.
  return sender_open_ ? Got::Timeout : Got::Closed;
}

void ReportChannel::on_ready(std::function<void()> ready) {
  {
    std::lock_guard l(m_);
    ready_ = std::move(ready);
    // Stored and tested under one lock, so a report arriving at the same moment is seen either
    // here or by send, and the callback is not missed.
    ready = due();
  }
  if (ready) ready();
}

ReportChannel::Got ReportChannel::recv(Report& out, std::chrono::milliseconds limit) {
  std::unique_lock l(m_);
  const bool ready = cv_.wait_for(l, limit, [&] { return slot_ || !sender_open_; });
  if (slot_) {
    out = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return Got::Report;
  }
  // The slot is empty here, so a wait that ended by its condition can only mean that the sender
  // closed.
  return ready ? Got::Closed : Got::Timeout;
}

void ReportChannel::close_sender() {
  std::function<void()> ready;
  {
    std::lock_guard l(m_);
    sender_open_ = false;
    cv_.notify_all();
    ready = due();
  }
  if (ready) ready();
}

void ReportChannel::close_receiver() {
  std::function<void()> dropped;  // nobody listens any more; let go outside the lock
  std::lock_guard l(m_);
  receiver_open_ = false;
  dropped.swap(ready_);
  cv_.notify_all();
}

namespace capture {
namespace {

// The running capture: the standard stream or the voice-processing unit. Dropping it
// stops capture and closes the device.
struct Backend {
  std::unique_ptr<audio::InputStream> stream;
  std::unique_ptr<vpio::VpioUnit> unit;

  Status start() {
    // The unit's own error passes through unchanged, while a stream failure becomes one fixed
    // code.
    if (unit) return unit->start();
    if (auto st = stream->play(); !st) return Err("native_play_failed");
    return Ok();
  }
};

Result<audio::DeviceRef> find_device(audio::AudioSystem& sys, const select::Choice& choice) {
  if (choice.selection == "default") {
    auto id = select::coreaudio::device_id(sys, audio::selector::kDefaultInputDevice);
    if (!id) return Err("native_no_input_device");
    auto dev = sys.device(*id);
    if (!dev) return Err("native_no_input_device");
    return *dev;
  }
  // A named choice takes the first input device with exactly that name; a device whose name cannot
  // be read is skipped.
  auto devices = sys.devices();
  if (!devices) return Err("native_devices_unavailable");
  for (auto& d : *devices) {
    if (!d->supports_input()) continue;
    auto n = d->name();
    if (n && *n == choice.name) return d;
  }
  return Err("native_selected_input_missing");
}

Result<std::unique_ptr<audio::InputStream>> build_stream(audio::Device& device, const audio::StreamConfig& cfg,
                                                         ChunkSender sender, const Flag& overrun, const Flag& stop,
                                                         const Flag& mute) {
  auto data = stream::data_callback(cfg.format, std::move(sender), stop, mute, overrun, cfg.sample_rate, cfg.channels);
  auto error = stream::error_callback(overrun);
  audio::StreamConfig request = cfg;
  request.buffer_min = request.buffer_max = 0;  // the library's default buffer size
  auto s = device.build_input_stream(request, std::move(data), std::move(error));
  if (!s) return Err("native_build_failed");
  return std::move(*s);
}

Status deliver(audio::AudioSystem& sys, const platform::ChannelRef& channel, const Flag& stop, const Flag& mute,
               const Flag& overrun, ChunkChannel& chunks, const DeviceInfo& info, vpio::VpioUnit* unit,
               const std::optional<std::string>& preferred) {
  const Waits w = waits();
  // The watches measure in the time the device delivers in.
  const auto now = [&sys] { return std::chrono::milliseconds(sys.mono_ms()); };
  auto last_check = now();
  auto last_chunk = now();
  std::uint64_t delivered = 0;
  Chunk chunk;
  for (;;) {
    // Checked once per round, and the receive below waits at most w.poll, so a stop is noticed
    // without any audio arriving.
    if (stop->load()) return Ok();
    if (now() - last_check >= w.device_check) {
      last_check = now();
      // The choice is made afresh and compared by tag. A failed choice counts as the empty tag,
      // which ends the session unless the opened device's tag is empty too.
      auto choice = select::choose(sys, preferred);
      const std::string tag = choice ? device_tag(choice->name) : std::string();
      if (tag != info.device_name) return Err("native_default_input_changed");
    }
    // Muting keeps the silence watch fresh, so after unmuting the device has the full w.silence to
    // deliver again.
    if (mute->load())
      last_chunk = now();
    else if (now() - last_chunk > w.silence)
      return Err("native_no_capture_frames");
    if (overrun->load()) return Err("native_stream_error_or_overrun");
    switch (chunks.recv_timeout(chunk, w.poll)) {
      case ChunkChannel::Recv::Timeout: continue;
      case ChunkChannel::Recv::Disconnected: return Err("native_capture_disconnected");
      case ChunkChannel::Recv::Chunk: break;
    }
    last_chunk = now();
    // Chunks are still taken off the queue while muted, but dropped, so none of them is sent late
    // after unmuting.
    if (mute->load()) continue;
    if (!channel->send_binary(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size())))
      return Err("native_channel_closed");
    ++delivered;
    // Logs the 1st, 100th, 200th chunk and so on; muted chunks are not counted.
    if (delivered == 1 || delivered % 100 == 0) {
      if (unit)
        log::info(kTarget, "[mic-native] delivered frames={} peak={:.4f}", delivered, unit->take_peak());
      else
        log::info(kTarget, "[mic-native] delivered frames={}", delivered);
    }
  }
}

}  // namespace

CaptureLock::Guard::~Guard() {
  if (!l_) return;
  std::vector<ReleaseGuard> behind;
  {
    std::lock_guard g(l_->m_);
    // Compares counts instead of testing for any exception: a guard made at count 0 and destroyed
    // at 1 is being unwound and poisons the lock, while one made at 1 during another unwinding and
    // destroyed at 1 does not.
    if (std::uncaught_exceptions() > uncaught_) l_->poisoned_ = true;
    l_->held_ = false;
    // Moved out under the lock but released after it, so that giving a release does not run with
    // m_ held.
    behind.swap(l_->behind_);
    // Woken under the lock: a waiter leaves the list (and its wake-up) only under it.
    for (Waiter* w : l_->waiters_) w->cv.notify_one();
  }
  // The device is closed: the sessions that gave way behind it are released now.
  behind.clear();
}

bool CaptureLock::Guard::poisoned() const {
  if (!l_) return false;
  std::lock_guard g(l_->m_);
  return l_->poisoned_;
}

CaptureLock::Guard CaptureLock::acquire(const std::atomic<bool>& stop, ReleaseGuard* release) {
  std::unique_lock g(m_);
  // A free lock is granted even when `stop` is already set, so the caller must test the flag
  // again. A null `release` is allowed only with a flag that stays false, because then the wait
  // ends only once the lock is free.
  if (held_ && !stop.load()) {
    Waiter me{&stop, {}};
    waiters_.push_back(&me);
    me.cv.wait(g, [&] { return !held_ || stop.load(); });
    // The list points at a Waiter on this stack, so it must be removed before the block ends.
    std::erase(waiters_, &me);
  }
  if (held_) {
    // Queued under the same lock as the check, so the holder's leaving cannot pass it by.
    behind_.push_back(std::move(*release));
    return Guard(nullptr);
  }
  held_ = true;
  return Guard(this);
}

CaptureLock::Guard CaptureLock::lock_unless(const std::atomic<bool>& stop, ReleaseGuard& release) {
  return acquire(stop, &release);
}

CaptureLock::Guard CaptureLock::lock() {
  static const std::atomic<bool> never{false};
  return acquire(never, nullptr);
}

void CaptureLock::wake() {
  // Under the lock, so that a waiter between its check and its sleep cannot miss the call.
  std::lock_guard g(m_);
  for (Waiter* w : waiters_)
    if (w->stop->load()) w->cv.notify_one();
}

void CaptureLock::poison() {
  std::lock_guard g(m_);
  poisoned_ = true;
}

CaptureLock& INPUT_STREAM() {
  static CaptureLock m;
  return m;
}

void request_stop(const Flag& stop) {
  // Set before the wake, which notifies only waiters whose flag already reads true.
  stop->store(true);
  INPUT_STREAM().wake();
}

Status open(audio::AudioSystem& sys, const platform::ChannelRef& channel, const Flag& stop, const Flag& mute,
            ReportSender& report, const std::optional<std::string>& preferred) {
  auto choice = select::choose(sys, preferred);
  WUX_TRY(choice);
  auto device = find_device(sys, *choice);
  WUX_TRY(device);
  auto cfg = (*device)->default_input_config();
  if (!cfg) return Err("native_config_failed");
  if (cfg->sample_rate == 0 || cfg->channels == 0) return Err("native_invalid_config");
  auto name = (*device)->name();
  const std::string label = name ? *name : std::string();
  DeviceInfo info{cfg->sample_rate, device_tag(label), cfg->channels, label, choice->selection,
                  std::string(kStandardBackend), false};

  // The queue outlives the backend: the backend (and with it every sending end) goes first.
  auto chunks = std::make_shared<ChunkChannel>();
  // Drops the receiving end on every way out, early errors included.
  struct ReceiverEnd {
    std::shared_ptr<ChunkChannel> ch;
    ~ReceiverEnd() { ch->drop_receiver(); }
  } receiver{chunks};
  auto overrun = std::make_shared<std::atomic<bool>>(false);
  Backend backend;
  {
    // Lives only for this block, so afterwards the sending ends left are those the backend took.
    std::optional<ChunkSender> own(std::in_place, chunks);
    auto unit = vpio::open(sys, vpio::Inputs{*choice, static_cast<double>(cfg->sample_rate), *own, stop, mute, overrun});
    if (unit) {
      backend.unit = std::move(*unit);
      // The unit's format replaces the device's before the report goes out: a two-channel device
      // is reported here with 1 channel.
      info.sample_rate = backend.unit->rate();
      info.channels = 1;
      info.backend = "vpio";
      info.aec = true;
      log::info(kTarget, "[mic-native] vpio ducking={}", backend.unit->ducking());
    } else {
      if (unit.error() == "native_vpio_opt_in_only")
        log::info(kTarget, "[mic-native] vpio off (opt-in via WUX_VPIO=1); using {}", kStandardBackend);
      else
        log::warn(kTarget, "[mic-native] vpio unavailable reason={}; falling back to {}", unit.error(),
                  kStandardBackend);
      auto s = build_stream(**device, *cfg, *own, overrun, stop, mute);
      WUX_TRY(s);
      backend.stream = std::move(*s);
    }
  }
  // A stop during opening ends the session before capture starts. No report is sent; the starter
  // sees Closed once the worker resets its sender.
  if (stop->load()) return Ok();
  if (auto st = backend.start(); !st) return st;
  log::info(kTarget, "[mic-native] started rate={} channels={} device={} selection={} backend={} aec={}",
            info.sample_rate, info.channels, info.device_name, info.input_selection, info.backend, info.aec);
  // Sent after the start succeeded, so a starter that receives the device info knows capture was
  // started.
  if (!report.send(info)) return Ok();
  return deliver(sys, channel, stop, mute, overrun, *chunks, info, backend.unit.get(), preferred);
}

void capture_worker(WorkerInputs in) noexcept {
  ReleaseGuard release = std::move(in.release);
  try {
    std::optional<std::string> outcome;
    {
      // The lock ends with this block, before the failure is reported, so a slow report does not
      // keep the next session from the device.
      auto lock = INPUT_STREAM().lock_unless(*in.stop, release);
      if (!lock.held()) {
        // Replaced or stopped before it had the device: nothing to open; the lock gives the
        // release once the session ahead has closed the device.
      } else if (lock.poisoned()) {
        outcome = "native_capture_lock_failed";
      } else if (!in.stop->load()) {
        auto st = open(*in.audio, in.channel, in.stop, in.mute, in.report, in.preferred);
        if (!st) outcome = st.error();
      }
    }
    // If the device info is still unread, this send waits until it is taken or the starter stops
    // listening.
    if (outcome) {
      (void)in.report.send(*outcome);
      log::warn(kTarget, "[mic-native] stopped reason={}", *outcome);
      ordered_json record;
      record["code"] = *outcome;
      record["type"] = "error";
      (void)in.channel->send_text(dump_compact(record));
    }
    in.stop->store(true);
    log::info(kTarget, "[mic-native] capture released");
  } catch (...) {
    // A crash inside the session: the capture lock stays poisoned (its guard saw the
    // exception), and the release is still given below.
  }
  // Closes the report channel and lets go of the page channel before `release` goes out of scope
  // at the end of the function.
  in.report.reset();
  in.preferred.reset();
  in.channel.reset();
}

}  // namespace capture
}  // namespace wux::mic
