#pragma once
// The release signal of a capture session: given once by the worker after the device is
// closed, waited on by the stop command.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/mic/poison.h"

namespace wux::mic {

class ReleaseSignal {
 public:
  void finish();
  // Waits for `finish` for at most `limit`: "native_release_timeout",
  // "native_release_lock_failed" or "native_release_wait_failed" when it does not come.
  Status wait(std::chrono::milliseconds limit);
  // `finished` is called once, outside the signal's lock, when `finish` comes (at once when
  // it came already). False when the lock is poisoned: nothing is called.
  bool on_finish(std::function<void()> finished);
  // Where a wait that was woken (or gave up) stands: Ok once finished, else
  // "native_release_timeout" or "native_release_wait_failed".
  Status outcome();
  bool done();
  bool poisoned();
  PoisonMutex& mutex() { return m_; }

 private:
  PoisonMutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::function<void()>> finished_;
};

// Gives the signal on every way out of the worker, unwinding included.
class ReleaseGuard {
 public:
  explicit ReleaseGuard(std::shared_ptr<ReleaseSignal> s) : s_(std::move(s)) {}
  ~ReleaseGuard() {
    if (s_) s_->finish();
  }
  ReleaseGuard(ReleaseGuard&& o) noexcept : s_(std::move(o.s_)) {}
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;

 private:
  std::shared_ptr<ReleaseSignal> s_;
};

}  // namespace wux::mic
