#pragma once
// One capture session on its own worker thread: take the capture lock, choose and open
// the input device, report the device (or the reason it cannot start) to the waiting
// start, forward the converters' chunks to the page until stopped or failed, send the
// capture error record on failure, then give the release signal.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/app.h"
#include "platform/audio/audio.h"
#include "src/mic/poison.h"
#include "src/mic/release.h"

namespace wux::mic {

// The word that names the standard input stream in records and log lines.
inline constexpr std::string_view kStandardBackend = "stream";

struct DeviceInfo {
  std::uint32_t sample_rate = 0;
  std::string device_name;  // the device tag
  std::uint16_t channels = 0;
  std::string device_label;
  std::string input_selection;
  std::string backend;
  bool aec = false;
};
// The reply form: the seven keys in their fixed order.
ordered_json device_info_json(const DeviceInfo& d);

// A report of the worker to its starter: the opened device or a reason code.
using Report = std::variant<DeviceInfo, std::string>;

// The report channel: room for one report. A send waits only while an earlier report is
// unread by a starter that still listens, and fails once the starter stopped listening.
class ReportChannel {
 public:
  bool send(Report r);
  enum class Got { Report, Timeout, Closed };
  Got recv(Report& out, std::chrono::milliseconds limit);
  // What recv would give now without waiting: the report, Closed, or Timeout (nothing yet).
  Got take(Report& out);
  // `ready` is called once, outside the channel's lock, as soon as a report is there or the
  // sender is gone (at once when that is so already).
  void on_ready(std::function<void()> ready);
  void close_sender();
  void close_receiver();

 private:
  // The pending `ready` once it is due (lock held).
  std::function<void()> due();
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Report> slot_;
  bool sender_open_ = true, receiver_open_ = true;
  std::function<void()> ready_;
};

class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<ReportChannel> ch) : ch_(std::move(ch)) {}
  ReportSender(ReportSender&&) = default;
  ~ReportSender() { reset(); }
  bool send(Report r) { return ch_ && ch_->send(std::move(r)); }
  void reset() {
    if (ch_) ch_->close_sender();
    ch_.reset();
  }

 private:
  std::shared_ptr<ReportChannel> ch_;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// What an accepted start hands to its worker.
struct WorkerInputs {
  std::shared_ptr<platform::audio::AudioSystem> audio;
  platform::ChannelRef channel;
  Flag stop, mute;
  ReleaseGuard release;
  std::optional<std::string> preferred;
  ReportSender report;
};

namespace capture {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::mic::capture";

// The process-wide capture lock: one session opens and runs the microphone at a time. A
// worker waiting for it gives way once its session's stop flag is set (request_stop wakes
// it), so sessions replaced before they reach the device end at once instead of each
// holding a thread in the queue for the device. Such a session's release stays with the
// lock until the holder lets go: a stop answers that the device is free only once it is.
// A holder that leaves by an exception poisons it for good.
class CaptureLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), uncaught_(o.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // False: the wait gave way to the stop flag.
    bool held() const { return l_ != nullptr; }
    // Only meaningful while held.
    bool poisoned() const;

   private:
    friend class CaptureLock;
    explicit Guard(CaptureLock* l) : l_(l), uncaught_(std::uncaught_exceptions()) {}
    CaptureLock* l_;
    int uncaught_;
  };
  // Waits until the lock is free, or until `stop` is set: then not held, and `release` is
  // given once the holder of the moment has let the lock go.
  Guard lock_unless(const std::atomic<bool>& stop, ReleaseGuard& release);
  // Waits as long as it takes.
  Guard lock();
  // Wakes the waiters whose stop flag is set, and only them.
  void wake();
  void poison();

 private:
  // A worker waiting for the lock, with a wake-up of its own: a burst of replaced sessions
  // wakes each of its workers once, not every waiter at every stop.
  struct Waiter {
    const std::atomic<bool>* stop;
    std::condition_variable cv;
  };
  Guard acquire(const std::atomic<bool>& stop, ReleaseGuard* release);
  std::mutex m_;
  bool held_ = false, poisoned_ = false;  // guarded by m_
  std::vector<Waiter*> waiters_;          // guarded by m_
  std::vector<ReleaseGuard> behind_;      // of workers that gave way; guarded by m_
};

CaptureLock& INPUT_STREAM();

// Sets a session's stop flag; a worker of it that waits for the capture lock ends at once.
void request_stop(const Flag& stop);

// The body of the "wux-microphone" thread. Never lets an exception leave it.
void capture_worker(WorkerInputs in) noexcept;

// Success means the session ended without a reason (stopped, or the starter was gone).
Status open(platform::audio::AudioSystem& sys, const platform::ChannelRef& channel, const Flag& stop,
            const Flag& mute, ReportSender& report, const std::optional<std::string>& preferred);

}  // namespace capture
}  // namespace wux::mic
