#pragma once
// System notifications with one action button. show() returns once the notification is
// up (or failed); the notifier waits for the action or the close on its own thread and
// reports the outcome there, exactly once per shown notification.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::platform::notify {

struct Notification {
  std::string title;
  std::string body;
  std::string action_label;  // empty: no action button
  bool persistent = false;   // stays until the user acts on it
};

enum class Outcome { Action, Closed };

using Done = std::function<void(Outcome)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `n`; `done` runs on the notifier's own thread. Gives the notification's id.
  virtual Result<std::uint32_t> show(const Notification& n, Done done) = 0;
  // Withdraws a notification still shown (its outcome is Closed).
  virtual Status close(std::uint32_t id) = 0;
};

// Kept in memory: what the simulation and tests use. The test side plays the user.
class MemoryNotifier final : public Notifier {
 public:
  struct Shown {
    std::uint32_t id = 0;
    Notification n;
    bool open = true;
  };
  Result<std::uint32_t> show(const Notification& n, Done done) override;
  Status close(std::uint32_t id) override;

  // The next show() fails with this text (once).
  void fail_next(std::string text);
  // Invokes the action / dismisses the notification as the user would; false when not open.
  bool invoke_action(std::uint32_t id);
  bool dismiss(std::uint32_t id);
  std::vector<Shown> shown() const;

 private:
  bool finish(std::uint32_t id, Outcome o, bool need_action);
  mutable std::mutex m_;
  std::vector<Shown> shown_;
  std::vector<std::pair<std::uint32_t, Done>> pending_;
  std::uint32_t next_ = 1;
  std::string fail_;
};

// The application's notifier (the backend's, kept as managed state); an in-memory one
// when the backend has none.
std::shared_ptr<Notifier> notifier(App& app);

}  // namespace wux::platform::notify
