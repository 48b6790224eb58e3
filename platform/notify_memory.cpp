#include "platform/app.h"
#include "platform/notify.h"

namespace wux::platform::notify {

Result<std::uint32_t> MemoryNotifier::show(const Notification& n, Done done) {
  std::lock_guard l(m_);
  if (!fail_.empty()) {
    std::string e = std::move(fail_);
    fail_.clear();
    return Err(std::move(e));
  }
  const std::uint32_t id = next_++;
  shown_.push_back(Shown{id, n, true});
  pending_.emplace_back(id, std::move(done));
  return id;
}

Status MemoryNotifier::close(std::uint32_t id) {
  if (!finish(id, Outcome::Closed, false)) return Err("no such notification");
  return Ok();
}

void MemoryNotifier::fail_next(std::string text) {
  std::lock_guard l(m_);
  fail_ = std::move(text);
}

bool MemoryNotifier::invoke_action(std::uint32_t id) { return finish(id, Outcome::Action, true); }
bool MemoryNotifier::dismiss(std::uint32_t id) { return finish(id, Outcome::Closed, false); }

bool MemoryNotifier::finish(std::uint32_t id, Outcome o, bool need_action) {
  Done done;
  {
    std::lock_guard l(m_);
    Shown* s = nullptr;
    for (auto& x : shown_)
      if (x.id == id) s = &x;
    if (!s || !s->open) return false;
    if (need_action && s->n.action_label.empty()) return false;
    s->open = false;
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->first == id) {
        done = std::move(it->second);
        pending_.erase(it);
        break;
      }
  }
  // Outside the lock: the callback may show the next notification.
  if (done) done(o);
  return true;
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
