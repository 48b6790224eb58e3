/*
 * Keeps notifications in memory and reports scripted answers on a worker thread. show stores the
 * callback under a new id; respond closes that entry and takes the callback out; report queues it
 * for the thread, which the first report starts. One mutex guards the lists and the queue, and
 * callbacks run without it.
 */
#include <future>

#include "base/thread_name.h"
#include "platform/app.h"
#include "platform/notify.h"

namespace wux::platform::notify {

MemoryNotifier::~MemoryNotifier() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status MemoryNotifier::set_application(std::string_view identity) {
  std::lock_guard l(m_);
  if (identity_set_) return Err("the notification sender already has its application identity");
  identity_set_ = true;
  identity_ = std::string(identity);
  return Ok();
}

std::string MemoryNotifier::application() const {
  std::lock_guard l(m_);
  return identity_;
}

Result<std::uint32_t> MemoryNotifier::show(const Notification& n, Done done) {
  std::lock_guard l(m_);
  if (!fail_.empty()) {
    std::string e = std::move(fail_);
    fail_.clear();
    // A scripted failure uses up no id and records nothing.
    return Err(std::move(e));
  }
  const std::uint32_t id = next_++;
  shown_.push_back(Shown{id, n, true, std::nullopt});
  pending_.emplace_back(id, std::move(done));
  return id;
}

void MemoryNotifier::fail_next(std::string text) {
  std::lock_guard l(m_);
  fail_ = std::move(text);
}

bool MemoryNotifier::respond(std::uint32_t id, Response r, bool wait) {
  Done done;
  {
    std::lock_guard l(m_);
    Shown* s = nullptr;
    for (auto& x : shown_)
      if (x.id == id) s = &x;
    if (!s || !s->open) return false;
    if (r.outcome == Outcome::Action) {
      if (s->n.action_label.empty()) return false;
      // An action without an id takes the notification's own; a different id is refused while the
      // notification is still open.
      if (r.action_id.empty()) r.action_id = s->n.action_id;
      if (r.action_id != s->n.action_id) return false;
    }
    // Closed under the same lock as the check above, so of two concurrent answers only one is
    // reported.
    s->open = false;
    s->answer = r;
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->first == id) {
        done = std::move(it->second);
        pending_.erase(it);
        break;
      }
  }
  // Called after the lock is released, because report locks the same mutex.
  report(std::move(done), std::move(r), wait);
  return true;
}

void MemoryNotifier::report(Done done, Response r, bool wait) {
  if (!done) return;
  // Shared because std::function needs a copyable closure, which a promise alone would prevent.
  auto ran = std::make_shared<std::promise<void>>();
  auto fut = ran->get_future();
  {
    std::lock_guard l(m_);
    if (!thread_.joinable())
      thread_ = std::thread([this] {
        set_thread_name("wux-notify");
        std::unique_lock l(m_);
        for (;;) {
          cv_.wait(l, [&] { return stop_ || !reports_.empty(); });
          // An empty queue here means stop_ is set, so reports already queued still run before the
          // destructor's join returns.
          if (reports_.empty()) return;
          auto f = std::move(reports_.front());
          reports_.pop_front();
          // Outside the lock: the report may show the next notification.
          l.unlock();
          f();
          l.lock();
        }
      });
    reports_.push_back([done = std::move(done), r = std::move(r), ran] {
      try {
        done(r);
      } catch (...) {
      }
      // Reached even when the callback throws; otherwise a waiting respond would block forever.
      ran->set_value();
    });
  }
  cv_.notify_all();
  // A callback may itself call respond; waiting on this thread would block the one that must run
  // the report.
  if (wait && std::this_thread::get_id() != thread_.get_id()) fut.wait();
}

std::vector<MemoryNotifier::Shown> MemoryNotifier::shown() const {
  std::lock_guard l(m_);
  return shown_;
}

std::shared_ptr<Notifier> notifier(App& app) {
  if (auto n = app.state<Notifier>()) return n;
  app.manage<Notifier>(std::make_shared<MemoryNotifier>());
  return app.state<Notifier>();
}

}  // namespace wux::platform::notify
