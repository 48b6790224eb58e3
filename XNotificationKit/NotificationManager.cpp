/*
 * Keeps the stack of shown cards, ends each non-persistent one after a time-out and reacts to the
 * action texts the cards send. `show` makes room, adds the panel, places it under its predecessor
 * and starts its timer. Clicks, time-outs and overflow all end in `dismiss`, which takes the panel
 * off `panels_` at once but closes it and moves the others up only when its slide-out has ended.
 * Callbacks hold the manager weakly, so a pending timer or animation does not keep it alive.
 */
#include "XNotificationKit/NotificationManager.h"

#include <algorithm>
#include <limits>

#include "XNotificationKit/NotificationAnimator.h"

namespace xnk {

namespace {

// Looks for the literal key and value, with or without a space after the colon, instead of parsing
// the JSON. Quotes within a path are escaped by the card, so a file name containing such a pair
// does not match.
bool contains_any(const std::string& text, std::string_view a, std::string_view b) {
  return text.find(a) != std::string::npos || text.find(b) != std::string::npos;
}

bool is_dismiss(const std::string& t) { return contains_any(t, R"("action":"dismiss")", R"("action": "dismiss")"); }
bool is_add_to_chat(const std::string& t) {
  return contains_any(t, R"("action":"add-to-chat")", R"("action": "add-to-chat")");
}
bool is_reveal(const std::string& t) { return contains_any(t, R"("action":"reveal")", R"("action": "reveal")"); }
bool is_keep_alive(const std::string& t) {
  return contains_any(t, R"("action":"keep-alive")", R"("action": "keep-alive")");
}

constexpr double kRevealTimeout = 10;
constexpr std::uint64_t kCursorRepeatNs = 60'000'000;

}  // namespace

std::uint64_t timeout_nanoseconds(double seconds) {
  const double ns = seconds * 1e9;
  if (!(ns > 0)) return 0;  // NaN too
  // 2^64: the first value that does not fit.
  if (ns >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // In range here: 5 seconds gives 5,000,000,000. The checks above are needed because converting a
  // NaN, negative or too large double to an unsigned integer is undefined.
  return static_cast<std::uint64_t>(ns);
}

NotificationManager::NotificationManager(std::shared_ptr<Host> host, NotificationConfig config)
    : defaultConfig(config), host_(std::move(host)) {}

NotificationManager::~NotificationManager() = default;

std::shared_ptr<NotificationManager> NotificationManager::make(std::shared_ptr<Host> host, NotificationConfig config) {
  return std::shared_ptr<NotificationManager>(new NotificationManager(std::move(host), config));
}

void NotificationManager::show(FileNotificationPayload payload, std::optional<NotificationConfig> config,
                               bool persistent) {
  if (payload.files.empty()) return;
  const NotificationConfig cfg = config ? *config : defaultConfig;
  // A stack limit below 1 leaves room for the new card only.
  while (!panels_.empty() && static_cast<std::int64_t>(panels_.size()) >= cfg.maxStack) {
    // A copy, not a reference to the front element: `dismiss` erases that element and still uses
    // its argument afterwards. The erase happens at once, so the loop ends; with a limit of 3 and
    // three cards up, one goes and the new card makes three again.
    NotificationPanelRef oldest = panels_.front();
    dismiss(oldest);
  }
  // Must be read before the payload is moved into the panel.
  const double width = payload.width ? *payload.width : cfg.width;
  auto panel = NotificationPanel::make(*host_, std::move(payload), width);

  std::weak_ptr<NotificationManager> weak_self = weak_from_this();
  std::weak_ptr<NotificationPanel> weak_panel = panel;
  const double duration = cfg.duration;
  panel->onAction = [weak_self, weak_panel, persistent, duration](const std::string& text) {
    auto self = weak_self.lock();
    auto p = weak_panel.lock();
    if (!self || !p) return;
    self->handleCardAction(p, persistent, duration, text);
  };

  panels_.push_back(panel);
  // The panel is already in the list, so its index is the last one and its predecessor, if there
  // is one, sits just before it.
  const Rect frame = NotificationLayout::position(*host_, *panel, panels_.size() - 1, panels_, cfg.spacing);
  NotificationAnimator::slideIn(panel, frame, 0.3);
  if (!persistent) scheduleAutoClose(panel, cfg.duration);
}

// A dismissal or an add-to-chat ends the card. Anything else restarts its time-out: 10 seconds
// after a reveal, otherwise the duration it was shown with.
void NotificationManager::handleCardAction(const NotificationPanelRef& panel, bool persistent, double duration,
                                           const std::string& text) {
  if (is_dismiss(text) || is_add_to_chat(text)) {
    dismiss(panel);
  } else if (!persistent) {
    const double timeout = is_reveal(text) ? kRevealTimeout : duration;
    // `dismiss` removes the entry, so a click on a card that is already sliding out does not start
    // a new timer.
    if (autoCloseTasks_.contains(panel.get())) scheduleAutoClose(panel, timeout);
  }
  if (is_keep_alive(text)) return;
  if (auto forward = onAction) forward(text);
}

void NotificationManager::dismiss(const NotificationPanelRef& panel) {
  if (auto it = autoCloseTasks_.find(panel.get()); it != autoCloseTasks_.end()) {
    if (it->second) it->second->cancel();
    autoCloseTasks_.erase(it);
  }
  auto pos = std::find(panels_.begin(), panels_.end(), panel);
  // A second dismissal stops here, so the slide-out and its completion are not started twice for
  // one panel.
  if (pos == panels_.end()) return;
  panels_.erase(pos);
  std::weak_ptr<NotificationManager> weak_self = weak_from_this();
  // The captured panel reference keeps the card alive through the animation, now that the list has
  // let it go.
  NotificationAnimator::slideOut(panel, 0.25, [weak_self, panel] {
    auto self = weak_self.lock();
    if (!self) return;  // hidden, never closed: nothing manages it any more
    panel->close();
    self->refreshCursorAfterPanelClose();
    NotificationLayout::reflow(*self->host_, self->panels_, self->defaultConfig.spacing, true);
  });
}

void NotificationManager::dismissAll() {
  for (auto& [_, task] : autoCloseTasks_)
    if (task) task->cancel();
  autoCloseTasks_.clear();
  std::vector<NotificationPanelRef> taken;
  // Emptying the list first means a card shown during the slide-outs takes the top place. No
  // reflow follows, as none of these cards leaves another one behind.
  taken.swap(panels_);
  std::weak_ptr<NotificationManager> weak_self = weak_from_this();
  for (const auto& panel : taken) {
    NotificationAnimator::slideOut(panel, 0.25, [weak_self, panel] {
      panel->close();
      if (auto self = weak_self.lock()) self->refreshCursorAfterPanelClose();
    });
  }
}

void NotificationManager::scheduleAutoClose(const NotificationPanelRef& panel, double duration) {
  if (auto it = autoCloseTasks_.find(panel.get()); it != autoCloseTasks_.end() && it->second) it->second->cancel();
  std::weak_ptr<NotificationManager> weak_self = weak_from_this();
  std::weak_ptr<NotificationPanel> weak_panel = panel;
  // The host runs nothing of a cancelled task, so a replaced time-out never fires.
  auto task = host_->post_after(timeout_nanoseconds(duration), [weak_self, weak_panel] {
    auto self = weak_self.lock();
    auto p = weak_panel.lock();
    if (!self || !p) return;
    if (std::find(self->panels_.begin(), self->panels_.end(), p) != self->panels_.end()) self->dismiss(p);
  });
  // The key is only an address and owns nothing; `dismiss` and `dismissAll` erase it together with
  // the panel's place in the list.
  autoCloseTasks_[panel.get()] = std::move(task);
}

void NotificationManager::refreshCursorAfterPanelClose() {
  host_->set_arrow_cursor();
  const auto at = host_->pointer_location();
  if (!at) return;
  host_->post_mouse_moved(*at, EventTap::Hid);
  host_->post_mouse_moved(*at, EventTap::Session);
  // The same position again a moment later, for windows that update their cursor late.
  std::shared_ptr<Host> host = host_;
  const Point p = *at;
  // Captures the host itself, not the manager, so the repeat is still posted if the manager goes
  // within those 60 ms.
  host_->post_after(kCursorRepeatNs, [host, p] {
    host->post_mouse_moved(p, EventTap::Hid);
    host->post_mouse_moved(p, EventTap::Session);
  });
}

}  // namespace xnk
