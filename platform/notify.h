#pragma once
// System notifications with at most one action button. show() returns once the
// notification is up (or failed); the notifier waits for the user's answer on its own
// thread and reports it there, exactly once per shown notification: a click on the
// notification, a click on its action, a reply, or a close (dismissed or expired).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  std::string action_id = "action";
  // What a click on the notification itself does, in the notification's language, for
  // servers that show it (as a menu item, or to a screen reader); empty: the backend's own.
  std::string click_label;
};

// Clicked: the notification itself; Action: its action button; Replied: a reply text.
enum class Outcome { Action, Closed, Clicked, Replied };
enum class CloseReason { Dismissed, Expired };

struct Response {
  Outcome outcome = Outcome::Closed;
  std::string action_id;  // Action
  std::string reply;      // Replied
  CloseReason reason = CloseReason::Dismissed;  // Closed
  // Callers that only tell the kind apart take the outcome.
  operator Outcome() const { return outcome; }
};

using Done = std::function<void(const Response&)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Takes the application's identity; only the first call of a process succeeds.
  virtual Status set_application(std::string_view identity) = 0;
  // Shows `n`; `done` runs on the notifier's own thread. Gives the notification's id.
  virtual Result<std::uint32_t> show(const Notification& n, Done done) = 0;
};

// Kept in memory: what the simulation and tests use. The test side plays the user; each
// answer is reported on the notifier's own thread. One notifier stands for one process.
class MemoryNotifier final : public Notifier {
 public:
  struct Shown {
    std::uint32_t id = 0;
    Notification n;
    bool open = true;
    std::optional<Response> answer;  // what the user answered, once closed
  };
  MemoryNotifier() = default;
  ~MemoryNotifier() override;
  Status set_application(std::string_view identity) override;
  Result<std::uint32_t> show(const Notification& n, Done done) override;

  // The next show() fails with this text (once).
  void fail_next(std::string text);
  // Answers as the user would; false when not open (or, for an action, without one). With
  // `wait`, returns once the answer has been reported; a caller that the report may wait
  // for (the main thread) passes false.
  bool respond(std::uint32_t id, Response r, bool wait = true);
  bool invoke_action(std::uint32_t id) { return respond(id, {Outcome::Action, "", "", CloseReason::Dismissed}); }
  bool dismiss(std::uint32_t id) { return respond(id, {Outcome::Closed, "", "", CloseReason::Dismissed}); }
  std::vector<Shown> shown() const;
  std::string application() const;

 private:
  void report(Done done, Response r, bool wait);
  mutable std::mutex m_;
  std::vector<Shown> shown_;
  std::vector<std::pair<std::uint32_t, Done>> pending_;
  std::uint32_t next_ = 1;
  std::string fail_;
  std::string identity_;
  bool identity_set_ = false;
  // The notifier's thread and what it has to report.
  std::condition_variable cv_;
  std::deque<std::function<void()>> reports_;
  std::thread thread_;
  bool stop_ = false;
};

// The application's notifier (the backend's, kept as managed state); an in-memory one
// when the backend has none.
std::shared_ptr<Notifier> notifier(App& app);

}  // namespace wux::platform::notify
