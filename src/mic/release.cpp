/*
 * Records that a session has been released and tells both blocked threads and registered
 * callbacks. One lock guards the flag and the callback list, and once it is poisoned the waits end
 * in an error.
 */
#include "src/mic/release.h"

namespace wux::mic {

void ReleaseSignal::finish() {
  std::vector<std::function<void()>> finished;
  {
    auto g = m_.lock();
    if (g.poisoned()) return;
    done_ = true;
    cv_.notify_all();
    // Taken out under the lock but called outside it, so a callback may use the signal itself; a
    // second `finish` finds the list empty.
    finished.swap(finished_);
  }
  for (auto& f : finished) f();
}

bool ReleaseSignal::on_finish(std::function<void()> finished) {
  {
    auto g = m_.lock();
    if (g.poisoned()) return false;
    // Checked under the same lock as the swap in `finish`, so a callback is either in the list
    // taken there or called below.
    if (!done_) {
      finished_.push_back(std::move(finished));
      return true;
    }
  }
  finished();
  return true;
}

Status ReleaseSignal::outcome() {
  auto g = m_.lock();
  if (g.poisoned()) return Err("native_release_wait_failed");
  if (done_) return Ok();
  return Err("native_release_timeout");
}

bool ReleaseSignal::poisoned() {
  auto g = m_.lock();
  return g.poisoned();
}

bool ReleaseSignal::done() {
  auto g = m_.lock();
  return done_;
}

Status ReleaseSignal::wait(std::chrono::milliseconds limit) {
  auto g = m_.lock();
  if (g.poisoned()) return Err("native_release_lock_failed");
  const auto start = std::chrono::steady_clock::now();
  while (!done_) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > limit) break;
    // An early wake leads to a wait for the remainder only: with a limit of 100 ms and 30 ms gone,
    // 70 ms.
    cv_.wait_for(g.lock(), limit - elapsed);
    if (g.poisoned()) return Err("native_release_wait_failed");
  }
  if (done_) return Ok();
  return Err("native_release_timeout");
}

}  // namespace wux::mic
